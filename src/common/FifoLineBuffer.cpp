/*
 * Gathers bytes into line_ until a line feed, and switches to a counting-only mode once a line
 * reaches the bound.
 */
#include "common/FifoLineBuffer.h"

FifoLineBuffer::FifoLineBuffer(size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

void FifoLineBuffer::feed(const char* data, size_t length, const LineHandler& onLine, const DropHandler& onDropped)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = data[i];
        if (c == '\n') {
            if (skipping_)
                onDropped(skipped_);
            else
                onLine(line_);
            clear();
        } else if (c == '\0') {
            continue;
        } else if (skipping_) {
            ++skipped_;
        } else if (line_.size() == maxLineBytes_) {
            skipping_ = true;
            skipped_ = line_.size() + 1;
            // Give the memory back, not just the length.
            std::string().swap(line_);
        } else {
            line_ += c;
        }
    }
}

void FifoLineBuffer::clear()
{
    line_.clear();
    skipping_ = false;
    skipped_ = 0;
}
