// The packet path on one thread: construction and its timers, the HIP packets
// hipd sends, control messages and the SADB hand-over, flush and drain, the
// state dump.

#include "datapath/pkt_path.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapath/bulk_queue.h"
#include "datapath/sadb.h"
#include "datapath/timerset.h"
#include "hip/hip_conf.h"
#include "support/HipcfgDouble.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"
#include "support/PktPathTestThread.h"
#include "support/SadbTestEntry.h"

namespace {

// Both arrays are used only as 16-byte HITs in hipPacket; a packet whose receiver is
// kDocumentation is one the tick must reject as malformed.
const uint8_t kOrchid[16] = {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kDocumentation[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// Four zero bytes, then a 40-byte HIP header: next header, length, type,
// version 1 in the high nibble of byte 3, checksum and controls, two HITs.
std::vector<uint8_t> hipPacket(const uint8_t* receiver = kOrchid, uint8_t version = 1)
{
    // Byte 4 is where the HIP header starts, so the length field of 4, counted in 8-byte units
    // after the first 8 bytes, gives 8 + 4 * 8 = 40 bytes and 4 + 40 = 44 in all.
    std::vector<uint8_t> p(44, 0);
    p[4] = 59;
    p[5] = 4;
    p[6] = 1;
    p[7] = uint8_t(version << 4 | 1);
    memcpy(p.data() + 12, kOrchid, 16);
    memcpy(p.data() + 28, receiver, 16);
    return p;
}

// fclose flushes the stream and sets text and size; any text after the last newline is dropped
// from the result.
std::vector<std::string> dumpLines(const pkt_path* path)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    pkt_path_dump(path, out);
    fclose(out);
    std::vector<std::string> lines;
    std::string all(text, size);
    free(text);
    for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(all.substr(start, end - start));
    return lines;
}

class PktPath : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        hip_sadb_init();
        in_addr lsi {};
        inet_pton(AF_INET, "10.1.2.3", &lsi);
        pkt_path_set_lsi(lsi.s_addr);
        savedTimeout = HCNF.unknown_spi_timeout;
    }
    void TearDown() override
    {
        // Each path is drained before its timerset is released and it is freed, so no buffer is
        // still held in its rings when the path goes away.
        for (pkt_path* path : paths) {
            pkt_path_drain(path, &thread);
            pkt_path_release_timerset(path);
            pkt_path_free(path);
        }
        // Whatever the tick left unread in the shared queue goes back to the test thread before
        // the queue is destroyed.
        if (queue != nullptr) {
            while (pkt_buf* pkt = bulk_queue_read(queue))
                thread.free(pkt);
            bulk_queue_destroy(queue);
        }
        hip_sadb_deinit();
        HCNF.unknown_spi_timeout = savedTimeout;
    }
    // One queue of capacity 64 is created on first need and shared by every path made with
    // withQueue; only paths that were created are recorded, so TearDown never frees a null path.
    pkt_path* make(int index, bool withQueue = false)
    {
        if (withQueue && queue == nullptr)
            queue = bulk_queue_create(64);
        pkt_path* path = pkt_path_new(thread.callbacks(), index, withQueue ? queue : nullptr);
        if (path != nullptr)
            paths.push_back(path);
        return path;
    }
    // The family goes into dst_addr, and the tick rejects an AF_UNIX one as malformed; ASSERT_TRUE
    // here returns only from this helper, not from the test.
    void queueFromHipd(const std::vector<uint8_t>& bytes, int family = AF_INET)
    {
        pkt_buf* pkt = thread.alloc(bytes);
        pkt->dst_addr.ss_family = sa_family_t(family);
        ASSERT_TRUE(bulk_queue_write(queue, pkt));
    }
    // Tops the ring up to n entries and does nothing if it already holds n or more.
    void fillRing(pktbuf_ring* ring, uint32_t n)
    {
        while (PKTBUF_RING_LEN(ring) < n)
            pktbuf_ring_push(ring, thread.alloc());
    }
    // Lists the active periodic timers first and the pending ones after them, which is the order
    // the expectations use.
    static std::vector<std::string> timerNames(const timerset* tset)
    {
        std::vector<std::string> names;
        for (int i = 0; i < tset->periodic_count; i++)
            names.push_back(tset->periodics[i]->name);
        for (int i = 0; i < tset->pending_periodic_count; i++)
            names.push_back(tset->pending_periodics[i]->name);
        return names;
    }

