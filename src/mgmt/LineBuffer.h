#pragma once

#include <cstddef>
#include <string_view>

// The bytes of one unfinished line, in memory mapped for the buffer alone.
// It grows in fixed steps, never past its cap (rounded up to a page), and
// what a long line took goes back to the system as soon as the line is
// done, on whatever thread the reader runs. Memory from malloc would not: a
// thread's arena is not trimmed by malloc_trim, and glibc raises its mmap
// threshold after the first large block is freed, so later long lines come
// from the heap and stay there.
class LineBuffer {
public:
    // Kept mapped between lines: what ordinary lines need.
    static constexpr size_t kKept = 64u << 10;
    // The step a longer line grows the mapping by.
    static constexpr size_t kStep = 1u << 20;

    explicit LineBuffer(size_t cap) : cap_(cap) {}
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // False, and nothing appended, when the bytes would take the line past
    // the cap or no memory can be mapped for them.
    bool append(const char* bytes, size_t length);
    std::string_view view() const { return std::string_view(data_, size_); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes mapped.
    size_t capacity() const { return capacity_; }

    // Forgets the line; the mapping beyond kKept goes back to the system.
    void clear();

private:
    bool reserve(size_t needed);
    void unmap();

    const size_t cap_;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};
