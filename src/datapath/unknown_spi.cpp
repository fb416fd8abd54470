// The unknown-SPI table shared by every packet path: SPIs of ESP datagrams
// without an SA, with the time each was first seen, room for 2 x max_hits
// records (rounded up to whole buckets).
//
// Anyone can send ESP with made-up SPIs, so the table never refuses a new
// SPI for want of room: the SPIs are spread over small buckets by a hash
// with a secret drawn once, and a new SPI whose bucket is full takes the
// place of the bucket's oldest record. A datagram costs one bucket lock and
// no allocation; the table is allocated with the first unknown SPI.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include <pthread.h>

#include "common/LogRateLimiter.h"
#include "datapath/pkt_in.h"
#include "datapath/pkt_path_steps.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_util.h"

namespace {

constexpr int64_t kSecond = 1000000;
constexpr int kWays = 8;

struct unknown_spi {
    uint32_t spi; // 0: free (an SPI word of 0 marks a HIP packet, never ESP)
    int64_t first_seen;
};

struct spi_bucket {
    pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
    unknown_spi ways[kWays] {};
};

struct spi_table {
    explicit spi_table(int records)
    {
        while (bucket_count * kWays < static_cast<uint32_t>(records))
            bucket_count <<= 1;
        buckets = std::make_unique<spi_bucket[]>(bucket_count);
        random_bytes(&secret, sizeof secret);
        secret |= 1;
    }
    spi_bucket& bucket_of(uint32_t spi) const
    {
        // Multiplicative hashing with a secret odd factor: a sender cannot
        // aim its SPIs at the bucket of one it wants pushed out.
        const uint64_t mixed = (static_cast<uint64_t>(spi) ^ (secret >> 32)) * secret;
        return buckets[(mixed >> 32) & (bucket_count - 1)];
    }

    uint32_t bucket_count = 1;
    std::unique_ptr<spi_bucket[]> buckets;
    uint64_t secret = 0;
};

std::atomic<spi_table*> g_table {nullptr};

spi_table* table()
{
    spi_table* current = g_table.load(std::memory_order_acquire);
    if (current != nullptr)
        return current;
    auto* made = new spi_table(2 * (HCNF.max_hits > 0 ? HCNF.max_hits : 1));
    if (g_table.compare_exchange_strong(current, made, std::memory_order_acq_rel))
        return made;
    delete made; // another packet path made it first
    return current;
}

// A flood of made-up SPIs would be a line per datagram, and one per record
// when they expire.
constinit LogRateLimiter g_tracking_log;
const char kTracking[] = "Tracking *INVALID* SPI 0x%x%s\n";
const char kExpired[] = "Removing *EXPIRED* invalid SPI 0x%x%s\n";

} // namespace

int track_spi_for_icmp(uint32_t spi, int64_t now)
{
    spi_bucket& bucket = table()->bucket_of(spi);
    if (hip_wrlock(&bucket.lock, "track_spi_for_icmp") != 0) {
        nk_clog_error("%s: failed to track SPI for ICMP\n", "track_spi_for_icmp");
        return -1;
    }
    int answer = 0;
    unknown_spi* slot = nullptr;
    unknown_spi* oldest = &bucket.ways[0];
    for (unknown_spi& way : bucket.ways) {
        if (way.spi == spi) {
            slot = &way;
            break;
        }
        if (oldest->spi != 0 && (way.spi == 0 || way.first_seen < oldest->first_seen))
            oldest = &way;
    }
    bool tracked = false;
    if (slot != nullptr) {
        if ((now - slot->first_seen) / kSecond > HCNF.icmp_timeout) {
            *slot = {};
            answer = 1;
        }
    } else {
        *oldest = {spi, now};
        tracked = true;
    }
    hip_unlock(&bucket.lock, "track_spi_for_icmp");
    if (tracked) {
        if (LogRateLimiter::Line line = g_tracking_log.admit(kTracking, nullptr, 0))
            nk_clog_info(kTracking, spi, line.suffix());
    }
    return answer;
}

int expire_old_unknown_spi_entries_cb(void*, void*, int64_t now)
{
    spi_table* t = g_table.load(std::memory_order_acquire);
    if (t == nullptr)
        return 1;
    for (uint32_t i = 0; i < t->bucket_count; ++i) {
        spi_bucket& bucket = t->buckets[i];
        if (hip_wrlock(&bucket.lock, "expire_old_unknown_spi_entries_cb") != 0) {
            nk_clog_error("%s: failed to expire old unknown SPI entries.\n", "expire_old_unknown_spi_entries_cb");
            return 1;
        }
        for (unknown_spi& way : bucket.ways) {
            if (way.spi != 0 && (now - way.first_seen) / kSecond > HCNF.unknown_spi_timeout) {
                if (LogRateLimiter::Line line = g_tracking_log.admit(kExpired, nullptr, 0))
                    nk_clog_info(kExpired, way.spi, line.suffix());
                way = {};
            }
        }
        hip_unlock(&bucket.lock, "expire_old_unknown_spi_entries_cb");
    }
    return 1;
}

void unknown_spi_reset()
{
    delete g_table.exchange(nullptr, std::memory_order_acq_rel);
    g_tracking_log.clear();
}