    testsupport::FakeClock clock;
    testsupport::PktPathTestThread thread;
    std::vector<pkt_path*> paths;
    bulk_queue* queue = nullptr;
    int savedTimeout = 0;
};

TEST_F(PktPath, IndexZeroOwnsTheTimersetWithTwoOrThreePeriodicTimers)
{
    // With unknown_spi_timeout at 0 only two periodic timers are made; at 180 a third,
    // unknown_spi_expire, is added.
    HCNF.unknown_spi_timeout = 0;
    pkt_path* first = make(0);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, first->tset);
    EXPECT_EQ(first->tset, pkt_path_timerset());
    EXPECT_EQ((std::vector<std::string> {"expired lsi", "expire_sadb"}), timerNames(first->tset));
    EXPECT_EQ(1, first->use_evp);
    // Releasing clears the global timerset, so the next index-0 path can own a fresh one.
    pkt_path_release_timerset(first);
    EXPECT_EQ(nullptr, pkt_path_timerset());

    HCNF.unknown_spi_timeout = 180;
    pkt_path* again = make(0);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ((std::vector<std::string> {"expired lsi", "expire_sadb", "unknown_spi_expire"}), timerNames(again->tset));

    // A path with a nonzero index gets no timerset and leaves the global one owned by index 0.
    pkt_path* other = make(1);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(nullptr, other->tset);
    EXPECT_EQ(again->tset, pkt_path_timerset());
}

TEST_F(PktPath, TickSendsSoundHipPacketsFromHipdAndDropsMalformedOnes)
{
    pkt_path* path = make(0, true);
    ASSERT_NE(nullptr, path);
    // Six packets are queued: one sound, four rejected as malformed (unknown receiver, version 2,
    // AF_UNIX destination, cut to 20 bytes) and one empty, so only the first reaches the underlay.
    queueFromHipd(hipPacket());
    queueFromHipd(hipPacket(kDocumentation));
    queueFromHipd(hipPacket(kOrchid, 2));
    queueFromHipd(hipPacket(), AF_UNIX);
    std::vector<uint8_t> shortPacket = hipPacket();
    shortPacket.resize(20);
    queueFromHipd(shortPacket);
    queueFromHipd({});
    testsupport::NkLogRecorder log;
    pkt_path_tick(path, &thread);

    ASSERT_EQ(1u, thread.underlay_sent.size());
    EXPECT_EQ(hipPacket(), thread.underlay_sent[0]);
    std::vector<std::string> lines = log.lines();
    const std::string malformed = "ERROR pkt_path_tick: malformed HIP packet len=";
    std::vector<std::string> found;
    for (const std::string& line : lines) {
        if (line.rfind(malformed, 0) == 0)
            found.push_back(line);
    }
    // The malformed lines come in queue order, so found[0] is the unknown receiver, found[1]
    // version 2, found[2] AF_UNIX and found[3] the 20-byte packet.
    ASSERT_EQ(4u, found.size());
    EXPECT_NE(std::string::npos, found[0].find("len=44, src=")) << found[0];
    EXPECT_NE(std::string::npos, found[0].find("hip_version=1, src_hit=2001:10::1, dst_hit=2001:db8::2")) << found[0];
    EXPECT_NE(std::string::npos, found[1].find("hip_version=2")) << found[1];
    EXPECT_NE(std::string::npos, found[3].find("len=20")) << found[3];
    bool zero = false;
    for (const std::string& line : lines)
        zero |= line.rfind("NOTICE pkt_path_tick: received zero length packet from hip_tx_reader: ", 0) == 0;
    EXPECT_TRUE(zero);
    // The dropped buffers went to free_pkts, which the tick then topped up.
    EXPECT_GE(PKTBUF_RING_LEN(&path->free_pkts), 5u);
}

