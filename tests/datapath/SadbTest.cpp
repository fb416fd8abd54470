// The security-association database on one thread: adding and refusing SPIs,
// look-ups by SPI, LSI, HIT and HIT pair, rekeys, deferred deletion through the
// owner's timerset and hand-over, the expiry scan, reclamation, and random
// operation sequences checked against a plain map.

#include "datapath/sadb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "hip/espsp.h"
#include "datapath/timerset.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"
#include "support/ProgramPaths.h"
#include "support/SadbTestEntry.h"

namespace {

using testsupport::SadbTestEntry;

using testsupport::kSecond;

// The packet path's side of a deletion: entries handed over wait here until
// the test removes them; refuse makes the next hand-overs fail.
struct Owner {
    // handed holds the entries passed over and not yet removed. refuse is how many of the next
    // hand-overs fail.
    std::vector<hip_sadb_entry*> handed;
    int refuse = 0;
};

// Hand-over callback: while refuse is positive it decrements refuse and fails with -1. Otherwise
// it keeps the entry and returns 0.
int handOver(void* owner, hip_sadb_entry* entry)
{
    auto* o = static_cast<Owner*>(owner);
    if (o->refuse > 0) {
        o->refuse--;
        return -1;
    }
    o->handed.push_back(entry);
    return 0;
}

// Callback for filler timers. It does nothing.
void noop(void*, void*, int64_t) {}

class Sadb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The SADB mirrors itself into "sadb.state" and "relay.state" in the
        // state folder, which must not be the current one.
        testsupport::programPaths();
        hip_sadb_init();
        // The timerset's context is the Owner, which the hand-over callback receives.
        tset = timerset_create(&owner);
    }
    void TearDown() override
    {
        // The SADB is shut down before the timerset it placed its timers on.
        hip_sadb_deinit();
        timerset_destroy(tset);
    }
    // Runs the owner's timers after the 200 ms gate.
    void runTimers(int64_t advance = 200'000)
    {
        // FakeClock advances in microseconds. The default of 200,000 is 200 ms.
        clock.advance(advance);
        timerset_run(tset);
    }
    void removeHanded()
    {
        // Removing an entry frees its SPI for a later add.
        for (hip_sadb_entry* e : owner.handed)
            hip_sadb_remove_entry(e);
        owner.handed.clear();
    }

    testsupport::FakeClock clock;
    Owner owner;
    timerset* tset = nullptr;
};

TEST_F(Sadb, AddRefusesAnExistingSpiAndRefreshesAMatchingRelayEntry)
{
    EXPECT_EQ(0, SadbTestEntry(0x1000, 1).add());
    // A second add of 0x1000 is refused, even for another peer.
    EXPECT_EQ(SADB_ADD_SPI_EXISTS, SadbTestEntry(0x1000, 2).add());

    SadbTestEntry relay(0x2000, 3, SADB_ENTRY_DIR_IN);
    relay.mode = SADB_MODE_RELAY;
    ASSERT_EQ(0, relay.add());
    testsupport::NkLogRecorder log;
    relay.dst = SadbTestEntry::v4(0x0a000009, 10500);
    // Re-adding the relay SPI with the same HITs and relay mode updates the destination, returns
    // SADB_ADD_RELAY_UPDATED and logs a single INFO with the old and the new address.
    EXPECT_EQ(SADB_ADD_RELAY_UPDATED, relay.add());
    EXPECT_EQ(
        std::vector<std::string> {"INFO updating SADB entry SPI 0x00002000 dst from address:port 10.0.0.2:10500 to "
                                  "10.0.0.9:10500"},
        log.lines());
    hip_sadb_entry* e = hip_sadb_lookup_spi(0x2000);
    ASSERT_NE(nullptr, e);
    // sin_addr is in network order, hence htonl.
    EXPECT_EQ(htonl(0x0a000009), reinterpret_cast<sockaddr_in*>(&e->dst_addrs->addr)->sin_addr.s_addr);

    // Other HITs, or a non-relay request, do not update the relay entry.
    SadbTestEntry other = relay;
    other.src_hit = SadbTestEntry::hit(77);
    EXPECT_EQ(SADB_ADD_SPI_EXISTS, other.add());
    other = relay;
    other.mode = SADB_MODE_UDP_TUNNEL;
    EXPECT_EQ(SADB_ADD_SPI_EXISTS, other.add());
}

