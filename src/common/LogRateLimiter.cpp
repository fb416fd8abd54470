#include "common/LogRateLimiter.h"

#include <cstdio>
#include <cstring>

#include <netinet/in.h>

#include "common/Clock.h"

namespace {

// Places tried from a key's home slot before it goes to the overflow entry.
constexpr int kProbes = 4;

uint64_t fnv1a(uint64_t hash, const void* data, size_t length)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; i++) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

uint64_t keyOf(const void* kind, const void* source, size_t length)
{
    uint64_t hash = fnv1a(0xcbf29ce484222325ull, &kind, sizeof kind);
    hash = fnv1a(hash, source, length);
    return hash != 0 ? hash : 1; // 0 marks a free slot
}

// A window is over after the interval, or when the clock went back (a test
// that installed a new clock).
bool windowOver(int64_t since, int64_t now)
{
    return now - since >= LogRateLimiter::kIntervalMicros || now < since;
}

} // namespace

LogRateLimiter::Line LogRateLimiter::admit(const void* kind, const void* source, size_t length)
{
    const uint64_t key = keyOf(kind, source, length);
    const int64_t now = Clock::monotonicMicros();
    const size_t home = key % kSlots;
    for (int i = 0; i < kProbes; i++) {
        Slot& slot = slots_[(home + i) % kSlots];
        if (slot.key.load(std::memory_order_acquire) == key)
            return hit(slot, now, false);
    }
    for (int i = 0; i < kProbes; i++) {
        Slot& slot = slots_[(home + i) % kSlots];
        uint64_t old = slot.key.load(std::memory_order_acquire);
        if (old != 0 && !windowOver(slot.since.load(std::memory_order_relaxed), now))
            continue;
        if (!slot.key.compare_exchange_strong(old, key, std::memory_order_acq_rel))
            continue;
        // What the previous key still had counted is told with the overflow
        // entry's next line rather than lost.
        if (uint32_t left = slot.quiet.exchange(0, std::memory_order_relaxed))
            overflow_.quiet.fetch_add(left, std::memory_order_relaxed);
        slot.since.store(now, std::memory_order_relaxed);
        Line line;
        line.count_ = 1;
        line.suffix_[0] = '\0';
        return line;
    }
    return hit(overflow_, now, true);
}

LogRateLimiter::Line LogRateLimiter::admit(const void* kind, const sockaddr* source)
{
    // Family, port and address: the rest of a sockaddr may hold anything.
    uint8_t bytes[2 + 2 + 16] = {};
    size_t length = 0;
    if (source != nullptr && source->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(source);
        bytes[0] = AF_INET;
        std::memcpy(bytes + 2, &in->sin_port, 2);
        std::memcpy(bytes + 4, &in->sin_addr, 4);
        length = 8;
    } else if (source != nullptr && source->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<const sockaddr_in6*>(source);
        bytes[0] = AF_INET6;
        std::memcpy(bytes + 2, &in6->sin6_port, 2);
        std::memcpy(bytes + 4, &in6->sin6_addr, 16);
        length = 20;
    }
    return admit(kind, bytes, length);
}

LogRateLimiter::Line LogRateLimiter::hit(Slot& slot, int64_t now, bool shared)
{
    Line line;
    int64_t since = slot.since.load(std::memory_order_relaxed);
    // Of the threads that see the window end, the one that moves it logs.
    if (!windowOver(since, now) || !slot.since.compare_exchange_strong(since, now, std::memory_order_relaxed)) {
        slot.quiet.fetch_add(1, std::memory_order_relaxed);
        return line;
    }
    line.count_ = slot.quiet.exchange(0, std::memory_order_relaxed) + 1;
    line.suffix_[0] = '\0';
    if (line.count_ > 1) {
        // Rounded up: every occurrence counted lies within that many seconds.
        const long long seconds = now > since ? (now - since + 999'999) / 1'000'000 : 0;
        std::snprintf(line.suffix_, sizeof line.suffix_, " (%u times in the last %lld s%s)", line.count_, seconds,
                      shared ? ", also from other sources" : "");
    }
    return line;
}

void LogRateLimiter::clear()
{
    auto reset = [](Slot& slot) {
        slot.key.store(0);
        slot.since.store(0);
        slot.quiet.store(0);
    };
    for (Slot& slot : slots_)
        reset(slot);
    reset(overflow_);
}
