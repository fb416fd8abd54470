// Bandwidth rings and the writer of the state files.

#include "hip/bw_history.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <queue>
#include <vector>

#include "common/FileUtils.h"
#include "common/StateFileReport.h"
#include "device/nk_bridge.h"

namespace {

constexpr int kStatePath = 1; // the state directory of nk_get_path
constexpr int64_t kMicros = 1'000'000;
// The longest window whose first second still has its own word.
constexpr uint32_t kMaxWindow = BW_RING_SECONDS - 2;

uint64_t load(const uint64_t* word)
{
    return std::atomic_ref<uint64_t>(*const_cast<uint64_t*>(word)).load(std::memory_order_relaxed);
}

void store(uint64_t* word, uint64_t value)
{
    std::atomic_ref<uint64_t>(*word).store(value, std::memory_order_relaxed);
}

// The word of second s; seconds before 0 wrap like the others.
int slotOf(int64_t second)
{
    return static_cast<int>(((second % BW_RING_SECONDS) + BW_RING_SECONDS) % BW_RING_SECONDS) + 1;
}

} // namespace

int replace_state_file(const char* name, const char* content, size_t len, const char* caller)
{
    char path[4096];
    if (nk_get_path(kStatePath, name, path, sizeof path) == nullptr) {
        nk_clog(BasicLog::INFO, "%s: error %s\n", caller, std::strerror(ENAMETOOLONG));
        return -1;
    }
    // A snapshot rewritten often: atomic for readers, not flushed each time.
    errno = 0;
    if (!FileUtils::writeFileAtomic(path, std::string_view(content, len), 0644, false, FileUtils::AtomicRefuseLink)
             .isOk()) {
        int error = errno != 0 ? errno : EIO;
        nk_clog(BasicLog::INFO, "%s: error %s\n", caller, std::strerror(error));
        report_state_file_write(path, false, error);
        return -1;
    }
    report_state_file_write(path, true, 0);
    return 0;
}

void bw_history_add(uint64_t* ring, uint64_t bytes, int64_t now)
{
    if (ring == nullptr)
        return;
    int64_t last = static_cast<int64_t>(load(&ring[0])) / kMicros;
    int64_t now_s = now / kMicros;
    uint64_t carried = load(&ring[slotOf(last)]);
    // Seconds without traffic keep the cumulative count.
    int64_t gap = now_s - last;
    for (int64_t j = 1; j <= gap && j <= BW_RING_SECONDS; ++j)
        store(&ring[slotOf(last + j)], carried);
    uint64_t* word = &ring[slotOf(now_s)];
    store(word, load(word) + bytes);
    store(&ring[0], static_cast<uint64_t>(now));
}

bw_stats bw_history_stats(const uint64_t* ring, int64_t now, uint32_t window)
{
    bw_stats stats {0, 0, 0};
    if (ring == nullptr)
        return stats;
    uint32_t w = window <= kMaxWindow ? window : kMaxWindow;
    uint32_t k = window <= 510 ? window * 5 / 100 : 25;
    int64_t now_s = now / kMicros;
    int64_t last = static_cast<int64_t>(load(&ring[0])) / kMicros;
    // The seconds since the last update are silent seconds of the window.
    int64_t h = now_s >= last ? w - std::min<int64_t>(w, now_s - last) : w;
    stats.total = load(&ring[slotOf(last)]);
    if (h == 0)
        return stats;
    uint64_t base = load(&ring[slotOf(last - h - 1)]);
    stats.average = (stats.total - base) / w;
    // The k largest per-second deltas; the smallest of them is the figure.
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<uint64_t>> largest;
    for (int64_t s = last - h; s <= last && k > 0; ++s) {
        uint64_t delta = load(&ring[slotOf(s)]) - load(&ring[slotOf(s - 1)]);
        if (largest.size() < k)
            largest.push(delta);
        else if (delta > largest.top()) {
            largest.pop();
            largest.push(delta);
        }
    }
    stats.p95 = largest.empty() ? 0 : largest.top();
    return stats;
}
