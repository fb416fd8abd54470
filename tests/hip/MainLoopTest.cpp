// The hipd thread in this process: its loop reads what the datapath writes
// into the socket pair, runs the housekeeping, and stops on the run state or a
// signal. The plug-in and the datapath are the smallest stand-ins the loop
// needs.

#include "hip/hipd_main.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/Clock.h"
#include "common/StatusVars.h"
#include "hip/dh_cache.h"
#include "hip/espsp.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_hi.h"
#include "hip/hip_signals.h"
#include "support/EspspMessage.h"
#include "support/FakeDatapath.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"
#include "support/WaitFor.h"

namespace {

using Clock::monotonicMicros;

using testsupport::HipcfgDouble;
using testsupport::waitFor;

hip_hit hitOf(const char* text)
{
    hip_hit hit {};
    inet_pton(AF_INET6, text, hit.data());
    return hit;
}

// Socket-pair messages as the datapath writes them.
using Message = std::vector<uint8_t>;

Message message(uint8_t type, uint32_t value, const Message& payload = {})
{
    return testsupport::espspMessage(type, value, payload);
}

std::vector<uint8_t> acquire(const char* hit)
{
    hip_hit h = hitOf(hit);
    // Type 1 with value 16: the value is the HIT length the loop checks, and the payload carries
    // the 16 HIT bytes; the cases below vary each of these.
    return message(1, 16, std::vector<uint8_t>(h.begin(), h.end()));
}

// IPv4 + UDP + marker + a bare HIP header, as a type-3 message carries it.
std::vector<uint8_t> hipOverIpv4(uint8_t type, const hip_hit& sender, const hip_hit& receiver, uint16_t checksum = 0)
{
    // 20 bytes of IPv4 header, 8 of UDP, a 4-byte marker left zero, then the HIP header at offset
    // 32.
    std::vector<uint8_t> ip(20 + 8 + 4 + HIP_HDR_LEN, 0);
    // Version 4 with a header length of 5 words, the 20 bytes before the UDP header.
    ip[0] = 0x45;
    ip[9] = IPPROTO_UDP;
    const uint8_t src[] = {192, 0, 2, 1};
    const uint8_t dst[] = {192, 0, 2, 2};
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    uint16_t port = htons(10500);
    std::memcpy(&ip[20], &port, 2);
    std::memcpy(&ip[22], &port, 2);
    hiphdr hdr {};
    hdr.nxt_hdr = HIP_NXT_HDR_NONE;
    hdr.hdr_len = hip_hdr_len_for(HIP_HDR_LEN);
    hdr.packet_type = type;
    hdr.version_res = HIP_VERSION_RES;
    // A nonzero checksum lets a test provoke a header error; packets with the default 0 reach
    // their handler.
    hdr.checksum = htons(checksum);
    hdr.hit_sndr = sender;
    hdr.hit_rcvr = receiver;
    std::memcpy(&ip[32], &hdr, sizeof hdr);
    // The message payload starts with a 4-byte incoming interface index, here 0, ahead of the IP
    // packet.
    std::vector<uint8_t> payload = {0, 0, 0, 0}; // in_ifindex
    payload.insert(payload.end(), ip.begin(), ip.end());
    // The value counts the IP packet only, not the interface index in front of it.
    return message(3, static_cast<uint32_t>(ip.size()), payload);
}

class MainLoop : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        // Each test starts from the default configuration, DH group 2, and no pending signal bits.
        hip_conf_defaults(&HCNF);
        HCNF.dh_group = 2;
        hip_signal_bits = 0;
        // The state first goes to -1, as TearDown leaves it, then to 0, the value the loop runs
        // under until stop() sets 1.
        set_g_state(-1);
        set_g_state(0);
        // The socket pair has to exist before hipd_main starts, since write() sends into espsp[0].
        ASSERT_EQ(create_hipd_socketpair(), 0);
        // Clears assoc. status variables an earlier test may have published, so the assoc.count
        // check sees only this run's.
        globalstate_erase_prefix("assoc.");
    }
    void TearDown() override
    {
        // Stops the loop first, so it has ended before its socket pair closes and the state
        // returns to -1.
        stop();
        close_hipd_socketpair();
        set_g_state(-1);
    }

    void start()
    {
        // hipd_main runs on its own thread with the fake datapath's output. Waiting for the
        // Listening line means tests act only once the loop has reached its wait.
        thread_ = std::thread([this] { hipd_main(datapath_.output()); });
        ASSERT_TRUE(logged("INFO Listening for HIP control packets...")) << dump();
    }
    void stop()
    {
        // Returns at once when no thread runs, so a test may call stop() before TearDown calls it
        // again.
        if (!thread_.joinable())
            return;
        // Setting the run state to 1 is what makes the loop leave; join then waits until it has
        // ended.
        set_g_state(1);
        thread_.join();
    }
    void write(const std::vector<uint8_t>& bytes)
    {
        // Each message goes out in one send on the datapath's end of the pair; a short send fails
        // the test.
        ASSERT_EQ(send(espsp[0], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    bool logged(const std::string& line)
    {
        // Polls until the line appears or waitFor gives up, since the loop logs on its own thread.
        return waitFor([&] {
            auto lines = log_.lines();
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    bool ever(const std::string& line) const
    {
        // One look without waiting, for lines that must already be there, as after a join.
        auto lines = log_.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string dump() const
    {
        std::string all;
        for (const std::string& line : log_.lines())
            all += line + "\n";
        return all;
    }

    testsupport::FakeDatapath datapath_;
    testsupport::NkLogRecorder log_;
    std::thread thread_;
};

struct PairCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* line; // as logged
};

TEST_F(MainLoop, SocketPairMessagesAreCheckedBeforeUse)
{
    const hip_hit peer = hitOf("2001:10::7");
    // Each case is one malformed message and the warning the loop logs for it. The next case's
    // warning also shows the loop kept running.
    const PairCase cases[] = {
        {"HIT outside the ORCHID prefix", acquire("2001:20::1"), "WARNING received ESP_ACQUIRE_LSI with invalid hit"},
        {"HIT length other than 16", message(1, 12, std::vector<uint8_t>(16, 0x20)),
         "WARNING mismatched HIT length received from ESP thread"},
        {"acquire without its HIT", message(1, 16), "WARNING mismatched HIT length received from ESP thread"},
        {"unknown type 9", message(9, 0), "WARNING unknown data received from the ESP thread: 9"},
        {"unknown type 0", message(0, 0), "WARNING unknown data received from the ESP thread: 0"},
        {"HIP packet shorter than its value", message(3, 100, std::vector<uint8_t>(50, 0)),
         "WARNING mismatched length received from ESP thread"},
        {"HIP packet longer than its value", message(4, 10, std::vector<uint8_t>(50, 0)),
         "WARNING mismatched length received from ESP thread"},
        {"update SPI address of another length", message(5, 100, std::vector<uint8_t>(136, 0)),
         "WARNING mismatched update SPI addr length received from ESP thread"},
        {"HIP header with a checksum and no association", hipOverIpv4(HIP_I1, peer, peer, 0x1234),
         "WARNING Header error but not enough state for NOTIFY --dropping packet."},
    };
    start();
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.bytes);
        EXPECT_TRUE(logged(c.line)) << dump();
    }
    // A valid request reaches the base exchange, which warns of nothing.
    write(acquire("2001:10::1"));
    // The type-9 message is a marker: the loop takes messages in order, so its second warning
    // means the valid acquire before it has been handled.
    write(message(9, 0));
    EXPECT_TRUE(waitFor([&] {
        auto lines = log_.lines();
        return std::count(lines.begin(), lines.end(), "WARNING unknown data received from the ESP thread: 9") == 2;
    }));
    auto lines = log_.lines();
    // Only the bad-HIT case warned of an invalid HIT, so 2001:10::1 passed the prefix check.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARNING received ESP_ACQUIRE_LSI with invalid hit"), 1);
}

TEST_F(MainLoop, HipPacketsReachTheHandlerOfTheirType)
{
    hi_node* own = new_hi_node();
    own->hit = hitOf("2001:10::1");
    const hip_hit peer = hitOf("2001:10::2");
    start();
    // Identities change on the hipd thread only; the loop reads this one only
    // when the packets below arrive.
    my_hi_head = own;
    write(hipOverIpv4(HIP_I1, peer, own->hit));
    EXPECT_TRUE(logged("INFO Rx HIP_I1 packet from 192.0.2.1:10500 length 40")) << dump();
    // The I1 handler is not part of this build: the packet counts as dropped.
    EXPECT_TRUE(logged("WARNING Error with HIP_I1 packet from 192.0.2.1")) << dump();
    // An R2 with no association for the pair is dropped with a notice logged as two lines.
    write(hipOverIpv4(HIP_R2, peer, own->hit));
    EXPECT_TRUE(logged("INFO Dropping packet type HIP_R2 -- no state was")) << dump();
    EXPECT_TRUE(logged("INFO found, need to receive an I1 first."));
    write(hipOverIpv4(NOTIFY, peer, own->hit));
    // A marker after the NOTIFY: once its warning is logged, the NOTIFY has been handled and the
    // log can be searched for it.
    write(message(9, 0));
    ASSERT_TRUE(logged("WARNING unknown data received from the ESP thread: 9"));
    for (const std::string& line : log_.lines())
        EXPECT_EQ(line.find("Rx NOTIFY"), std::string::npos) << "a NOTIFY is not announced";
    // The loop is stopped before the identity it may read is unlinked and freed.
    stop();
    my_hi_head = nullptr;
    free_hi_node(own);
}

TEST_F(MainLoop, StopLogsInOrderAndFreesTheCaches)
{
    start();
    // The DH cache exists while the loop runs, and stopping must free it.
    EXPECT_NE(dh_cache, nullptr);
    stop();
    auto lines = log_.lines();
    auto waiting = std::find(lines.begin(), lines.end(), "INFO hipd_main waiting for g_state");
    auto shutdown = std::find(lines.begin(), lines.end(), "NOTICE hipd_main thread shutdown.");
    ASSERT_NE(waiting, lines.end()) << dump();
    ASSERT_NE(shutdown, lines.end()) << dump();
    // Iterators into one snapshot of the log compare by position, so the waiting line must come
    // before the shutdown line.
    EXPECT_LT(waiting, shutdown);
    EXPECT_EQ(dh_cache, nullptr);
}

TEST_F(MainLoop, SigtermWhileTheLoopWaitsReachesTheRunStateWithinASecond)
{
    start();
    // Delivered to the hipd thread itself, so it interrupts the select.
    pthread_kill(thread_.native_handle(), SIGTERM);
    // Once pthread_kill returns the signal is pending; the time runs from
    // there to the state change's own line, however late the wait saw it.
    const auto sent = std::chrono::steady_clock::now();
    // The signal ends the select at once, and the select wakes every 50 ms
    // anyway: a second is what a stopping daemon may take to notice.
    constexpr auto kSignalSeen = std::chrono::seconds(1);
    // Any change from 0 ends the wait; the value must then be 1, the same state stop() sets.
    ASSERT_TRUE(waitFor([] { return get_g_state() != 0; }));
    EXPECT_EQ(get_g_state(), 1);
    const auto stateSet = log_.firstAt("INFO g_state is set to 1");
    ASSERT_TRUE(stateSet.has_value()) << dump();
    EXPECT_LE(*stateSet - sent, testsupport::productBound(kSignalSeen));
    // The state is already 1, so joining is enough to let the thread end; TearDown's stop() then
    // finds nothing to join.
    thread_.join();
    // ever, not logged: the thread has ended, so all of its lines are already in.
    EXPECT_TRUE(ever("INFO hipd_main waiting for g_state")) << dump();
}

TEST_F(MainLoop, OtherSignalsLeaveTheLoopRunning)
{
    start();
    // SIGUSR1 instead of SIGTERM: the marker's warning afterwards shows the loop still reads
    // messages, and the state stays 0.
    pthread_kill(thread_.native_handle(), SIGUSR1);
    write(message(9, 0));
    EXPECT_TRUE(logged("WARNING unknown data received from the ESP thread: 9")) << dump();
    EXPECT_EQ(get_g_state(), 0);
}

TEST_F(MainLoop, StartSetsKeepaliveIntervalsAndPublishesTheTable)
{
    // Both keepalive intervals are zero and autoconnect is 30, so starting the loop gives both the
    // autoconnect value.
    HCNF.keep_alive_interval = 0;
    HCNF.peer_autoconnect_interval = 30;
    HCNF.relay_keep_alive_interval = 0;
    start();
    std::string count;
    // The association count is published as a status variable once the loop runs; with no
    // associations it reads 0.
    EXPECT_TRUE(waitFor([&] { return globalstate_get(count, "assoc.count"); }));
    EXPECT_EQ(count, "0");
    // The settings belong to the hipd thread while it runs: read once it ended.
    stop();
    EXPECT_EQ(HCNF.keep_alive_interval, 30);
    EXPECT_EQ(HCNF.relay_keep_alive_interval, 30);
}

struct IntervalCase {
    int keepalive, autoconnect, relay;
    int keepaliveAfter, relayAfter;
};

TEST(MainLoopIntervals, ZeroKeepalivesTakeTheAutoconnectInterval)
{
    // Each row holds the three inputs, then the keepalive and relay intervals afterwards. A zero
    // keepalive takes the autoconnect interval, and a zero relay interval then takes the keepalive
    // result, so {10, 30, 0} gives 10 and 10, not 30.
    const IntervalCase cases[] = {
        {0, 30, 0, 30, 30}, {0, 0, 0, 0, 0}, {10, 30, 0, 10, 10},
        {0, 30, 5, 30, 5},  {0, 0, 7, 0, 7}, {15, 0, 0, 15, 15},
    };
    for (const IntervalCase& c : cases) {
        hip_conf conf;
        conf.keep_alive_interval = c.keepalive;
        conf.peer_autoconnect_interval = c.autoconnect;
        conf.relay_keep_alive_interval = c.relay;
        hip_apply_interval_defaults(&conf);
        EXPECT_EQ(conf.keep_alive_interval, c.keepaliveAfter) << c.keepalive << "/" << c.autoconnect;
        EXPECT_EQ(conf.relay_keep_alive_interval, c.relayAfter) << c.keepalive << "/" << c.autoconnect;
    }
}

// Every interval the server may set, up to the largest int, with either end
// of the jitter: the time is exact (and, in the sanitizer build, computed
// without overflow).
TEST(MainLoopIntervals, NextRunIsTheIntervalPlusTheJitterAfterNowForEveryInterval)
{
    // 3600 s in microseconds.
    const int64_t now = 3'600'000'000;
    const struct {
        int interval;
        int jitter;
        int64_t expected;
    } cases[] = {
        {30, -5, now + 25'000'000},
        {1073741823, 0, now + 1'073'741'823'000'000},
        {2147483643, -5, now + 2'147'483'638'000'000},
        {2147483643, 5, now + 2'147'483'648'000'000},
        {2147483647, -5, now + 2'147'483'642'000'000},
        {2147483647, 5, now + 2'147'483'652'000'000},
    };
    // Interval and jitter are seconds and the result is microseconds: 30 - 5 = 25 s gives now +
    // 25,000,000. 2147483647 + 5 = 2147483652 s already exceeds the largest int, so the sum cannot
    // be taken in int.
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, hip_next_time(now, c.interval, c.jitter)) << c.interval << " " << c.jitter;
}

TEST(MainLoopStatus, OneVariablePerRecordAndStaleOnesGo)
{
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    hi_node* peer = new_hi_node();
    inet_pton(AF_INET, "1.2.3.4", &peer->lsi);
    hip_assoc_table[0].peer_hi = peer;
    num_hip_assocs = 3;
    // One variable per record, assoc.N, holds the peer's LSI as text, or (none) for a record
    // without a peer.
    hip_update_status_vars();
    std::string value;
    EXPECT_TRUE(globalstate_get(value, "assoc.count"));
    EXPECT_EQ(value, "3");
    EXPECT_TRUE(globalstate_get(value, "assoc.0"));
    EXPECT_EQ(value, "1.2.3.4");
    EXPECT_TRUE(globalstate_get(value, "assoc.2"));
    EXPECT_EQ(value, "(none)");

    hip_assoc_table[0].peer_hi = nullptr;
    num_hip_assocs = 1;
    // With the count down to 1, the variables for records 1 and 2 are removed rather than left
    // stale.
    hip_update_status_vars();
    EXPECT_TRUE(globalstate_get(value, "assoc.count"));
    EXPECT_EQ(value, "1");
    EXPECT_TRUE(globalstate_get(value, "assoc.0"));
    EXPECT_EQ(value, "(none)");
    EXPECT_FALSE(globalstate_get(value, "assoc.1"));
    EXPECT_FALSE(globalstate_get(value, "assoc.2"));
    num_hip_assocs = 0;
    free_hi_node(peer);
    hip_assoc_table_free();
}

TEST(MainLoopHeartbeat, BeatsEveryIntervalAndWhenTheClockWentBack)
{
    HipcfgDouble hipcfg;
    const int64_t second = 1000000;
    // With a 10 s heartbeat interval, a last beat 5 s ago is too recent and one 11 s ago is due. A
    // last beat in the future means the monotonic clock went back, which also triggers a beat.
    HCNF.nodrik_heartbeat_time = 10;
    struct Case {
        const char* name;
        int64_t lastOffset; // last beat relative to now
        bool beats;
    } cases[] = {
        {"5 s ago", -5 * second, false},
        {"11 s ago", -11 * second, true},
        {"in the future", 60 * second, true},
    };
    for (const Case& c : cases) {
        int before = HipcfgDouble::heartbeats();
        int64_t now = 0;
        int64_t last = monotonicMicros() + c.lastOffset;
        int64_t old = last;
        // hip_heartbeat stores the current time in now and, when it beats, also in last.
        hip_heartbeat(&now, &last, 0);
        EXPECT_GT(now, 0) << c.name;
        EXPECT_EQ(HipcfgDouble::heartbeats() - before, c.beats ? 1 : 0) << c.name;
        EXPECT_EQ(last, c.beats ? now : old) << c.name;
    }
    EXPECT_EQ(HipcfgDouble::heartbeatId(), 0);
    // A heartbeat time of 0 turns the watchdog off, so even a last beat at time 0 gives no beat.
    HCNF.nodrik_heartbeat_time = 0;
    int before = HipcfgDouble::heartbeats();
    int64_t now = 0;
    int64_t last = 0;
    hip_heartbeat(&now, &last, 0);
    EXPECT_EQ(HipcfgDouble::heartbeats(), before) << "no beats when the watchdog is off";
}

} // namespace