TEST_F(Sadb, AddRefusesMissingAddressesKeysAndUnknownDirections)
{
    SadbTestEntry e(0x1000, 1);
    // Without a source address the add fails with -1.
    EXPECT_EQ(-1, hip_sadb_add(3, SADB_ENTRY_DIR_OUT, nullptr, nullptr, nullptr, SadbTestEntry::sa(e.dst),
                               SadbTestEntry::sa(e.inner_src), SadbTestEntry::sa(e.inner_dst), 1, e.e_key, 12, 16,
                               e.a_key, 5, 32, kSecond, 0, 0, 1, nullptr, nullptr, "t"));
    // Without an authentication key the add fails with -1.
    EXPECT_EQ(-1, hip_sadb_add(3, SADB_ENTRY_DIR_OUT, nullptr, nullptr, SadbTestEntry::sa(e.src),
                               SadbTestEntry::sa(e.dst), SadbTestEntry::sa(e.inner_src), SadbTestEntry::sa(e.inner_dst),
                               1, e.e_key, 12, 16, nullptr, 5, 32, kSecond, 0, 0, 1, nullptr, nullptr, "t"));
    testsupport::NkLogRecorder log;
    e.direction = 7;
    // Direction 7 is refused with a single WARNING, and nothing is stored under 0x1000.
    EXPECT_EQ(-1, e.add());
    EXPECT_EQ(std::vector<std::string> {"WARNING sadb_add() invalid direction specified: 7"}, log.lines());
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x1000));
}

TEST_F(Sadb, OutgoingEntryIsFoundByLsiAndHitIncomingOnlyBySpiRelayByHitPair)
{
    ASSERT_EQ(0, SadbTestEntry(0x1000, 1).add());
    ASSERT_EQ(0, SadbTestEntry(0x1001, 1, SADB_ENTRY_DIR_IN).add());
    SadbTestEntry relay(0x3000, 2, SADB_ENTRY_DIR_IN);
    relay.mode = SADB_MODE_RELAY;
    relay.src_hit.sin6_addr.s6_addr[5] = 0x55; // the pair's halves differ
    ASSERT_EQ(0, relay.add());

    int slot = -1, direction = -1;
    // slot and direction are output parameters. The slot is the peer number, 1.
    hip_sadb_entry* out = hip_sadb_lookup_spi(0x1000, &slot, &direction);
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(1, slot);
    EXPECT_EQ(SADB_ENTRY_DIR_OUT, direction);
    EXPECT_TRUE(SadbTestEntry::keyMatches(out));
    sockaddr_in lsi = SadbTestEntry::lsi(1);
    sockaddr_in6 hit = SadbTestEntry::hit(1);
    // The incoming entry of peer 1 exists too, yet its LSI and HIT lead to the outgoing entry.
    EXPECT_EQ(out, hip_sadb_lookup_addr(SadbTestEntry::sa(lsi)));
    EXPECT_EQ(out, hip_sadb_lookup_addr(SadbTestEntry::sa(hit)));
    EXPECT_EQ(SADB_ENTRY_DIR_IN, hip_sadb_lookup_spi(0x1001)->direction);

    sockaddr_in unknown = SadbTestEntry::lsi(9);
    EXPECT_EQ(nullptr, hip_sadb_lookup_addr(SadbTestEntry::sa(unknown)));
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x1002));

    // The order of the pair matters: (src, dst) finds the relay entry, while the swapped pair
    // gives null.
    EXPECT_EQ(hip_sadb_lookup_spi(0x3000),
              hip_sadb_lookup_hitpair(SadbTestEntry::sa(relay.src_hit), SadbTestEntry::sa(relay.dst_hit)));
    EXPECT_EQ(nullptr, hip_sadb_lookup_hitpair(SadbTestEntry::sa(relay.dst_hit), SadbTestEntry::sa(relay.src_hit)));
}

