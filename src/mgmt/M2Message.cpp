/*
 * Builds, copies and prints management-protocol messages. Messages made for sending draw their id
 * from an atomic counter shared by all threads, so the first is "0" and the next "1"; received and
 * error messages keep the id given. write is the single printer behind toLine and toString. The
 * two tables map Type and Status values to their wire words by index, so their order must follow
 * the enums.
 */
#include "mgmt/M2Message.h"

#include <atomic>
#include <cstring>
#include <ostream>
#include <sstream>

#include "common/JsonNode.h"

namespace {

// Ids of messages built on any thread come from this one counter.
std::atomic<int64_t> nextMessageId {0};

// Indexed by Type: kVerbs[3] is "publish", and ERROR (9) lies past the end.
const char* const kVerbs[] = {"new_session", "renew_session", "end_session", "publish", "get",
                              "subscribe",   "clear_marker",  "update",      "status"};

const char* const kStatusWords[] = {"success",        "bad_request",     "bad_json",
                                    "not_allowed",    "not_initialized", "not_implemented",
                                    "not_subscribed", "unknown_error",   "bad_proto"};

} // namespace

M2Message::M2Message(uint32_t type, const std::string& session, JsonHash* body, int32_t code)
    : type_(type), id_(std::to_string(nextMessageId.fetch_add(1))), session_(session), code_(code), body_(body)
{
}

M2Message::M2Message(uint32_t type, const std::string& id, const std::string& session, JsonHash* body)
    : type_(type), id_(id), session_(session), body_(body)
{
}

std::unique_ptr<M2Message> M2Message::error(int32_t code, const std::string& id, const std::string& session)
{
    std::unique_ptr<M2Message> message(new M2Message());
    message->type_ = ERROR;
    message->id_ = id;
    message->session_ = session;
    message->code_ = code;
    return message;
}

// The copy is deep: the body is duplicated, so each message owns its own JsonHash.
M2Message::M2Message(const M2Message& other)
    : type_(other.type_), id_(other.id_), session_(other.session_), code_(other.code_),
      body_(other.body_ ? new JsonHash(*other.body_) : nullptr)
{
}

M2Message& M2Message::operator=(const M2Message& other)
{
    if (this != &other) {
        type_ = other.type_;
        id_ = other.id_;
        session_ = other.session_;
        code_ = other.code_;
        body_.reset(other.body_ ? new JsonHash(*other.body_) : nullptr);
    }
    return *this;
}

M2Message::~M2Message() = default;

const char* M2Message::verbName(uint32_t type)
{
    return type < std::size(kVerbs) ? kVerbs[type] : nullptr;
}

void M2Message::write(std::ostream& out, bool noNewline, bool withBody) const
{
    const char* verb = verbName(type_);
    out << (verb ? verb : "error") << ' ' << id_;
    if (!session_.empty())
        out << ' ' << session_;
    if (withBody) {
        out << ' ';
        // A body wins over an error code, and code 0 (SUCCESS) with no body prints "{}". Example:
        // error(BAD_JSON, "7", "") prints: error 7 {"error_code":"bad_json"}.
        if (body_)
            body_->write(out);
        else if (code_ > 0)
            out << "{\"error_code\":\"" << statusName(code_) << "\"}";
        else
            out << "{}";
    }
    if (!noNewline) {
        out << '\n';
        out.flush();
    }
}

std::string M2Message::toLine() const
{
    std::ostringstream out;
    write(out, false, true);
    return out.str();
}

std::string M2Message::toString(bool withBody) const
{
    std::ostringstream out;
    write(out, true, withBody);
    return out.str();
}

int32_t M2Message::getStatus() const
{
    // A body of {"status":"failed","error_code":"not_allowed"} gives NOT_ALLOWED (3); a missing or
    // unknown error_code gives UNKNOWN_ERROR.
    if (type_ != STATUS || !body_)
        return BAD_REQUEST;
    if (body_->getString("status") == "success")
        return SUCCESS;
    return statusFromName(body_->getString("error_code"));
}

const char* M2Message::statusName(int32_t code)
{
    // Codes outside 0..8 read as "unknown_error" and never index past the table.
    if (code < 0 || code >= static_cast<int32_t>(std::size(kStatusWords)))
        return "unknown_error";
    return kStatusWords[code];
}

int32_t M2Message::statusFromName(const std::string& word)
{
    // Any word not in the table, "unknown_error" itself included, ends as UNKNOWN_ERROR.
    for (int32_t code = 0; code < static_cast<int32_t>(std::size(kStatusWords)); ++code)
        if (code != UNKNOWN_ERROR && word == kStatusWords[code])
            return code;
    return UNKNOWN_ERROR;
}
