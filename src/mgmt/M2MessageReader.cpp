#include "mgmt/M2MessageReader.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"

namespace {

// Verbs a received header may carry; "error" is the reader's own.
constexpr uint32_t kLastReceivableVerb = M2Message::STATUS;

} // namespace

bool M2MessageReader::parseHeader(std::string_view header, uint32_t& type, std::string& id, std::string& session)
{
    size_t blank = header.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank + 1 == header.size())
        return false;
    std::string_view verb = header.substr(0, blank);
    bool known = false;
    for (uint32_t t = 0; t <= kLastReceivableVerb && !known; ++t)
        if (verb == M2Message::verbName(t)) {
            type = t;
            known = true;
        }
    if (!known)
        return false;
    std::string_view rest = header.substr(blank + 1);
    size_t next = rest.find(' ');
    id.assign(rest.substr(0, next));
    session.assign(next == std::string_view::npos ? std::string_view() : rest.substr(next + 1));
    return true;
}

void M2MessageReader::queueMessage(std::string_view header, std::string_view body)
{
    uint32_t type = 0;
    std::string id;
    std::string session;
    const int32_t announced = announced_;
    // A header that did not parse must not leave its length to the next line.
    announced_ = 0;
    if (!parseHeader(header, type, id, session)) {
        queue_.push_back(M2Message::error(M2Message::BAD_REQUEST, std::string(), std::string()));
        return;
    }
    if (announced != 0) {
        // Binary bodies are not supported; the bytes were consumed all the same.
        queue_.push_back(M2Message::error(M2Message::NOT_IMPLEMENTED, id, session));
        return;
    }
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(body));
    if (!parsed || parsed->type() != JSON_HASH) {
        queue_.push_back(M2Message::error(M2Message::BAD_JSON, id, session));
        return;
    }
    queue_.push_back(std::make_unique<M2Message>(type, id, session, static_cast<JsonHash*>(parsed.release())));
}

void M2MessageReader::reset()
{
    holding_ = false;
    held_.clear();
    releasePartial();
    announced_ = 0;
}

void M2MessageReader::releasePartial()
{
    if (partial_.capacity() <= kKeptCapacity) {
        partial_.clear();
        return;
    }
    // clear() would keep the capacity of the longest line ever gathered (up
    // to twice the cap) for the life of the connection, and free() alone
    // leaves the pages with the allocator: give them back to the system.
    std::string().swap(partial_);
    malloc_trim(0);
}

bool M2MessageReader::processData(char* data, size_t length)
{
    size_t pos = 0;
    std::string gathered;
    while (pos < length) {
        std::string_view header;
        std::string_view body;
        bool haveBody = false;
        if (holding_) {
            header = held_;
        } else {
            char* start = data + pos;
            char* end = static_cast<char*>(std::memchr(start, '\n', length - pos));
            if (end == nullptr) {
                if (partial_.size() + (length - pos) > maxLine_) {
                    reset();
                    return false;
                }
                partial_.append(start, length - pos);
                pos = length;
                break;
            }
            std::string_view line;
            if (partial_.empty()) {
                *end = '\0';
                line = std::string_view(start, static_cast<size_t>(end - start));
            } else {
                if (partial_.size() + static_cast<size_t>(end - start) > maxLine_) {
                    reset();
                    return false;
                }
                gathered.swap(partial_);
                partial_.clear();
                gathered.append(start, static_cast<size_t>(end - start));
                line = gathered;
            }
            pos = static_cast<size_t>(end - data) + 1;
            if (line.size() > maxLine_) {
                reset();
                return false;
            }

            size_t brace = line.find('{');
            if (brace != std::string_view::npos && brace >= 1) {
                header = line.substr(0, brace - 1);
                body = line.substr(brace);
                haveBody = true;
            } else {
                header = line;
                size_t at = line.find('@');
                if (at != std::string_view::npos && at >= 1)
                    announced_ = std::atoi(std::string(line.substr(at + 1)).c_str());
                if (announced_ <= 0) {
                    // Neither a body nor a length: nothing could complete it.
                    announced_ = 0;
                    queue_.push_back(M2Message::error(M2Message::BAD_REQUEST, std::string(), std::string()));
                    continue;
                }
                if (static_cast<size_t>(announced_) > maxLine_) {
                    reset();
                    return false;
                }
            }
        }

        if (!haveBody && pos < length) {
            size_t missing = static_cast<size_t>(announced_) - partial_.size();
            size_t remaining = length - pos;
            if (remaining < missing) {
                partial_.append(data + pos, remaining);
                pos = length;
            } else {
                partial_.append(data + pos, missing);
                pos += missing;
                body = partial_;
                haveBody = true;
            }
        }

        if (haveBody) {
            queueMessage(header, body);
            holding_ = false;
            held_.clear();
            releasePartial();
        } else if (!holding_) {
            held_.assign(header);
            holding_ = true;
        }
    }
    return true;
}

std::unique_ptr<M2Message> M2MessageReader::nextMessage()
{
    if (queue_.empty())
        return nullptr;
    std::unique_ptr<M2Message> message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}
