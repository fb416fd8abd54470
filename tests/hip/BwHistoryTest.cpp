// The per-second bandwidth rings and the "bandwidth" file.

#include "hip/bw_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_sadb_reports.h"
#include "support/FakeClock.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"
#include "support/TempDir.h"

namespace {

// The plug-in hands out handle 0, with which the file never adds a line.
hipcfg_ops pluginRefusingStatistics()
{
    // Value-initialised, so every hook but the one set below is left empty.
    hipcfg_ops ops {};
    // Fails the test if it is ever reached, so a passing dump proves no statistics line was asked
    // for.
    ops.bandwidthStatsAdd = [](int, const hip_hit&, const hip_hit&, int, int, const uint64_t*, const uint64_t*) {
        ADD_FAILURE() << "the plug-in's handle is 0";
        return 0;
    };
    return ops;
}

using testsupport::kSecond;

// The state directory. The paths are resolved once per process, perhaps
// already by a test of another file: forgotten, so this one counts.
const testsupport::TempDir& stateDir()
{
    // Static, so the directory and the environment change last for the whole process and run once
    // however often this is called.
    static testsupport::TempDir dir;
    static bool set = [] {
        // The trailing slash is added here; forgetting the cached paths makes the next lookup read
        // this variable again.
        setenv("QVR_STATE_DIR", (dir.path() + "/").c_str(), 1);
        DeviceUtils::forgetPaths();
        return true;
    }();
    (void)set;
    return dir;
}

// A ring as the association table holds one.
struct Ring {
    // Word 0 holds the time of the latest update (checked in SilentSecondsKeepTheCumulativeCount);
    // the per-second slots follow it.
    std::vector<uint64_t> words = std::vector<uint64_t>(BW_RING_WORDS, 0);
    uint64_t* data() { return words.data(); }
    // Skips word 0 and wraps on BW_RING_SECONDS, so a second far back reads whatever slot it now
    // shares.
    uint64_t second(int64_t s) const { return words[s % BW_RING_SECONDS + 1]; }
};

// Slots hold running totals, not per-second bytes: 100 then 50 in second 1000 give 150, the silent
// 1001 and 1002 copy 150, and 10 more in 1003 give 160.
TEST(BwHistory, SilentSecondsKeepTheCumulativeCount)
{
    bw_history_add(nullptr, 100, kSecond); // no ring: nothing
    Ring ring;
    bw_history_add(ring.data(), 100, 1000 * kSecond);
    // Half a second later is still second 1000, so it adds to the same slot.
    bw_history_add(ring.data(), 50, 1000 * kSecond + 500'000);
    bw_history_add(ring.data(), 10, 1003 * kSecond);
    EXPECT_EQ(ring.second(1000), 150u);
    EXPECT_EQ(ring.second(1001), 150u);
    EXPECT_EQ(ring.second(1002), 150u);
    EXPECT_EQ(ring.second(1003), 160u);
    EXPECT_EQ(ring.words[0], static_cast<uint64_t>(1003 * kSecond));

    // A silence longer than the ring fills every second.
    bw_history_add(ring.data(), 1, 2000 * kSecond);
    // The gap from 1003 to 2000 is longer than the ring, so every slot read in this span must hold
    // the old total 160; only second 2000 gains the new byte.
    for (int64_t s = 1490; s < 2000; ++s)
        ASSERT_EQ(ring.second(s), 160u) << s;
    EXPECT_EQ(ring.second(2000), 161u);
}

// Total is the running count and never drops with silence; average divides it by the 300-second
// window; p95 is the per-second rate exceeded by at most 5% of the window.
TEST(BwHistory, FiguresOverTheWindow)
{
    struct Case {
        const char* name;
        int traffic_seconds; // the last ones before now, 1000 bytes each, one of them 5000
        int64_t silence; // seconds between the last update and now
        uint64_t total, average, p95;
    } cases[] = {
        {"fresh, 10 busy seconds", 10, 0, 14000, 14000 / 300, 0},
        {"fresh, 20 busy seconds", 20, 0, 24000, 24000 / 300, 1000},
        {"silent for the whole window", 20, 300, 24000, 0, 0},
        {"silent for longer", 20, 1000, 24000, 0, 0},
    };
    for (const Case& c : cases) {
        Ring ring;
        int64_t start = 10'000;
        for (int i = 0; i < c.traffic_seconds; ++i)
            bw_history_add(ring.data(), i == 0 ? 5000 : 1000, (start + i) * kSecond);
        // Now is the last busy second plus the silence, so a silence of 300 puts every busy second
        // outside the window.
        int64_t now = (start + c.traffic_seconds - 1 + c.silence) * kSecond;
        bw_stats stats = bw_history_stats(ring.data(), now, 300);
        EXPECT_EQ(stats.total, c.total) << c.name;
        EXPECT_EQ(stats.average, c.average) << c.name;
        EXPECT_EQ(stats.p95, c.p95) << c.name;
    }
}

class BandwidthFile : public ::testing::Test {
protected:
    // Installed for each test, so any statistics call made while dumping fails it.
    testsupport::InstalledHipcfg installed {pluginRefusingStatistics()};

    // Removes any file left by an earlier test; the result is ignored, since it is usually absent.
    void SetUp() override { unlink(stateDir().file("bandwidth").c_str()); }

    testsupport::NkLogRecorder log;
    testsupport::FakeClock clock {5000 * kSecond};
};

// Of three records only slot 0 is live: slot 1 has state 0 and slot 2 no peer. TIME_IN_STATE is
// 5000 − 4990 = 10 s; 600 bytes in one second give an average of 2 and p95 0.
TEST_F(BandwidthFile, HasALinePerLiveAssociation)
{
    hip_conf_defaults(&HCNF);
    ASSERT_EQ(hip_assoc_table_alloc(4, 10), 0);
    hi_node own {}, peer {};
    own.hit = hip_hit {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    peer.hit = hip_hit {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    for (int n = 0; n < 3; ++n) {
        hip_assoc_table[n].hi = &own;
        hip_assoc_table[n].peer_hi = n == 2 ? nullptr : &peer;
        hip_assoc_table[n].state = n == 1 ? 0 : ESTABLISHED;
        hip_assoc_table[n].state_time = static_cast<uint64_t>(4990 * kSecond);
    }
    num_hip_assocs = 3;
    // The first ring is the one the IN columns read, so it is slot 0's inbound ring; the outbound
    // ring stays zero.
    auto* in = reinterpret_cast<uint64_t*>(hip_bw_histories);
    bw_history_add(in, 600, 4999 * kSecond);
    dump_bandwidth_stats();
    EXPECT_EQ(testsupport::readFile(stateDir().file("bandwidth")),
              "HIP_A HIT_B STATE TIME_IN_STATE TOTAL_BYTES_IN AVG_BYTES_PER_SECOND_IN 95TH_BYTES_PER_SECOND_IN "
              "TOTAL_BYTES_OUT AVG_BYTES_PER_SECOND_OUT 95TH_BYTES_PER_SECOND_OUT\n"
              "2001:10::1 2001:10::2 ESTABLISHED 10 600 2 0 0 0 0\n");
    // The records point at own and peer on this stack, so they are cleared and the count zeroed
    // before the table is freed.
    for (int n = 0; n < 3; ++n)
        hip_assoc_table[n] = hip_assoc {};
    num_hip_assocs = 0;
    hip_assoc_table_free();
}

TEST_F(BandwidthFile, NothingWithoutTheHistoryTable)
{
    hip_conf_defaults(&HCNF);
    // A history count of 0 allocates no rings, and then no file is written, not even the header.
    ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
    dump_bandwidth_stats();
    struct stat st;
    EXPECT_NE(lstat(stateDir().file("bandwidth").c_str(), &st), 0);
    hip_assoc_table_free();
}

// A symlink at the state file's name is not followed: the call fails, the target keeps its text,
// and the ELOOP message is logged under the caller's name.
TEST_F(BandwidthFile, LinkedTargetIsNotWrittenThrough)
{
    std::string elsewhere = stateDir().write("elsewhere", "keep\n");
    ASSERT_EQ(symlink(elsewhere.c_str(), stateDir().file("bandwidth").c_str()), 0);
    EXPECT_EQ(replace_state_file("bandwidth", "new\n", 4, "dump_bandwidth_stats"), -1);
    EXPECT_EQ(testsupport::readFile(elsewhere), "keep\n");
    EXPECT_TRUE(log.has("INFO dump_bandwidth_stats: error Too many levels of symbolic links"));
    // The link itself is removed by the next SetUp.
    unlink(elsewhere.c_str());
}

} // namespace
