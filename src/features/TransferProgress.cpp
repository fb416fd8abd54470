#include "features/TransferProgress.h"

void TransferProgress::start(int64_t nowMicros, uint64_t moved)
{
    since = nowMicros;
    movedSince = moved;
}

bool TransferProgress::keptUp(int64_t nowMicros, uint64_t moved)
{
    if (bytes <= 0 || windowMicros <= 0)
        return true;
    if (moved >= movedSince + static_cast<uint64_t>(bytes)) {
        start(nowMicros, moved);
        return true;
    }
    return nowMicros - since < windowMicros;
}
