// An io_worker thread on a channel set of its own (sockets and a TAP queue
// named hip0) in the sandbox: the state file a SIGUSR1 asks for, and a HIP
// packet from hipd's queue going out on the underlay.

#include "datapath/io_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/FileUtils.h"
#include "common/ThreadMonitor.h"
#include "datapath/bufpool.h"
#include "datapath/bulk_queue.h"
#include "datapath/pkt_path.h"
#include "datapath/sadb.h"
#include "hip/hip_globals.h"
#include "hip/hip_signals.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"
#include "support/TempDir.h"
#include "support/TestIoChannels.h"

namespace {

constexpr uint16_t kWorkerPort = 10500;
constexpr uint16_t kWorkerPeerPort = 10700;
const std::string kStateFile = "/var/state/io_worker.0.state";

bool waitFor(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool complete(const std::string& path)
{
    return testsupport::readFile(path).find("  io_channel #2 hip0 ") != std::string::npos;
}

class IoWorkerRun : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        // A request of an earlier test is none for this worker.
        hip_sigusr1_time.store(0);
        unlink(kStateFile.c_str());
        hip_sadb_init();
        in_addr lsi {};
        inet_pton(AF_INET, "10.1.2.3", &lsi);
        pkt_path_set_lsi(lsi.s_addr);
        set_g_state(-1);
        set_g_state(0);
        init_signal_handlers(0);
        pool = bufpool_create(PKTBUF_SLOT_SIZE, 1024);
        lp = local_pool_create(pool, 512);
        hipdQueue = bulk_queue_create(64);
        monitor = threadmon_create();
        entry = threadmon_addthread(monitor, "io_worker");
        ASSERT_TRUE(pool && lp && hipdQueue && monitor && entry);
        worker = io_worker_create(0, lp, entry, hipdQueue, channels.channels, 3);
        ASSERT_NE(nullptr, worker);
        thread = std::thread(io_worker_thread, worker);
    }
    void TearDown() override
    {
        set_g_state(1);
        if (thread.joinable())
            thread.join();
        log.reset(); // the thread that logged into it has ended
        // The thread leaves the datapath's timerset in place for hipd, to the
        // end of the process; each test releases it.
        pkt_path owner {};
        owner.tset = pkt_path_timerset();
        pkt_path_release_timerset(&owner);
        while (pkt_buf* pkt = bulk_queue_read(hipdQueue))
            pktbuf_free_local(lp, pkt);
        bulk_queue_destroy(hipdQueue);
        threadmon_destroy(monitor);
        local_pool_destroy(lp);
        bufpool_destroy(pool);
        hip_sadb_deinit();
    }

    // Waits until the thread has made n more beats (one a tick, 50 ms).
    bool beats(uint32_t n)
    {
        uint32_t from = entry->beats.load();
        return waitFor([&] { return entry->beats.load() >= from + n; });
    }

    testsupport::TestIoChannels channels {kWorkerPort};
    bufpool* pool = nullptr;
    local_pool* lp = nullptr;
    bulk_queue* hipdQueue = nullptr;
    threadmon* monitor = nullptr;
    threadmon_entry* entry = nullptr;
    io_worker* worker = nullptr;
    std::thread thread;
    // A test's log recorder: the worker thread logs into it until TearDown
    // joined that thread.
    std::optional<testsupport::NkLogRecorder> log;
};

TEST_F(IoWorkerRun, SigusrWritesTheStateFileOncePerSignal)
{
    ASSERT_TRUE(beats(2));
    EXPECT_FALSE(testsupport::TestIoChannels::exists(kStateFile));
    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitFor([] { return complete(kStateFile); }));

    std::string text = testsupport::readFile(kStateFile);
    std::vector<std::string> got;
    ASSERT_TRUE(FileUtils::readLines(got, kStateFile).isOk());
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ("io_worker 0", got.front());
    for (const char* line : {"  hipd thread reader enabled", "MAC Address:", "    4a:06:6a:01:02:03"})
        EXPECT_NE(got.end(), std::find(got.begin(), got.end(), line)) << line;
    std::vector<std::string> tail(got.end() - 6, got.end());
    EXPECT_EQ((std::vector<std::string> {"  underlay_rx 0/64", "  overlay_rx 0/64", "  io_channels 3 ",
                                         "  io_channel #0 IPv4 UDP 0/64", "  io_channel #1 IPv6 UDP 0/64",
                                         "  io_channel #2 hip0 0/64"}),
              tail);
    EXPECT_EQ(0u, got[got.size() - 7].rfind("  free_pkts ", 0));
    // Indexes and counts only: no record's address.
    EXPECT_EQ(std::string::npos, text.find("0x"));
    struct stat st {};
    ASSERT_EQ(0, stat(kStateFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    // Served once: removed, it stays away until the next signal.
    ASSERT_EQ(0, unlink(kStateFile.c_str()));
    ASSERT_TRUE(beats(3));
    EXPECT_FALSE(testsupport::TestIoChannels::exists(kStateFile));
    kill(getpid(), SIGUSR1);
    EXPECT_TRUE(waitFor([] { return complete(kStateFile); }));
}

TEST_F(IoWorkerRun, LinkPlantedAtTheStatePathIsNotFollowed)
{
    log.emplace();
    const std::string target = "/var/state/elsewhere";
    std::ofstream(target) << "keep\n";
    ASSERT_EQ(0, symlink(target.c_str(), kStateFile.c_str()));
    kill(getpid(), SIGUSR1);
    const std::string warning = "WARNING io_worker_write_state: cannot write " + kStateFile + ": " + strerror(ELOOP);
    ASSERT_TRUE(waitFor([&] {
        std::vector<std::string> got = log->lines();
        return std::find(got.begin(), got.end(), warning) != got.end();
    }));
    EXPECT_EQ("keep\n", testsupport::readFile(target));
    struct stat st {};
    ASSERT_EQ(0, lstat(kStateFile.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(kStateFile.c_str());
    unlink(target.c_str());
}

TEST_F(IoWorkerRun, HipPacketFromHipdLeavesOnTheUnderlay)
{
    int peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at {};
    at.sin_family = AF_INET;
    at.sin_port = htons(kWorkerPeerPort);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at));
    timeval wait {10, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    // Four zero bytes, then a HIP header: version 1, two ORCHID HITs.
    uint8_t hip[44] {};
    hip[4] = 59;
    hip[5] = 4;
    hip[6] = 1;
    hip[7] = 0x11;
    const uint8_t orchid[4] = {0x20, 0x01, 0x00, 0x10};
    memcpy(hip + 12, orchid, 4);
    memcpy(hip + 28, orchid, 4);
    hip[27] = 1;
    hip[43] = 2;
    pkt_buf* pkt = pktbuf_alloc_local(lp);
    ASSERT_NE(nullptr, pkt);
    pkt->type = PKT_TYPE_UDP;
    pkt->len = sizeof hip;
    memcpy(pkt->data + pkt->offset, hip, sizeof hip);
    memcpy(&pkt->dst_addr, &at, sizeof at);
    ASSERT_TRUE(bulk_queue_write(hipdQueue, pkt));

    uint8_t got[64];
    sockaddr_in from {};
    socklen_t length = sizeof from;
    ASSERT_EQ(44, recvfrom(peer, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &length));
    EXPECT_EQ(0, memcmp(hip, got, sizeof hip));
    EXPECT_EQ(kWorkerPort, ntohs(from.sin_port));
    close(peer);
}

} // namespace
