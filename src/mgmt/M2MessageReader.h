#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "mgmt/LineBuffer.h"
#include "mgmt/M2Message.h"

// Turns the bytes received on the management connection into messages, one
// per line, in arrival order. A line that lies whole in one read is parsed
// where it lies; a line split across reads is gathered in the partial
// buffer, which never holds more than the cap and gives a long line's memory
// back once it is done. A line above the cap is not buffered: processData
// reports it, and the connection is to be dropped. An "@N" body is not
// supported: its bytes are skipped, never held, and the header is answered
// with an error once they have passed.
class M2MessageReader {
public:
    static constexpr size_t kDefaultMaxLine = 8u << 20;

    explicit M2MessageReader(size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine), partial_(maxLine) {}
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

    // Bytes held for an unfinished line.
    size_t pendingBytes() const { return partial_.size(); }
    // Memory the reader holds for lines, used or not.
    size_t heldCapacity() const { return partial_.capacity(); }

    // Forgets an unfinished line or body: what a dropped connection left
    // must not be glued to the first line of the next one.
    void reset();

private:
    // One whole line; false when it announces a body above the cap.
    bool takeLine(std::string_view line);
    void queueMessage(std::string_view header, std::string_view body);

    const size_t maxLine_;
    LineBuffer partial_;
    // Bytes of an announced body still to skip, and what answers it then.
    size_t skipping_ = 0;
    std::unique_ptr<M2Message> skipped_;
    std::deque<std::unique_ptr<M2Message>> queue_;
};