TEST_F(Sadb, RelayEntryOfAHitPairGivesItsSpiAndHasItsDestinationRewrittenOnlyFromTheOneSeen)
{
    SadbTestEntry relay(0x3000, 2, SADB_ENTRY_DIR_IN);
    relay.mode = SADB_MODE_RELAY;
    relay.src_hit.sin6_addr.s6_addr[5] = 0x55;
    ASSERT_EQ(0, relay.add());
    ASSERT_EQ(0, SadbTestEntry(0x1000, 2).add()); // a tunnel entry is no relay entry
    const sockaddr* a = SadbTestEntry::sa(relay.src_hit);
    const sockaddr* b = SadbTestEntry::sa(relay.dst_hit);
    // The relay entry's SPI is given only for its HIT pair in its own order. The swapped pair, or
    // the HITs of a tunnel entry, give 0.
    EXPECT_EQ(0x3000u, hip_sadb_relay_spi(a, b));
    EXPECT_EQ(0u, hip_sadb_relay_spi(b, a));
    sockaddr_in6 tunnelHit = SadbTestEntry::hit(0xffff);
    sockaddr_in6 peerHit = SadbTestEntry::hit(2);
    EXPECT_EQ(0u, hip_sadb_relay_spi(SadbTestEntry::sa(peerHit), SadbTestEntry::sa(tunnelHit)));

    sockaddr_in moved = SadbTestEntry::v4(0x0a000063, 20000);
    sockaddr_in otherPort = relay.dst;
    otherPort.sin_port = htons(10501);
    // Not the destination the caller saw (the port counts), nor a relay entry.
    EXPECT_EQ(0, hip_sadb_rewrite_relay_dst(0x3000, SadbTestEntry::sa(otherPort), SadbTestEntry::sa(moved)));
    EXPECT_EQ(0, hip_sadb_rewrite_relay_dst(0x1000, SadbTestEntry::sa(relay.dst), SadbTestEntry::sa(moved)));
    EXPECT_EQ(0, hip_sadb_rewrite_relay_dst(0x9999, SadbTestEntry::sa(relay.dst), SadbTestEntry::sa(moved)));
    EXPECT_EQ(0, memcmp(&relay.dst, &hip_sadb_lookup_spi(0x3000)->dst_addrs->addr, sizeof relay.dst));

    // With the destination the entry actually has, the rewrite returns 1 and moves it.
    EXPECT_EQ(1, hip_sadb_rewrite_relay_dst(0x3000, SadbTestEntry::sa(relay.dst), SadbTestEntry::sa(moved)));
    EXPECT_EQ(0, memcmp(&moved, &hip_sadb_lookup_spi(0x3000)->dst_addrs->addr, sizeof moved));
    // The source side (the relay's own address) stays.
    EXPECT_EQ(0, memcmp(&relay.src, &hip_sadb_lookup_spi(0x3000)->src_addrs->addr, sizeof relay.src));
}

TEST_F(Sadb, HitPairAddressIsTheFirstHalvesOfBThenA)
{
    sockaddr_in6 a {}, b {};
    a.sin6_family = b.sin6_family = AF_INET6;
    for (int i = 0; i < 16; i++) {
        a.sin6_addr.s6_addr[i] = static_cast<uint8_t>(0xa0 + i);
        b.sin6_addr.s6_addr[i] = static_cast<uint8_t>(0xb0 + i);
    }
    sockaddr_storage pair;
    // The pair's address is bytes 0..7 of b followed by bytes 0..7 of a, with family AF_INET6 and
    // port 0.
    relay_hitpair_addr(&pair, SadbTestEntry::sa(a), SadbTestEntry::sa(b));
    auto* six = reinterpret_cast<sockaddr_in6*>(&pair);
    EXPECT_EQ(AF_INET6, six->sin6_family);
    EXPECT_EQ(0, six->sin6_port);
    const uint8_t expect[16] = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7,
                                0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7};
    EXPECT_EQ(0, memcmp(expect, &six->sin6_addr, 16));
}

