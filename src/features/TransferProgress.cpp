/*
 * Keeps a byte baseline and checks a running total against it: keptUp moves the baseline to now
 * whenever `bytes` more have moved since it, and otherwise keeps the longest retransmission
 * timeout seen and compares the time since the baseline with the stretched window.
 */
#include "features/TransferProgress.h"

#include <algorithm>

void TransferProgress::start(int64_t nowMicros, uint64_t moved)
{
    since = nowMicros;
    movedSince = moved;
    longestRetransmit = 0;
}

bool TransferProgress::keptUp(int64_t nowMicros, uint64_t moved, int64_t retransmitMicros)
{
    if (bytes <= 0 || windowMicros <= 0)
        return true;
    if (moved >= movedSince + static_cast<uint64_t>(bytes)) {
        start(nowMicros, moved);
        return true;
    }
    longestRetransmit = std::max(longestRetransmit, retransmitMicros);
    return nowMicros - since < stretchedWindow(windowMicros, longestRetransmit);
}

int64_t TransferProgress::stretchedWindow(int64_t window, int64_t longestRetransmit)
{
    // Divided rather than doubled: no timeout, however large, overflows.
    const int64_t mostStretch = kMostWindows * window;
    // Example: window 60 s gives mostStretch 240 s, so a timeout of 120 s or more gives 240 s, 50
    // s gives 100 s, and 20 s gives 40 s, which the max below lifts back to 60 s.
    const int64_t stretch = longestRetransmit >= mostStretch / 2 ? mostStretch : 2 * longestRetransmit;
    return std::max(window, stretch);
}
