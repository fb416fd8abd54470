// The SADB's mirror files ("sadb.state", "relay.state", "bandwidth") and the
// per-second bandwidth rings.

#include "datapath/sadb_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StatusVars.h"
#include "datapath/sadb.h"
#include "hip/bw_history.h"
#include "support/FakeClock.h"
#include "support/NkLogRecorder.h"
#include "support/ProgramPaths.h"
#include "support/SadbTestEntry.h"
#include "common/LogRateLimiter.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using testsupport::SadbTestEntry;

using testsupport::kSecond;

// What the relay listing reported.
std::vector<std::string> relayReply;

// Appends one line "src dst packets bytes" for each relay reported. The listing takes a plain
// function, so its results go to this file-level vector, which every reader clears first.
void recordRelay(const char* src, const char* dst, uint64_t packets, uint64_t bytes)
{
    relayReply.push_back(std::string(src) + " " + dst + " " + std::to_string(packets) + " " + std::to_string(bytes));
}

// The state directory: the paths are resolved once per process, so every
// test file of the program uses the same.
const testsupport::TempDir& stateDir()
{
    return testsupport::programPaths();
}

bool exists(const std::string& path)
{
    // Uses lstat, so a symbolic link counts as present even when its target does not exist.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

class SadbState : public ::testing::Test {
protected:
    void SetUp() override
    {
        hip_sadb_init();
        sadb_state_flush(); // what earlier tests left pending
        // The files are removed after the flush because the flush may write them. Each test then
        // sees only what it writes itself.
        for (const char* name : {"sadb.state", "relay.state", "bandwidth", "elsewhere"})
            unlink(stateDir().file(name).c_str());
    }
    void TearDown() override { hip_sadb_deinit(); }

    std::string file(const char* name) { return testsupport::readFile(stateDir().file(name)); }
    // Reads the "sadb.tunnels" status value as text.
    static std::string tunnels()
    {
        std::string value;
        globalstate_get(value, "sadb.tunnels");
        return value;
    }

    testsupport::NkLogRecorder log;
    // The clock starts at 5000 s. The last_used and exp_time values below are reckoned from this
    // base.
    testsupport::FakeClock clock {5000 * kSecond};
};

TEST_F(SadbState, EmptySadbGivesEmptyFilesAndNoTunnels)
{
    print_sadb(1);
    EXPECT_TRUE(exists(stateDir().file("sadb.state")));
    EXPECT_EQ(file("sadb.state"), "");
    EXPECT_TRUE(exists(stateDir().file("relay.state")));
    EXPECT_EQ(file("relay.state"), "");
    EXPECT_EQ(tunnels(), "0");
}

TEST_F(SadbState, RecordOfAnEntryHasEveryFieldInOrder)
{
    SadbTestEntry e(0x1a2b, 7);
    ASSERT_EQ(e.add(), 0);
    hip_sadb_entry* entry = hip_sadb_lookup_spi(0x1a2b);
    // Three packets of 4200 bytes in all, the last at 5002 s, which the record shows as last_used.
    hip_sadb_inc_bytes(entry, 3, 4200, 5002 * kSecond);
    print_sadb(0);
    // The expiry time carries a random jitter of -128..127 seconds.
    std::string record = file("sadb.state");
    size_t at = record.find("sa.0.exp_time=");
    ASSERT_NE(at, std::string::npos);
    size_t end = record.find('\n', at);
    // 14 is the length of "sa.0.exp_time=", so the substring is the value up to the end of the
    // line.
    long expires = std::stol(record.substr(at + 14, end - at - 14));
    EXPECT_TRUE(expires >= 5600 - 128 && expires <= 5600 + 127) << expires;
    // Putting E in place of the jittered value lets the whole record be compared exactly.
    record.replace(at + 14, end - at - 14, "E");
    EXPECT_EQ(record, "sa.0.spi=0x1a2b\n"
                      "sa.0.dir=out\n"
                      "sa.0.mode=udp_tunnel\n"
                      "sa.0.lsi=1.0.0.7\n"
                      "sa.0.src_hit=2001:10::ffff\n"
                      "sa.0.dst_hit=2001:10::7\n"
                      "sa.0.delete_flag=0\n"
                      "sa.0.src_addr=10.0.0.1\n"
                      "sa.0.src_port=40000\n"
                      "sa.0.dst_addr=10.0.0.2\n"
                      "sa.0.dst_port=10500\n"
                      "sa.0.ul_if_index=0\n"
                      "sa.0.bytes=4200\n"
                      "sa.0.packets=3\n"
                      "sa.0.packets_lost=0\n"
                      "sa.0.packets_dropped=0\n"
                      "sa.0.last_used=5002\n"
                      "sa.0.exp_time=E\n"
                      "sa.0.a_type=5\n"
                      "sa.0.a_keylen=32\n"
                      "sa.0.e_type=12\n"
                      "sa.0.e_keylen=16\n"
                      "sa.0.uauth_allowed=1\n"
                      "\n");
    // Flag 0 writes sadb.state only.
    EXPECT_FALSE(exists(stateDir().file("relay.state")));
    // One non-relay entry gives one tunnel.
    EXPECT_EQ(tunnels(), "1");
}

TEST_F(SadbState, RelayFileHoldsOnlyRelayRecordsUnderTheirWalkNumbers)
{
    // SPIs 1..6 lie in buckets 1..6: walk positions 0..5.
    for (uint32_t spi = 1; spi <= 6; ++spi) {
        // SPIs 3 and 6 become incoming relay entries. SPI 5 gets mode 4, which sadb.state prints
        // as unknown.
        bool relay = spi == 3 || spi == 6;
        SadbTestEntry e(spi, static_cast<int>(spi), relay ? SADB_ENTRY_DIR_IN : SADB_ENTRY_DIR_OUT);
        if (relay)
            e.mode = SADB_MODE_RELAY;
        if (spi == 5)
            e.mode = 4;
        ASSERT_EQ(e.add(), 0) << spi;
    }
    print_sadb(1);
    std::string relay = file("relay.state");
    // Each relay record carries the order its entry was added in; the lines
    // a reader of the version before knows are as they were.
    EXPECT_EQ(relay.find("sa.2.spi=0x3\nsa.2.dir=in\nsa.2.add_order=1\nsa.2.lsi=1.0.255.255\n"
                         "sa.2.src_hit=2001:10::ffff\nsa.2.dst_hit=2001:10::3\nsa.2.src_addr=10.0.0.1\n"
                         "sa.2.src_port=40000\nsa.2.dst_addr=10.0.0.2\nsa.2.dst_port=10500\n\n"
                         "sa.5.spi=0x6\nsa.5.dir=in\nsa.5.add_order=2\n"),
              0u)
        << relay;
    // Neither the records of non-relay entries nor any mode line appears in relay.state.
    for (const char* absent : {"sa.0.", "sa.1.", "sa.3.", "sa.4.", "mode="})
        EXPECT_EQ(relay.find(absent), std::string::npos) << absent;
    EXPECT_NE(file("sadb.state").find("sa.4.mode=unknown\n"), std::string::npos);
    // Six entries less the two relay ones make 4 tunnels.
    EXPECT_EQ(tunnels(), "4");

    unlink(stateDir().file("relay.state").c_str());
    print_sadb(2);
    EXPECT_FALSE(exists(stateDir().file("relay.state"))) << "only flag 1 writes it";

    relayReply.clear();
    sadb_list_relays(recordRelay);
    // Each relay is reported with its source HIT, its destination HIT and its counts, here 0
    // packets and 0 bytes.
    EXPECT_EQ(relayReply, (std::vector<std::string> {"2001:10::ffff 2001:10::3 0 0", "2001:10::ffff 2001:10::6 0 0"}));
}

// A restarted relay tells a client's newest SPI by the add order: an entry
// renewed (its client moved) keeps its number, a later one gets a higher.
TEST_F(SadbState, RelayEntriesKeepTheOrderTheyWereAddedIn)
{
    SadbTestEntry older(0x20, 1, SADB_ENTRY_DIR_IN);
    older.mode = SADB_MODE_RELAY;
    ASSERT_EQ(older.add(), 0);
    SadbTestEntry newer(0x10, 1, SADB_ENTRY_DIR_IN);
    newer.mode = SADB_MODE_RELAY;
    ASSERT_EQ(newer.add(), 0);
    older.dst = SadbTestEntry::v4(0x0a000009, 10500);
    // A second add of the older SPI with a new destination returns -2, a refresh rather than a new
    // entry. So its add_order stays 1 while its record shows the new address 10.0.0.9.
    ASSERT_EQ(older.add(), -2);
    print_sadb(1);
    const std::string relay = file("relay.state");
    // 0x10 comes first in the walk although it was added second, so walk number and add order
    // differ.
    EXPECT_NE(relay.find("sa.0.spi=0x10\nsa.0.dir=in\nsa.0.add_order=2\n"), std::string::npos) << relay;
    EXPECT_NE(relay.find("sa.1.spi=0x20\nsa.1.dir=in\nsa.1.add_order=1\n"), std::string::npos) << relay;
    EXPECT_NE(relay.find("sa.1.dst_addr=10.0.0.9\n"), std::string::npos) << relay;
}

TEST_F(SadbState, ChangesReachTheFileAtTheNextTimerRun)
{
    // A flush with no change since the last one writes nothing.
    sadb_state_flush();
    EXPECT_FALSE(exists(stateDir().file("sadb.state"))) << "nothing changed";
    SadbTestEntry relay(0x10, 1, SADB_ENTRY_DIR_IN);
    relay.mode = SADB_MODE_RELAY;
    ASSERT_EQ(relay.add(), 0);
    // An add only marks the state as changed. The file appears at the next flush.
    EXPECT_FALSE(exists(stateDir().file("sadb.state")));
    sadb_state_flush();
    EXPECT_NE(file("sadb.state").find("sa.0.spi=0x10\n"), std::string::npos);
    EXPECT_NE(file("relay.state").find("sa.0.spi=0x10\n"), std::string::npos);
}

TEST_F(SadbState, LinkedTargetIsNotWrittenThrough)
{
    std::string elsewhere = stateDir().write("elsewhere", "keep\n");
    // sadb.state is made a link to another file, and a write must leave that file alone.
    ASSERT_EQ(symlink(elsewhere.c_str(), stateDir().file("sadb.state").c_str()), 0);
    print_sadb(0);
    EXPECT_EQ(testsupport::readFile(elsewhere), "keep\n");
    // The INFO line carries the text of ELOOP.
    EXPECT_TRUE(log.has("INFO print_sadb: error Too many levels of symbolic links"))
        << testing::PrintToString(log.lines());
}

// "sadb.state" that cannot be replaced: one WARNING with the file and the
// error however often it is tried, one INFO once it is written again.
TEST_F(SadbState, UnwritableFileWarnsOnceAndTellsWhenItWorksAgain)
{
    print_sadb(0); // what earlier tests left failing works again
    clock.advance(LogRateLimiter::kIntervalMicros); // and their warnings are past
    testsupport::LogCapture cap;
    const std::string path = stateDir().file("sadb.state");
    unlink(path.c_str());
    // A directory at the file's path makes every write fail.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    for (int i = 0; i < 3; ++i)
        print_sadb(0);
    // Three failed writes give a single WARNING.
    EXPECT_EQ(cap.count("WARNING", "state file cannot be written"), 1);
    EXPECT_TRUE(log.has("INFO print_sadb: error Is a directory"));
    ASSERT_EQ(rmdir(path.c_str()), 0);
    for (int i = 0; i < 2; ++i)
        print_sadb(0);
    // Two successful writes after the rmdir give a single INFO.
    EXPECT_EQ(cap.count("INFO", "state file written again"), 1);
    EXPECT_TRUE(exists(path));
}

// A ring as the association table holds one.
struct Ring {
    // BW_RING_WORDS zeroed words, handed to the SADB as the entry's ring.
    std::vector<uint64_t> words = std::vector<uint64_t>(BW_RING_WORDS, 0);
    uint64_t* data() { return words.data(); }
    // Second s is kept in word s % BW_RING_SECONDS + 1, so the words are reused once every
    // BW_RING_SECONDS seconds.
    uint64_t second(int64_t s) const { return words[s % BW_RING_SECONDS + 1]; }
};

TEST(BwHistory, CountedPacketsReachTheEntrysRing)
{
    // This is not a fixture test, so it sets up and tears down the SADB itself.
    hip_sadb_init();
    Ring ring;
    SadbTestEntry e(0x77, 1);
    // The entry is added through hip_sadb_add directly so that ring.data() can be passed as its
    // ring.
    ASSERT_EQ(hip_sadb_add(e.mode, e.direction, SadbTestEntry::sa(e.src_hit), SadbTestEntry::sa(e.dst_hit),
                           SadbTestEntry::sa(e.src), SadbTestEntry::sa(e.dst), SadbTestEntry::sa(e.inner_src),
                           SadbTestEntry::sa(e.inner_dst), e.spi, e.e_key, 12, 16, e.a_key, 5, 32, e.lifetime, 1, 0, 1,
                           ring.data(), nullptr, "test"),
              0);
    hip_sadb_inc_bytes(hip_sadb_lookup_spi(0x77), 2, 3000, 777 * kSecond);
    // The 3000 bytes counted at 777 s land in word 777 % BW_RING_SECONDS + 1.
    EXPECT_EQ(ring.second(777), 3000u);
    hip_sadb_deinit();
}

} // namespace