TEST_F(Sadb, AfterARekeyTheNewEntryKeepsLsiAndHitWhenTheOldIsRemoved)
{
    // With no hand-over callback, a timer run removes a marked entry itself.
    hip_sadb_set_owner(tset, nullptr);
    ASSERT_EQ(0, SadbTestEntry(0x1000, 1).add());
    ASSERT_EQ(0, SadbTestEntry(0x1100, 1).add());
    hip_sadb_entry* fresh = hip_sadb_lookup_spi(0x1100);
    sockaddr_in lsi = SadbTestEntry::lsi(1);
    sockaddr_in6 hit = SadbTestEntry::hit(1);
    // The newer outgoing entry of the same peer already owns the LSI mapping before the old entry
    // goes.
    EXPECT_EQ(fresh, hip_sadb_lookup_addr(SadbTestEntry::sa(lsi)));

    ASSERT_EQ(0, hip_sadb_schedule_delete(0x1000));
    runTimers();
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x1000));
    // Removing the old entry leaves the LSI and HIT mappings on the new one.
    EXPECT_EQ(fresh, hip_sadb_lookup_addr(SadbTestEntry::sa(lsi)));
    EXPECT_EQ(fresh, hip_sadb_lookup_addr(SadbTestEntry::sa(hit)));
    EXPECT_TRUE(SadbTestEntry::keyMatches(fresh));
    EXPECT_EQ(0, hip_sadb_retired_count()) << "no reader is registered, so the old entry is freed at once";
}

TEST_F(Sadb, MarkedEntryIsInvisibleButHoldsItsSpiUntilRemoved)
{
    hip_sadb_set_owner(tset, handOver);
    ASSERT_EQ(0, SadbTestEntry(0x1000, 1).add());
    ASSERT_EQ(0, hip_sadb_schedule_delete(0x1000));
    EXPECT_NE(nullptr, hip_sadb_lookup_spi(0x1000)) << "nothing happens before the owner's timers run";

    // The timer run marks the entry and hands it over once. From then on no lookup or usage query
    // finds it, yet its SPI stays taken.
    runTimers();
    ASSERT_EQ(1u, owner.handed.size());
    sockaddr_in lsi = SadbTestEntry::lsi(1);
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x1000));
    EXPECT_EQ(nullptr, hip_sadb_lookup_addr(SadbTestEntry::sa(lsi)));
    uint64_t bytes;
    int64_t last;
    EXPECT_EQ(-1, hip_sadb_get_usage(0x1000, &bytes, &last));
    EXPECT_EQ(SADB_ADD_SPI_EXISTS, SadbTestEntry(0x1000, 1).add());

    removeHanded();
    // Once the entry is removed, the SPI can be added again.
    EXPECT_EQ(0, SadbTestEntry(0x1000, 1).add());
}

TEST_F(Sadb, FailedHandOverIsRetriedOnTheNextRun)
{
    hip_sadb_set_owner(tset, handOver);
    ASSERT_EQ(0, SadbTestEntry(0x1000, 1).add());
    // The first two hand-overs fail.
    owner.refuse = 2;
    hip_sadb_schedule_delete(0x1000);
    runTimers();
    runTimers();
    EXPECT_TRUE(owner.handed.empty());
    // A failed hand-over still leaves the entry marked, so lookups no longer find it.
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x1000));
    // The third run hands the entry over.
    runTimers();
    ASSERT_EQ(1u, owner.handed.size());
    EXPECT_EQ(0x1000u, owner.handed[0]->spi);
    removeHanded();
    runTimers();
    EXPECT_TRUE(owner.handed.empty()) << "a removed entry is handed over once";
}

TEST_F(Sadb, DeletionIsNotLostWhenTheTimersetIsFull)
{
    hip_sadb_set_owner(tset, nullptr);
    // Adds timers until the timerset refuses one, so a scheduled deletion cannot get a timer of
    // its own.
    while (timerset_add_oneshot(tset, "filler", 10 * kSecond, noop, nullptr) != nullptr) {}
    for (uint32_t spi = 0x1000; spi < 0x1000 + 40; spi++) {
        // spi - 0xf00 gives each entry its own peer, 256 to 295.
        ASSERT_EQ(0, SadbTestEntry(spi, static_cast<int>(spi - 0xf00)).add());
        ASSERT_EQ(0, hip_sadb_schedule_delete(spi));
    }
    // The expiry scan, due after a second, carries the queued deletions out.
    for (int i = 0; i < 6; i++)
        runTimers();
    for (uint32_t spi = 0x1000; spi < 0x1000 + 40; spi++)
        EXPECT_EQ(nullptr, hip_sadb_lookup_spi(spi)) << spi;
}

