// Frames held while a base exchange runs: when hipd is asked, the list bound,
// re-injection when the outgoing SA arrives (also through a full ring), the
// 11-s expiry and the expiry after the SA went, and threads buffering at once.

#include "datapath/lsi_buffer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <thread>
#include <vector>

#include "datapath/pkt_path.h"
#include "datapath/sadb.h"
#include "datapath/timerset.h"
#include "hip/espsp.h"
#include "support/HipcfgDouble.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"
#include "support/PktPathTestThread.h"
#include "support/SadbTestEntry.h"

namespace {

using testsupport::SadbTestEntry;
using Bytes = std::vector<unsigned char>;

// The fake clock counts microseconds (monotonicMicros), so one millisecond is 1000 units.
constexpr int64_t kMs = 1000;
using testsupport::kSecond;

// Reads one waiting message without blocking; an empty result means nothing was sent, which lets a
// test assert that no second request followed.
Bytes receive(int fd)
{
    unsigned char buf[ESPSP_MAX_READ];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? Bytes {} : Bytes(buf, buf + n);
}

class LsiBuffer : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        hip_sadb_init();
        in_addr own {};
        inet_pton(AF_INET, "10.1.2.3", &own);
        pkt_path_set_lsi(own.s_addr);
        // The path gets the test thread's callbacks, so buffers it frees or takes go back to that
        // thread.
        path = pkt_path_new(thread.callbacks(), 0, nullptr);
        ASSERT_NE(nullptr, path);
        // The path counts into the fixture's struct, so tests read reinjected and buffer_dropped
        // directly.
        path->counters = &counters;
        peer = SadbTestEntry::lsi(7);
    }
    void TearDown() override
    {
        // The process-wide lists are cleared first, then the path's rings are drained back to the
        // thread before its timerset and the path itself are released, and the SADB goes last.
        lsi_buffer_reset();
        pkt_path_drain(path, &thread);
        pkt_path_release_timerset(path);
        pkt_path_free(path);
        hip_sadb_deinit();
    }
    // A frame whose first byte tells which one it is.
    pkt_buf* frame(uint8_t id)
    {
        // Four bytes: the id, then three zeros; port group 1 is what takeOverlayRx-free tests
        // expect to keep.
        pkt_buf* pkt = thread.alloc({id, 0, 0, 0});
        pkt->in_port_group_id = 1;
        return pkt;
    }
    int buffer(uint8_t id, int* due)
    {
        pkt_buf* pkt = frame(id);
        // On success buffer_packet keeps the buffer; on failure, such as a full list, it stays the
        // caller's and is freed here.
        int result = buffer_packet(SadbTestEntry::sa(peer), pkt->data + pkt->offset, pkt->len, pkt, due);
        if (result != 0)
            thread.free(pkt);
        return result;
    }
    // Runs the path's timers as its tick does, past the set's 200 ms gate.
    void runTimers(int64_t advance = 250 * kMs)
    {
        // The default 250 ms step passes the set's 200 ms gate, so timerset_run fires the timers
        // that are due.
        clock.advance(advance);
        timerset_run(path->tset);
    }
    std::vector<uint8_t> takeOverlayRx()
    {
        std::vector<uint8_t> ids;
        // Pops every frame re-injected onto overlay_rx_pkts, records its first byte as id and
        // hands the buffer back to the thread.
        while (PKTBUF_RING_LEN(&path->overlay_rx_pkts) > 0) {
            pkt_buf* pkt = pktbuf_ring_pop(&path->overlay_rx_pkts);
            ids.push_back(pkt->data[pkt->offset]);
            thread.free(pkt);
        }
        return ids;
    }

    testsupport::FakeClock clock;
    testsupport::PktPathTestThread thread;
    pkt_path* path = nullptr;
    pkt_path_counters counters {};
    sockaddr_in peer {};
};

TEST_F(LsiBuffer, AsksForTheExchangeOnTheFirstFrameAndAgainAfterOneAndAHalfSeconds)
{
    int due = -1;
    ASSERT_EQ(0, buffer(1, &due));
    // due becomes 1 when hipd should be asked: on the first frame, not for the frame 100 ms later,
    // and again at 2000 ms, more than 1.5 s after the last ask.
    EXPECT_EQ(1, due);
    clock.advance(100 * kMs);
    ASSERT_EQ(0, buffer(2, &due));
    EXPECT_EQ(0, due);
    clock.advance(1900 * kMs);
    ASSERT_EQ(0, buffer(3, &due));
    EXPECT_EQ(1, due);
    // Lists are kept per peer LSI; peer 8 has none.
    EXPECT_TRUE(find_lsi_buffer(SadbTestEntry::sa(peer)));
    sockaddr_in other = SadbTestEntry::lsi(8);
    EXPECT_FALSE(find_lsi_buffer(SadbTestEntry::sa(other)));
}