// Each HIP packet received adds a buffer to free_pkts, and on an idle tunnel
// nothing else takes one: a full ring must not keep hipd's next packet (an
// acknowledgement the peer waits for) in the queue until the peer sends again.
TEST_F(PktPath, TickSendsHipdPacketsWhileFreePktsIsFull)
{
    pkt_path* path = make(1, true);
    ASSERT_NE(nullptr, path);
    fillRing(&path->free_pkts, PKTBUF_RING_SIZE);
    queueFromHipd(hipPacket());
    pkt_path_tick(path, &thread);
    ASSERT_EQ(1u, thread.underlay_sent.size());
    EXPECT_EQ(hipPacket(), thread.underlay_sent[0]);
    // A count of 0 shows the packet left the queue although free_pkts had no room.
    EXPECT_EQ(0, queue->count);

    // A malformed packet still finds a place: the full ring goes back to the
    // thread first, and the sound packet behind it is sent.
    fillRing(&path->free_pkts, PKTBUF_RING_SIZE);
    testsupport::NkLogRecorder log;
    queueFromHipd(hipPacket(kDocumentation));
    queueFromHipd(hipPacket());
    pkt_path_tick(path, &thread);
    EXPECT_EQ(2u, thread.underlay_sent.size());
    EXPECT_EQ(0, queue->count);
    // Handing the full ring back leaves free_pkts below capacity after the tick.
    EXPECT_LT(PKTBUF_RING_LEN(&path->free_pkts), PKTBUF_RING_SIZE);
}

TEST_F(PktPath, ControlMessageNeedsAFreeBufferAndRoomInUnderlayRx)
{
    pkt_path* path = make(1);
    ASSERT_NE(nullptr, path);
    // The entry is only stored in the message and never dereferenced here, so any non-null address
    // serves.
    auto* entry = reinterpret_cast<hip_sadb_entry*>(0x1000);
    {
        testsupport::NkLogRecorder log;
        // With free_pkts empty the call fails at allocation; type=7 in the log is
        // PKT_TYPE_CONTROL.
        EXPECT_FALSE(enqueue_ctrl_msg_pkt_path(path, entry, PKT_TYPE_CONTROL));
        EXPECT_EQ(std::vector<std::string> {"WARNING enqueue_ctrl_msg_pkt_path: failed to alloc a packet for ctrl msg "
                                            "type=7"},
                  log.lines());
    }
    fillRing(&path->free_pkts, 1);
    pkt_buf* spare = path->free_pkts.pkts[path->free_pkts.head];
    fillRing(&path->underlay_rx_pkts, PKTBUF_RING_SIZE);
    // When underlay_rx_pkts is full the call fails too, but the spare stays at the head of
    // free_pkts rather than being lost.
    EXPECT_FALSE(enqueue_ctrl_msg_pkt_path(path, entry, PKT_TYPE_CONTROL));
    ASSERT_EQ(1u, PKTBUF_RING_LEN(&path->free_pkts));
    EXPECT_EQ(spare, path->free_pkts.pkts[path->free_pkts.head]);

    // Emptying underlay_rx_pkts gives the message room; the spare is then dirtied so the checks
    // below prove those fields get reset.
    path->ops.free(&thread, &path->underlay_rx_pkts);
    spare->src_addr.ss_family = AF_INET;
    spare->in_port_group_id = -1;
    ASSERT_TRUE(enqueue_ctrl_msg_pkt_path(path, entry, PKT_TYPE_CONTROL));
    pkt_buf* msg = path->underlay_rx_pkts.pkts[path->underlay_rx_pkts.head];
    EXPECT_EQ(spare, msg);
    EXPECT_EQ(uint32_t(PKT_TYPE_CONTROL), msg->type);
    EXPECT_EQ(entry, msg->entry);
    EXPECT_EQ(0, msg->len);
    // The message is empty, starts at offset 64, and has its source family and port group cleared.
    EXPECT_EQ(64, msg->offset);
    EXPECT_EQ(AF_UNSPEC, msg->src_addr.ss_family);
    EXPECT_EQ(0, msg->in_port_group_id);
    // Not a real entry: take it out again before a flush would act on it.
    thread.free(pktbuf_ring_pop(&path->underlay_rx_pkts));
}

