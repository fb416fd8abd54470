#pragma once

#include <cstddef>
#include <functional>
#include <string>

// Splits the bytes read from a named pipe into lines. A line ends at a line
// feed, which is not part of it; NUL bytes are dropped wherever they occur. A
// line longer than the bound is not kept: its bytes are skipped up to its line
// feed and reported once, so one oversized message costs no memory and does
// not swallow the next one.
class FifoLineBuffer {
public:
    using LineHandler = std::function<void(const std::string& line)>;
    using DropHandler = std::function<void(size_t length)>;

    explicit FifoLineBuffer(size_t maxLineBytes);

    void feed(const char* data, size_t length, const LineHandler& onLine, const DropHandler& onDropped);
    // Forgets a partial line.
    void clear();
    // Bytes of the partial line held now.
    size_t pending() const { return line_.size(); }

private:
    size_t maxLineBytes_;
    std::string line_;
    // While skipping an oversized line: its length so far.
    size_t skipped_ = 0;
    bool skipping_ = false;
};