TEST_F(LsiBuffer, FirstFrameWritesOneBaseExchangeRequestToHipd)
{
    ASSERT_EQ(0, create_hipd_socketpair());
    const sockaddr_in6 hit = SadbTestEntry::hit(7);
    hip_hit peerHit;
    memcpy(peerHit.data(), &hit.sin6_addr, 16);

    // Only the first frame for this peer writes a request to hipd's end of the socket pair.
    EXPECT_EQ(0, buffer_packet_for_exchange(SadbTestEntry::sa(peer), frame(1), peerHit));
    EXPECT_EQ(0, buffer_packet_for_exchange(SadbTestEntry::sa(peer), frame(2), peerHit));
    // The request is an 8-byte header starting 0x01 with 0x10 (the 16 bytes of a HIT) in its last
    // byte, followed by the HIT.
    Bytes expect {0x01, 0, 0, 0, 0, 0, 0, 0x10};
    expect.insert(expect.end(), peerHit.begin(), peerHit.end());
    EXPECT_EQ(expect, receive(espsp[1]));
    EXPECT_EQ(Bytes {}, receive(espsp[1]));

    // A peer without a HIT is buffered but not asked for.
    sockaddr_in other = SadbTestEntry::lsi(8);
    EXPECT_EQ(0, buffer_packet_for_exchange(SadbTestEntry::sa(other), frame(3), hip_hit {}));
    EXPECT_EQ(Bytes {}, receive(espsp[1]));
    close_hipd_socketpair();
}

TEST_F(LsiBuffer, RefusesThe1001stFrame)
{
    int due = 0;
    for (int i = 0; i < LSI_BUFFER_MAX; i++)
        ASSERT_EQ(0, buffer(uint8_t(i), &due)) << i;
    // Two seconds pass so an ask would be due again, yet the refused frame reports due as 0.
    clock.advance(2 * kSecond);
    // -1 marks the refusal; buffer() has already freed the frame.
    EXPECT_EQ(-1, buffer(0, &due));
    EXPECT_EQ(0, due);
}

// Frames wait in bursts while an exchange runs: one NOTICE per burst, not
// one per frame; a burst after the list emptied gets its own.
TEST_F(LsiBuffer, ABurstOfFramesIsLoggedOnce)
{
    testsupport::NkLogRecorder log;
    auto buffered = [&] {
        int n = 0;
        for (const std::string& line : log.at("NOTICE"))
            n += line.rfind("buffer_packet: buffering pkt->id ", 0) == 0;
        return n;
    };
    int due = 0;
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(0, buffer(uint8_t(i), &due));
    EXPECT_EQ(1, buffered());
    // An outgoing SA for peer 7 lets the next timer run re-inject all 50 frames and empty the
    // list.
    ASSERT_EQ(0, SadbTestEntry(0x5000, 7).add());
    runTimers();
    EXPECT_EQ(50u, takeOverlayRx().size());
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, buffer(uint8_t(i), &due));
    // The three frames after the list emptied form a new burst with its own line: two in all.
    EXPECT_EQ(2, buffered());
}

TEST_F(LsiBuffer, OutgoingSaReinjectsTheFramesInOrderThroughAFullRing)
{
    int due = 0;
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(0, buffer(uint8_t(i), &due));
    // Room for 10 in overlay_rx_pkts.
    std::vector<pkt_buf*> blockers;
    // Each blocker is tagged 0xee and sits ahead of the re-injected frames, so 54 leading ids are
    // blockers.
    for (int i = 0; i < 54; i++) {
        blockers.push_back(frame(0xee));
        pktbuf_ring_push(&path->overlay_rx_pkts, blockers.back());
    }
    ASSERT_EQ(0, SadbTestEntry(0x5000, 7).add());
    runTimers();
    // Only 10 frames fit in the first run; the other 54 stay in the list for later runs.
    EXPECT_EQ(10u, counters.reinjected);
    std::vector<uint8_t> got = takeOverlayRx();
    // Removes the 54 blockers at the front, leaving only re-injected ids.
    got.erase(got.begin(), got.begin() + 54);
    // Each further run re-injects as much as the emptied ring takes; at most 10 rounds, so a stall
    // fails instead of looping.
    for (int round = 0; round < 10 && got.size() < 64; round++) {
        runTimers();
        std::vector<uint8_t> more = takeOverlayRx();
        got.insert(got.end(), more.begin(), more.end());
    }
    std::vector<uint8_t> expect;
    for (int i = 0; i < 64; i++)
        expect.push_back(uint8_t(i));
    // Ids 0 to 63 in order show that each partial run resumed where the last one stopped.
    EXPECT_EQ(expect, got);
    EXPECT_EQ(64u, counters.reinjected);
}