TEST_F(PktPath, ScheduledDeletionIsRemovedOnThePacketPathsThread)
{
    pkt_path* path = make(0);
    ASSERT_NE(nullptr, path);
    ASSERT_EQ(0, testsupport::SadbTestEntry(0x4242, 1).add());
    ASSERT_EQ(0, hip_sadb_schedule_delete(0x4242));

    // Counts the entries still in the SADB; the callback adds one and returns 0 so the walk goes
    // on.
    auto held = [] {
        int n = 0;
        apply_to_each_sa_safely([](hip_sadb_entry*, void* count) { return ++*static_cast<int*>(count), 0; }, &n);
        return n;
    };
    // Up to ten ticks, each five tick periods apart, give the deletion time to run on the path's
    // thread.
    for (int i = 0; i < 10 && held() > 0; i++) {
        clock.advance(PKT_PATH_TICK_US * 5);
        pkt_path_tick(path, &thread);
    }
    EXPECT_EQ(0, held());
    EXPECT_EQ(nullptr, hip_sadb_lookup_spi(0x4242));
    // The deletion message queued on underlay_rx_pkts must have been used up by the ticks.
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&path->underlay_rx_pkts));
}

TEST_F(PktPath, FlushTransmitsAndDrainGivesEverythingBack)
{
    pkt_path* path = make(1);
    ASSERT_NE(nullptr, path);
    pktbuf_ring_push(&path->overlay_tx_pkts, thread.alloc({1, 2, 3}));
    pktbuf_ring_push(&path->underlay_tx_pkts, thread.alloc({4, 5}));
    fillRing(&path->free_pkts, 20);
    // Flush returns 0 here, sends each tx ring to its side and leaves free_pkts untouched at 20.
    EXPECT_EQ(0, pkt_path_flush(path, &thread));
    EXPECT_EQ((std::vector<std::vector<uint8_t>> {{1, 2, 3}}), thread.overlay_sent);
    EXPECT_EQ((std::vector<std::vector<uint8_t>> {{4, 5}}), thread.underlay_sent);
    EXPECT_EQ(20u, PKTBUF_RING_LEN(&path->free_pkts));

    // Drain returns 1 here and hands every buffer in free_pkts back to the thread.
    EXPECT_EQ(1, pkt_path_drain(path, &thread));
    EXPECT_EQ(0u, PKTBUF_RING_LEN(&path->free_pkts));
}

TEST_F(PktPath, DumpListsReaderDomainAndRingsWithoutAddresses)
{
    pkt_path* path = make(0, true);
    ASSERT_NE(nullptr, path);
    fillRing(&path->free_pkts, 3);
    // The reader line appears because the path was given a queue; each ring shows its fill over a
    // capacity of 64, and the MAC ends in the LSI's last three bytes.
    EXPECT_EQ((std::vector<std::string> {"Packet path", "  hipd thread reader enabled", "  L3 domain:", "MAC Address:",
                                         "    4a:06:6a:01:02:03", "", "IP Addresses:", "    10.1.2.3/8", "",
                                         "Routes:", "  End L3 domain", "  free_pkts 3/64", "  underlay_rx_pkts 0/64",
                                         "  underlay_tx_pkts 0/64", "  overlay_rx_pkts 0/64", "  overlay_tx_pkts 0/64",
                                         "  flood_pkts 0/64", "End Packet path"}),
              dumpLines(path));
}

TEST_F(PktPath, OverlayRxTakesOnlyLocalFrames)
{
    pkt_path* path = make(1);
    ASSERT_NE(nullptr, path);
    pkt_buf* frame = thread.alloc({1});
    frame->in_port_group_id = -1;
    // A negative port group trips an assertion; EXPECT_DEATH runs it in a child process, so the
    // frame is still usable for the next call.
    EXPECT_DEATH(pkt_path_push_overlay_rx(path, frame), "pkt->in_port_group_id >= 0");
    frame->in_port_group_id = 0;
    EXPECT_TRUE(pkt_path_push_overlay_rx(path, frame));
}

} // namespace
