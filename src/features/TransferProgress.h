#pragma once

// The progress a transfer must keep up: at least `bytes` moved within each
// `window` after the start or after the last `bytes`. A slow link that keeps
// going passes however long the whole transfer takes; a peer that trickles a
// few bytes now and then, or goes silent, fails it one window after its last
// real progress. Times are microseconds of a monotonic clock; what counts as
// moved is the caller's (a running total).

#include <cstdint>

class TransferProgress {
public:
    // A rule with `bytes` or `windowMicros` at 0 or below never fails.
    TransferProgress(int64_t bytes, int64_t windowMicros) : bytes(bytes), windowMicros(windowMicros) {}

    void start(int64_t nowMicros, uint64_t moved);
    // False once fewer than `bytes` moved within a window that has ended by now.
    bool keptUp(int64_t nowMicros, uint64_t moved);

private:
    int64_t bytes;
    int64_t windowMicros;
    int64_t since = 0;
    uint64_t movedSince = 0;
};
