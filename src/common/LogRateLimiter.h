#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct sockaddr;

// Keeps a log line that anyone on the network can provoke (a malformed
// datagram, a spoofed ICMP message, ESP that fails its checks) from becoming
// one line per packet: per kind and source, the first occurrence is logged,
// the repeats of the next few seconds are only counted, and the first one
// after that is logged with the count, e.g.
//   "sequence number 7 is behind the anti-replay window (250 times in the last 5 s)".
//
// The keys live in a fixed table of atomics, so a repeat that stays quiet
// costs a hash, a clock read and an atomic add: no lock, no allocation, and
// the flooded datapath threads may call it for every bad packet. A key whose
// few seconds are over gives its place to a new one, and what it still had
// counted moves to one overflow entry; that entry also takes new keys while
// every place is held by a live key, and its line says that it counts other
// sources too. Two threads that meet on one key may log a line more.
//
// Time is the process's one clock (Clock::monotonicMicros).
class LogRateLimiter {
public:
    static constexpr int64_t kIntervalMicros = 5'000'000;
    static constexpr int kSlots = 64;

    // What admit decided: false, stay quiet (the occurrence was counted);
    // true, log the line now with suffix() just before its newline.
    class Line {
    public:
        explicit operator bool() const { return count_ != 0; }
        // Occurrences this line stands for, itself included.
        uint32_t count() const { return count_; }
        // "" for a line that stands for itself alone, else
        // " (N times in the last S s)" or, for the overflow entry,
        // " (N times in the last S s, also from other sources)".
        const char* suffix() const { return suffix_; }

    private:
        friend class LogRateLimiter;
        uint32_t count_ = 0;
        char suffix_[96];
    };

    constexpr LogRateLimiter() = default;
    LogRateLimiter(const LogRateLimiter&) = delete;
    LogRateLimiter& operator=(const LogRateLimiter&) = delete;

    // One occurrence of `kind` (any pointer that names the line, e.g. its
    // format) from the sender named by `length` bytes at `source`.
    Line admit(const void* kind, const void* source, size_t length);
    // The same with an IPv4 or IPv6 address and port as the sender (other
    // families count as one sender).
    Line admit(const void* kind, const sockaddr* source);

    // Forgets every key and count.
    void clear();

private:
    struct Slot {
        std::atomic<uint64_t> key {0}; // 0: free
        std::atomic<int64_t> since {0}; // when its last line went out
        std::atomic<uint32_t> quiet {0}; // occurrences counted since
    };

    Line hit(Slot& slot, int64_t now, bool shared);

    Slot slots_[kSlots];
    Slot overflow_;
};