TEST_F(LsiBuffer, ListIsDroppedElevenSecondsAfterItWasMade)
{
    int due = 0;
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, buffer(uint8_t(i), &due));
    // Exactly at LSI_BUFFER_EXPIRE_US the list is not yet expired; the return value is 1 both here
    // and below, so free_pkts is what shows whether frames went.
    clock.advance(LSI_BUFFER_EXPIRE_US);
    EXPECT_EQ(1, expire_lsi_buffers(path, nullptr, clock.monotonicMicros()));
    EXPECT_TRUE(find_lsi_buffer(SadbTestEntry::sa(peer)));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&path->free_pkts));

    // One microsecond later the list is past its limit: its 3 frames move to free_pkts and count
    // as dropped.
    clock.advance(1);
    EXPECT_EQ(1, expire_lsi_buffers(path, nullptr, clock.monotonicMicros()));
    EXPECT_FALSE(find_lsi_buffer(SadbTestEntry::sa(peer)));
    EXPECT_EQ(3u, PKTBUF_RING_LEN(&path->free_pkts));
    EXPECT_EQ(3u, counters.buffer_dropped);
    // The next frame starts a new list and asks again.
    EXPECT_EQ(0, buffer(9, &due));
    EXPECT_EQ(1, due);
}

TEST_F(LsiBuffer, ExpiryWaitsForRoomInFreePkts)
{
    int due = 0;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(0, buffer(uint8_t(i), &due));
    // Fills free_pkts until 2 slots remain, so expiry can drop only 2 of the 5 frames and must
    // keep the list.
    while (PKTBUF_RING_ROOM(&path->free_pkts) > 2)
        pktbuf_ring_push(&path->free_pkts, thread.alloc());
    clock.advance(11 * kSecond);
    expire_lsi_buffers(path, nullptr, clock.monotonicMicros());
    EXPECT_TRUE(find_lsi_buffer(SadbTestEntry::sa(peer)));
    EXPECT_EQ(2u, counters.buffer_dropped);
    // Returns free_pkts to the thread, making room for the remaining 3 frames at the next run.
    path->ops.free(&thread, &path->free_pkts);
    expire_lsi_buffers(path, nullptr, clock.monotonicMicros());
    EXPECT_FALSE(find_lsi_buffer(SadbTestEntry::sa(peer)));
    EXPECT_EQ(5u, counters.buffer_dropped);
}

TEST_F(LsiBuffer, RemovedSaDropsTheListAtTheNextExpiryRun)
{
    int due = 0;
    ASSERT_EQ(0, buffer(1, &due));
    SadbTestEntry incoming(0x6000, 7, SADB_ENTRY_DIR_IN);
    incoming.inner_src = peer; // an incoming SA's LSI is the peer's, as sender
    ASSERT_EQ(0, incoming.add());
    hip_sadb_entry* entry = hip_sadb_lookup_spi(0x6000);
    ASSERT_NE(nullptr, entry);
    // With the SA removed, a run after only 1 s, well short of the expiry time, drops the list and
    // its one frame.
    hip_sadb_remove_entry(entry);
    clock.advance(kSecond);
    expire_lsi_buffers(path, nullptr, clock.monotonicMicros());
    EXPECT_FALSE(find_lsi_buffer(SadbTestEntry::sa(peer)));
    EXPECT_EQ(1u, counters.buffer_dropped);
}

TEST_F(LsiBuffer, ReflectedFrameIsMadeLocalBeforeItIsHeld)
{
    int due = 0;
    pkt_buf* pkt = frame(1);
    // Port group -1 marks the frame as not from a local group; after buffering and re-injection it
    // still arrives as id 1.
    pkt->in_port_group_id = -1;
    ASSERT_EQ(0, buffer_packet(SadbTestEntry::sa(peer), pkt->data + pkt->offset, pkt->len, pkt, &due));
    ASSERT_EQ(0, SadbTestEntry(0x5001, 7).add());
    runTimers();
    EXPECT_EQ(std::vector<uint8_t> {1}, takeOverlayRx());
}

TEST_F(LsiBuffer, ThreadsBufferForOneLsiAtOnce)
{
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    // Frames are allocated up front on this thread so the workers only call buffer_packet
    // concurrently.
    std::vector<std::vector<pkt_buf*>> frames(kThreads);
    for (auto& list : frames) {
        for (int i = 0; i < kEach; i++)
            list.push_back(frame(uint8_t(i)));
    }
    std::vector<std::thread> threads;
    std::vector<int> kept(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (pkt_buf* pkt : frames[t]) {
                int due = 0;
                // Counts accepted frames; 4 × 200 = 800 stay under the list bound, so every one
                // must be kept.
                kept[t] += buffer_packet(SadbTestEntry::sa(peer), pkt->data + pkt->offset, pkt->len, pkt, &due) == 0;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(kEach, kept[t]);
    clock.advance(11 * kSecond);
    int runs = 0;
    // An expiry run can drop only what fits in free_pkts, so runs alternate with handing free_pkts
    // back; capped at 20 runs.
    while (find_lsi_buffer(SadbTestEntry::sa(peer)) && runs++ < 20) {
        expire_lsi_buffers(path, nullptr, clock.monotonicMicros());
        path->ops.free(&thread, &path->free_pkts);
    }
    // All 800 frames are dropped once each: none lost, none counted twice.
    EXPECT_EQ(uint64_t(kThreads * kEach), counters.buffer_dropped);
}

} // namespace
