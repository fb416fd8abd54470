#pragma once

// The progress a transfer must keep up: at least `bytes` moved within each
// `window` after the start or after the last `bytes`. A slow link that keeps
// going passes however long the whole transfer takes; a peer that trickles a
// few bytes now and then, or goes silent, fails it one window after its last
// real progress. Times are microseconds of a monotonic clock; what counts as
// moved is the caller's (a running total).
//
// A window is never shorter than the wait TCP itself is in: it stretches to
// twice the longest retransmission timeout the connection reported since the
// last progress. A deep queue that dropped a packet, or a link that went
// away for a while, leaves TCP waiting out a timeout of a minute or more with
// nothing acknowledged; that is not taken for a stall while TCP still waits.
// The stretch stops at four windows (kMostWindows): with the uploads' minute,
// 240 s, twice the largest timeout the kernel sets (120 s), so a server that
// stops acknowledging altogether still fails the transfer within four
// windows of its last progress.

#include <cstdint>

class TransferProgress {
public:
    static constexpr int64_t kMostWindows = 4;

    // A rule with `bytes` or `windowMicros` at 0 or below never fails.
    TransferProgress(int64_t bytes, int64_t windowMicros) : bytes(bytes), windowMicros(windowMicros) {}

    void start(int64_t nowMicros, uint64_t moved);
    // False once fewer than `bytes` moved within a window that has ended by
    // now. retransmitMicros: the connection's current retransmission timeout
    // (0 when unknown).
    bool keptUp(int64_t nowMicros, uint64_t moved, int64_t retransmitMicros = 0);
    // The window after a stall in which the longest retransmission timeout
    // was `longestRetransmit` (both in one unit).
    static int64_t stretchedWindow(int64_t window, int64_t longestRetransmit);

private:
    int64_t bytes;
    int64_t windowMicros;
    int64_t since = 0;
    uint64_t movedSince = 0;
    // The longest retransmission timeout since the last progress: once the
    // link is back, TCP's timeout falls before the bytes are through, and the
    // stall it waited out must not end on that.
    int64_t longestRetransmit = 0;
};