TEST_F(Sadb, ExpiryAsksForFifteenRekeysPerRunThenTheRest)
{
    // Expiry requests travel over the hipd socket pair. received reads espsp[1] without blocking
    // and counts expire messages until the queue is empty or another message comes.
    ASSERT_EQ(0, create_hipd_socketpair());
    std::vector<uint32_t> spis;
    for (int i = 0; i < 16; i++) {
        SadbTestEntry e(0x2000 + i, i + 1);
        e.lifetime = 100 * kSecond;
        ASSERT_EQ(0, e.add());
    }
    auto received = [] {
        int n = 0;
        unsigned char buf[64];
        while (recv(espsp[1], buf, sizeof buf, MSG_DONTWAIT) == ESPSP_EXPIRE_LEN && buf[0] == ESP_EXPIRE_SPI)
            n++;
        return n;
    };
    int64_t now = clock.monotonicMicros();
    // now + 99 s - 128 s is earlier than any expiry. With a 100 s lifetime and a jitter of at most
    // 100 s, the earliest possible expiry is now.
    expire_sadb(&owner, nullptr, now + 99 * kSecond - 128 * kSecond);
    EXPECT_EQ(0, received());
    now += 300 * kSecond;
    expire_sadb(&owner, nullptr, now);
    // At 300 s all 16 entries have expired, but one run sends 15 requests, and the 16th goes at
    // the next run.
    EXPECT_EQ(15, received());
    expire_sadb(&owner, nullptr, now + 1);
    EXPECT_EQ(1, received());
    expire_sadb(&owner, nullptr, now + 2);
    EXPECT_EQ(0, received()) << "one request per lifetime";
    // After a request, the expiry becomes the requesting scan's time plus the lifetime, with no
    // jitter. 0x2000 was requested at now, so its expiry is now + 100 s.
    EXPECT_EQ(now + 100 * kSecond, hip_sadb_lookup_spi(0x2000)->exp_time.load());
    EXPECT_NE(nullptr, hip_sadb_lookup_spi(0x2000)) << "expiry never deletes a tunnel entry itself";
    close_hipd_socketpair();
}

TEST_F(Sadb, ExpiryDeletesIdleRelayEntriesOnly)
{
    // With an owner that has no callback, an expired relay entry is removed within the scan
    // itself.
    hip_sadb_set_owner(tset, nullptr);
    for (uint32_t spi : {0x3000u, 0x3001u}) {
        SadbTestEntry relay(spi, static_cast<int>(spi), SADB_ENTRY_DIR_IN);
        relay.mode = SADB_MODE_RELAY;
        relay.lifetime = 10 * kSecond;
        ASSERT_EQ(0, relay.add());
    }
    int64_t now = clock.monotonicMicros() + 200 * kSecond;
    // 0x3001 was used 1 s before the scan and stays. 0x3000 has been unused for 200 s against a 10
    // s lifetime and is deleted.
    hip_sadb_inc_bytes(hip_sadb_lookup_spi(0x3001), 1, 100, now - kSecond);
    expire_sadb(&owner, nullptr, now);
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x3000));
    EXPECT_NE(nullptr, hip_sadb_lookup_spi(0x3001));
}

TEST_F(Sadb, ExpiryJitterStaysWithinTheLifetime)
{
    for (int64_t seconds : {0, 1, 3, 127, 600}) {
        for (int i = 0; i < 40; i++) {
            uint32_t spi = static_cast<uint32_t>(0x10000 + seconds * 100 + i);
            SadbTestEntry e(spi, 1, SADB_ENTRY_DIR_IN);
            e.lifetime = seconds * kSecond;
            ASSERT_EQ(0, e.add());
            // offset is the jitter: the expiry less the add time less the lifetime.
            int64_t offset = hip_sadb_lookup_spi(spi)->exp_time.load() - clock.monotonicMicros() - e.lifetime;
            EXPECT_EQ(0, offset % kSecond);
            // The jitter is whole seconds within ±min(lifetime, 128) s. For example, a 0 s
            // lifetime gets no jitter and 600 s gets ±128 s.
            EXPECT_LE(std::llabs(offset), std::min<int64_t>(seconds, 128) * kSecond) << seconds;
        }
    }
}

