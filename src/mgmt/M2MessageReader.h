#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "mgmt/M2Message.h"

// Turns the bytes received on the management connection into messages, one
// per line, in arrival order. A line that lies whole in one read is parsed
// where it lies; a line or "@N" body split across reads is gathered in the
// partial buffer. A line or body above the cap is not buffered: processData
// reports it, and the connection is to be dropped. So at most a held header
// and its unfinished body, each within the cap, are ever buffered.
class M2MessageReader {
public:
    static constexpr size_t kDefaultMaxLine = 8u << 20;

    explicit M2MessageReader(size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine) {}
    virtual ~M2MessageReader() = default;
    M2MessageReader(const M2MessageReader&) = delete;
    M2MessageReader& operator=(const M2MessageReader&) = delete;

    // Consumes all bytes of one read; may overwrite them. False when a line
    // or a body exceeds the cap: what was pending is then dropped and the
    // rest of this read is not looked at.
    bool processData(char* data, size_t length);
    // The oldest complete message, or none.
    std::unique_ptr<M2Message> nextMessage();

    // The header split into its parts; false when it is not a known verb
    // followed by an id.
    static bool parseHeader(std::string_view header, uint32_t& type, std::string& id, std::string& session);

    // Bytes held for an unfinished line or body.
    size_t pendingBytes() const { return partial_.size() + held_.size(); }

    // Forgets an unfinished line or body: what a dropped connection left
    // must not be glued to the first line of the next one.
    void reset();

private:
    // What an ordinary line needs; a buffer grown beyond it is released.
    static constexpr size_t kKeptCapacity = 64u << 10;

    void queueMessage(std::string_view header, std::string_view body);
    // Empties the partial buffer; a large one is given back to the system.
    void releasePartial();

    const size_t maxLine_;
    bool holding_ = false;
    std::string held_;
    std::string partial_;
    int32_t announced_ = 0;
    std::deque<std::unique_ptr<M2Message>> queue_;
};
