// Four datapath-like readers look entries up by SPI, LSI and HIT, read their
// keys and count traffic while one thread adds, rekeys and deletes entries
// for a few seconds. A reader that touched freed memory or saw another
// entry's keys fails here or under the sanitizers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "datapath/sadb.h"
#include "support/SadbTestEntry.h"

namespace {

using testsupport::SadbTestEntry;

constexpr int kPeers = 16;
constexpr int kReaders = 4;

TEST(SadbStress, ReadersStaySafeWhileEntriesAreAddedRekeyedAndDeleted)
{
    hip_sadb_init();
    std::atomic<bool> stop {false};
    std::atomic<uint32_t> newest {0x1000};
    std::atomic<uint64_t> found {0};
    std::atomic<int> bad {0};

    auto reader = [&](int seed) {
        int me = hip_sadb_reader_register();
        ASSERT_GE(me, 0);
        std::mt19937 rng(seed);
        for (uint64_t i = 0; !stop.load(); i++) {
            uint32_t spi = newest.load() - rng() % 128;
            int peer = static_cast<int>(rng() % kPeers);
            sockaddr_in lsi = SadbTestEntry::lsi(peer);
            sockaddr_in6 hit = SadbTestEntry::hit(peer);
            for (hip_sadb_entry* e : {hip_sadb_lookup_spi(spi), hip_sadb_lookup_addr(SadbTestEntry::sa(lsi)),
                                      hip_sadb_lookup_addr(SadbTestEntry::sa(hit))}) {
                if (!e)
                    continue;
                found.fetch_add(1, std::memory_order_relaxed);
                // What the packet path does with an entry: keys, addresses, counters.
                pthread_rwlock_wrlock(&e->entry_lock);
                if (!SadbTestEntry::keyMatches(e) || e->dst_addrs->addr.ss_family != AF_INET)
                    bad.fetch_add(1);
                hip_sadb_inc_bytes(e, 1, 100, 1);
                pthread_rwlock_unlock(&e->entry_lock);
            }
            if (i % 8 == 0)
                hip_sadb_reader_quiescent(me);
        }
        hip_sadb_reader_unregister(me);
    };

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++)
        readers.emplace_back(reader, r + 1);

    // hipd and the owning packet path in one thread: each round rekeys every
    // peer (new outgoing and incoming SPIs) and deletes the previous pair.
    uint32_t spi = 0x1000;
    std::vector<uint32_t> previous(kPeers * 2, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int p = 0; p < kPeers; p++) {
            uint32_t out = spi++, in = spi++;
            ASSERT_EQ(0, SadbTestEntry(out, p).add());
            ASSERT_EQ(0, SadbTestEntry(in, p, SADB_ENTRY_DIR_IN).add());
            newest.store(spi);
            if (previous[p * 2] != 0) {
                hip_sadb_schedule_delete(previous[p * 2]);
                hip_sadb_schedule_delete(previous[p * 2 + 1]);
            }
            previous[p * 2] = out;
            previous[p * 2 + 1] = in;
        }
        hip_sadb_mark_for_deletion_callback_pkt_path(nullptr, nullptr, 0);
        hip_sadb_reclaim();
        rounds++;
    }
    stop.store(true);
    for (std::thread& t : readers)
        t.join();

    EXPECT_EQ(0, bad.load());
    EXPECT_GT(rounds, 10);
    EXPECT_GT(found.load(), 0u);
    hip_sadb_reclaim();
    EXPECT_EQ(0, hip_sadb_retired_count()) << "nothing waits once no reader is registered";
    hip_sadb_deinit();
}

} // namespace