TEST_F(Sadb, ReaderThatHasNotPassedAQuiescentStateKeepsARemovedEntryAlive)
{
    int reader = hip_sadb_reader_register();
    ASSERT_GE(reader, 0);
    ASSERT_EQ(0, SadbTestEntry(0x1000, 1).add());
    hip_sadb_entry* held = hip_sadb_lookup_spi(0x1000);
    hip_sadb_schedule_delete(0x1000);
    // Marking through the packet path's callback retires the entry instead of freeing it, because
    // the registered reader may still hold it.
    hip_sadb_mark_for_deletion_callback_pkt_path(&owner, nullptr, 0);
    EXPECT_EQ(1, hip_sadb_retired_count());
    EXPECT_TRUE(SadbTestEntry::keyMatches(held)) << "still readable by the reader";

    int late = hip_sadb_reader_register();
    // Only readers registered when the entry was retired hold it back.
    EXPECT_EQ(0, hip_sadb_reclaim()) << "a reader that registers later does not release it";
    hip_sadb_reader_quiescent(reader);
    // reclaim returns the number of entries it freed.
    EXPECT_EQ(1, hip_sadb_reclaim());
    EXPECT_EQ(0, hip_sadb_retired_count());
    hip_sadb_reader_unregister(late);
    hip_sadb_reader_unregister(reader);
}

TEST_F(Sadb, AddressUpdateUsageAndActiveLsis)
{
    ASSERT_EQ(0, SadbTestEntry(0x1000, 1).add());
    ASSERT_EQ(0, SadbTestEntry(0x1001, 2).add());
    ASSERT_EQ(0, SadbTestEntry(0x1002, 3, SADB_ENTRY_DIR_IN).add());

    sockaddr_in moved = SadbTestEntry::v4(0x0a000063, 20000);
    // A null source leaves the source as it is, and only the destination changes.
    EXPECT_EQ(0, hip_sadb_update_spi_addrs(0x1000, nullptr, SadbTestEntry::sa(moved)));
    EXPECT_EQ(0, memcmp(&moved, &hip_sadb_lookup_spi(0x1000)->dst_addrs->addr, sizeof moved));
    // Passing neither address, or an unknown SPI, gives -1.
    EXPECT_EQ(-1, hip_sadb_update_spi_addrs(0x1000, nullptr, nullptr));
    EXPECT_EQ(-1, hip_sadb_update_spi_addrs(0x9999, nullptr, SadbTestEntry::sa(moved)));

    // 2 packets and 3000 bytes at time 4242, read back through the usage query.
    hip_sadb_inc_bytes(hip_sadb_lookup_spi(0x1000), 2, 3000, 4242);
    uint64_t bytes = 0;
    int64_t last = 0;
    EXPECT_EQ(0, hip_sadb_get_usage(0x1000, &bytes, &last));
    EXPECT_EQ(3000u, bytes);
    EXPECT_EQ(4242, last);
    EXPECT_EQ(2u, hip_sadb_lookup_spi(0x1000)->packets.load());

    uint32_t* lsis = nullptr;
    // Only the LSIs of the two outgoing entries are returned, in network order, in an array that
    // the caller releases with free.
    ASSERT_EQ(2, hip_sadb_get_active_lsis(&lsis));
    std::vector<uint32_t> got(lsis, lsis + 2);
    free(lsis);
    std::sort(got.begin(), got.end());
    EXPECT_EQ((std::vector<uint32_t> {htonl(0x01000001), htonl(0x01000002)}), got);

    sockaddr_in6 hit = SadbTestEntry::hit(2);
    // Peer 2's HIT has an SA, while peer 42's HIT has none.
    EXPECT_EQ(1, hip_sadb_addr_has_sa(*reinterpret_cast<hip_hit*>(&hit.sin6_addr)));
    hit = SadbTestEntry::hit(42);
    EXPECT_EQ(0, hip_sadb_addr_has_sa(*reinterpret_cast<hip_hit*>(&hit.sin6_addr)));
}

