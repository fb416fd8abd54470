/*
 * Splits the bytes of the management connection into lines and each line into a header and a JSON
 * body. It queues one M2Message per line, or an ERROR message for a line it cannot read, in
 * arrival order. processData finds line ends, and takeLine tells a body line from an "@N" line.
 * parseHeader checks the verb and splits off the id and session, and queueMessage parses the body.
 * The partial buffer and the skip count carry state from one read to the next; reset clears both,
 * and nextMessage hands out the queue oldest first.
 */
#include "mgmt/M2MessageReader.h"

#include <algorithm>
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
    // Rejects a header with no blank, one that starts with a blank, or one that ends right after
    // the verb's blank.
    if (blank == std::string_view::npos || blank == 0 || blank + 1 == header.size())
        return false;
    std::string_view verb = header.substr(0, blank);
    bool known = false;
    // Only verbs 0..STATUS are tried, so verbName never returns null here and "error" is never
    // accepted.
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
    // "get 12 abc" gives id "12" and session "abc"; "get 12" gives an empty session.
    session.assign(next == std::string_view::npos ? std::string_view() : rest.substr(next + 1));
    return true;
}

void M2MessageReader::queueMessage(std::string_view header, std::string_view body)
{
    uint32_t type = 0;
    std::string id;
    std::string session;
    if (!parseHeader(header, type, id, session)) {
        // A bad header carries no id or session into the error, since none was read.
        queue_.push_back(M2Message::error(M2Message::BAD_REQUEST, std::string(), std::string()));
        return;
    }
    std::unique_ptr<JsonNode> parsed(JsonUtil::parse(body));
    if (!parsed || parsed->type() != JSON_HASH) {
        // The id and session stay, so the error can be matched to its request.
        queue_.push_back(M2Message::error(M2Message::BAD_JSON, id, session));
        return;
    }
    queue_.push_back(std::make_unique<M2Message>(type, id, session, static_cast<JsonHash*>(parsed.release())));
}

void M2MessageReader::reset()
{
    partial_.clear();
    skipping_ = 0;
    skipped_.reset();
}

bool M2MessageReader::takeLine(std::string_view line)
{
    size_t brace = line.find('{');
    if (brace != std::string_view::npos && brace >= 1) {
        // The byte before the brace is taken as the blank and left out: "get 4 {}" gives header
        // "get 4" and body "{}".
        queueMessage(line.substr(0, brace - 1), line.substr(brace));
        return true;
    }
    size_t at = line.find('@');
    const int announced =
        at != std::string_view::npos && at >= 1 ? std::atoi(std::string(line.substr(at + 1)).c_str()) : 0;
    if (announced <= 0) {
        // Neither a body nor a length: nothing could complete it.
        queue_.push_back(M2Message::error(M2Message::BAD_REQUEST, std::string(), std::string()));
        return true;
    }
    if (static_cast<size_t>(announced) > maxLine_)
        return false;
    // Binary bodies are not supported; their bytes are consumed all the same.
    uint32_t type = 0;
    std::string id;
    std::string session;
    skipped_ = parseHeader(line, type, id, session)
                   ? M2Message::error(M2Message::NOT_IMPLEMENTED, id, session)
                   : M2Message::error(M2Message::BAD_REQUEST, std::string(), std::string());
    // These bytes follow the newline, and processData skips them before it looks for another line.
    skipping_ = static_cast<size_t>(announced);
    return true;
}

bool M2MessageReader::processData(char* data, size_t length)
{
    size_t pos = 0;
    while (pos < length) {
        if (skipping_ > 0) {
            const size_t skipped = std::min(skipping_, length - pos);
            skipping_ -= skipped;
            pos += skipped;
            // The error is queued only once the last announced byte has passed, so it keeps its
            // place after any earlier lines.
            if (skipping_ == 0)
                queue_.push_back(std::move(skipped_));
            continue;
        }
        char* start = data + pos;
        char* end = static_cast<char*>(std::memchr(start, '\n', length - pos));
        if (end == nullptr) {
            // No newline in the rest of this read: the bytes wait in the partial buffer, which
            // refuses more than the cap.
            if (!partial_.append(start, length - pos)) {
                reset();
                return false;
            }
            return true;
        }
        const size_t tail = static_cast<size_t>(end - start);
        std::string_view line;
        if (partial_.empty()) {
            *end = '\0';
            line = std::string_view(start, tail);
        } else {
            if (!partial_.append(start, tail)) {
                reset();
                return false;
            }
            // The tail up to the newline completes the buffered line, and the newline itself is
            // not stored.
            line = partial_.view();
        }
        // pos moves past the newline before takeLine, so a body announced by this line is skipped
        // from the very next byte.
        pos = static_cast<size_t>(end - data) + 1;
        if (line.size() > maxLine_ || !takeLine(line)) {
            reset();
            return false;
        }
        // A long line's memory goes back here, before the next one comes.
        partial_.clear();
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
