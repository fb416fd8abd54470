/*
 * Keeps one unfinished line in an anonymous private mapping. reserve grows it to 64 KiB or to
 * whole 1 MiB steps, capped at cap_ rounded up to a page. clear gives back everything above 64
 * KiB.
 */
#include "mgmt/LineBuffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

size_t roundUp(size_t value, size_t unit)
{
    // Example: roundUp(5000, 4096) = 8192.
    return (value + unit - 1) / unit * unit;
}

size_t pageSize()
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

} // namespace

LineBuffer::~LineBuffer()
{
    unmap();
}

void LineBuffer::unmap()
{
    if (data_ != nullptr)
        munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

bool LineBuffer::reserve(size_t needed)
{
    if (needed <= capacity_)
        return true;
    const size_t limit = roundUp(cap_, pageSize());
    // Example: needed 1000 maps kKept (65536), and needed 70000 maps 1048576. Because append keeps
    // needed within cap_, the page-rounded limit is never below needed.
    const size_t wanted = std::min(limit, needed <= kKept ? kKept : roundUp(needed, kStep));
    void* grown = data_ == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, capacity_, wanted, MREMAP_MAYMOVE);
    if (grown == MAP_FAILED)
        return false;
    data_ = static_cast<char*>(grown);
    capacity_ = wanted;
    return true;
}

bool LineBuffer::append(const char* bytes, size_t length)
{
    // Subtracting avoids overflowing size_ + length, and size_ never exceeds cap_.
    if (length > cap_ - size_ || !reserve(size_ + length))
        return false;
    std::memcpy(data_ + size_, bytes, length);
    size_ += length;
    return true;
}

void LineBuffer::clear()
{
    size_ = 0;
    if (capacity_ <= kKept)
        return;
    // Shrinking in place unmaps the tail; should that fail, all goes.
    if (mremap(data_, capacity_, kKept, 0) == MAP_FAILED) {
        unmap();
        return;
    }
    capacity_ = kKept;
}