TEST_F(Sadb, ManyEntriesGrowTheLsiListAndNextWalksThemAll)
{
    // SPIs spaced 3 apart, for peers 1 to 600.
    for (int i = 0; i < 600; i++)
        ASSERT_EQ(0, SadbTestEntry(0x100 + i * 3, i + 1).add());
    uint32_t* lsis = nullptr;
    EXPECT_EQ(600, hip_sadb_get_active_lsis(&lsis));
    free(lsis);
    int walked = 0;
    // next(0) gives the first entry and next(spi) the one after spi. Null ends the walk.
    for (hip_sadb_entry* e = hip_sadb_next(0); e; e = hip_sadb_next(e->spi))
        walked++;
    EXPECT_EQ(600, walked);
}

// Random adds, deletions and look-ups against a map of what must be found.
TEST_F(Sadb, RandomOperationsMatchAPlainModel)
{
    // The fixed seed makes every run repeat the same sequence.
    std::mt19937 rng(20261214);
    struct Model {
        std::map<uint32_t, int> peerOf; // live SPI -> peer
        std::map<uint32_t, int> directionOf;
        std::map<int, uint32_t> lsiOwner; // peer -> SPI of the newest outgoing entry
    } model;
    for (int step = 0; step < 20000; step++) {
        // Few SPIs, so that bucket chains, refusals and take-overs are common.
        uint32_t spi = 0x100 + (rng() % 64) * HIP_SADB_SIZE / 8;
        int peer = 1 + static_cast<int>(rng() % 8);
        switch (rng() % 4) {
        case 0: {
            int direction = rng() % 2 ? SADB_ENTRY_DIR_OUT : SADB_ENTRY_DIR_IN;
            bool exists = model.peerOf.count(spi) > 0;
            // An add of a live SPI is refused whatever its peer or direction. A new outgoing entry
            // takes over its peer's LSI and HIT.
            ASSERT_EQ(exists ? SADB_ADD_SPI_EXISTS : 0, SadbTestEntry(spi, peer, direction).add()) << step;
            if (!exists) {
                model.peerOf[spi] = peer;
                model.directionOf[spi] = direction;
                if (direction == SADB_ENTRY_DIR_OUT)
                    model.lsiOwner[peer] = spi;
            }
            break;
        }
        case 1:
            // The packet path's callback with &owner carries the deletion out at once. For an SPI
            // that is not live, erasing it from the model changes nothing.
            hip_sadb_schedule_delete(spi);
            hip_sadb_mark_for_deletion_callback_pkt_path(&owner, nullptr, 0);
            model.peerOf.erase(spi);
            // The deleted entry's own keys go; an older entry does not get them back.
            for (auto it = model.lsiOwner.begin(); it != model.lsiOwner.end();) {
                if (it->second == spi)
                    it = model.lsiOwner.erase(it);
                else
                    ++it;
            }
            break;
        case 2: {
            hip_sadb_entry* e = hip_sadb_lookup_spi(spi);
            ASSERT_EQ(model.peerOf.count(spi) > 0, e != nullptr) << step;
            if (e) {
                // assoc_slot is the peer that the entry was added for.
                EXPECT_EQ(model.peerOf[spi], e->assoc_slot);
                EXPECT_TRUE(SadbTestEntry::keyMatches(e));
            }
            break;
        }
        default: {
            sockaddr_in lsi = SadbTestEntry::lsi(peer);
            sockaddr_in6 hit = SadbTestEntry::hit(peer);
            hip_sadb_entry* byLsi = hip_sadb_lookup_addr(SadbTestEntry::sa(lsi));
            // A peer's LSI and HIT always lead to the same entry.
            EXPECT_EQ(byLsi, hip_sadb_lookup_addr(SadbTestEntry::sa(hit)));
            auto owned = model.lsiOwner.find(peer);
            // An entry is found exactly when the model has an owner for the peer, and it must then
            // be that SPI.
            ASSERT_EQ(owned != model.lsiOwner.end(), byLsi != nullptr) << step;
            if (byLsi) {
                EXPECT_EQ(owned->second, byLsi->spi) << step;
            }
        }
        }
    }
}

} // namespace
