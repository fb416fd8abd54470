// The verdict cache: keys of frames, recency, capacity, dump, the
// generation that keeps verdicts of a cleared model out, and the threads'
// own copies of verdicts that answer hits without the cache's lock.
#include "policy/PolicyCache.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogInput.h"
#include "device/DeviceUtils.h"
#include "support/EthernetFrames.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using testsupport::EthernetFrames;

// The cache finds nodrik.conf and writes its dump through the device layer.
testsupport::TempDir& dirs()
{
    return testsupport::programPaths();
}

// Parses a frame into a key for the given port group, 2 unless stated. A parse failure is reported
// as a test failure here, and a default key is still returned, so callers need not check.
PolicyCacheKey keyOf(const std::vector<uint8_t>& frame, int32_t portGroup = 2)
{
    PolicyCacheKey key;
    EXPECT_TRUE(PolicyCacheKey::fromFrame(portGroup, frame.data(), frame.size(), key));
    return key;
}

PolicyCacheKey flow(int n, int32_t portGroup = 2)
{
    return keyOf(EthernetFrames::ipv4("10.1.0." + std::to_string(n), "10.2.0.9"), portGroup);
}

// Lookup returns -1 on a miss and 0 or more on a hit. A hit here also counts as use and refreshes
// the entry's recency, which the LRU test relies on.
bool present(PolicyCache& cache, const PolicyCacheKey& key)
{
    PolicyDecision decision;
    return cache.lookup(key, decision) >= 0;
}

// Returns the address in network byte order, as inet_pton writes it. The LSI values are stored and
// compared in this form, and the dump prints it back as 1.2.3.4.
uint32_t ipv4(const char* text)
{
    in_addr address {};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

// With room for two, looking up flow(1) makes it the most recent. Adding flow(3) then evicts
// flow(2), the least recently used, and the size stays at the limit.
TEST(PolicyCache, TheLeastRecentlyUsedEntryMakesRoom)
{
    PolicyCache cache;
    cache.setMaxEntries(2);
    cache.addAction(flow(1), POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
    cache.addAction(flow(2), POLICY_CHECK_RESULT_DROP);
    PolicyDecision decision;
    // A hit on a transmitting action returns 1; a DROP hit returns 0, as a later test shows.
    EXPECT_EQ(cache.lookup(flow(1), decision), 1);
    // The braced fields are action, fromCache and value; an action that carries no value has 0.
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_FLOOD_LOCAL, true, 0}));
    cache.addAction(flow(3), POLICY_CHECK_RESULT_DROP);

    EXPECT_TRUE(present(cache, flow(1)));
    EXPECT_FALSE(present(cache, flow(2)));
    EXPECT_TRUE(present(cache, flow(3)));
    EXPECT_EQ(cache.size(), 2u);
}

// Update differs from lookup: it changes the action and value in place but leaves the entry's
// recency as it was.
TEST(PolicyCache, UpdateChangesAPresentEntryWithoutRefreshingIt)
{
    PolicyCache cache;
    cache.setMaxEntries(2);
    cache.addAction(flow(1), POLICY_CHECK_RESULT_DROP);
    cache.addAction(flow(2), POLICY_CHECK_RESULT_DROP);

    EXPECT_TRUE(cache.updatePortGroup(flow(1), POLICY_CHECK_RESULT_TX_PG, 5, false));
    // Without create, an absent key is not inserted and the call returns false.
    EXPECT_FALSE(cache.updatePortGroup(flow(9), POLICY_CHECK_RESULT_TX_PG, 5, false));
    EXPECT_EQ(cache.size(), 2u);
    PolicyDecision decision;
    // A sentinel: a miss must leave the caller's decision untouched, so 77 survives.
    decision.value = 77;
    EXPECT_EQ(cache.lookup(flow(9), decision), -1);
    EXPECT_EQ(decision.value, 77u);

    // flow(1) kept its place at the back: the next add evicts it.
    cache.addAction(flow(3), POLICY_CHECK_RESULT_DROP);
    EXPECT_FALSE(present(cache, flow(1)));
    EXPECT_TRUE(present(cache, flow(2)));

    // With create, an absent key is inserted like an add; the cache is full, so an entry makes
    // room and the size stays 2.
    EXPECT_TRUE(cache.updatePortGroup(flow(4), POLICY_CHECK_RESULT_TX_PG, 6, true));
    EXPECT_EQ(cache.lookup(flow(4), decision), 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 6}));
    EXPECT_EQ(cache.size(), 2u);
}

// A thread's copy of a verdict goes with the shared entry: the key may come
// back with another verdict while the model stays the same.
TEST(PolicyCache, AnEvictedVerdictIsNotAnsweredFromAThreadsCopy)
{
    PolicyCache cache;
    // One entry of room makes any second add evict the first.
    cache.setMaxEntries(1);
    cache.addPortGroup(flow(1), POLICY_CHECK_RESULT_TX_PG, 1);
    PolicyDecision decision;
    ASSERT_EQ(cache.lookup(flow(1), decision), 1); // this thread now holds a copy
    cache.addAction(flow(2), POLICY_CHECK_RESULT_DROP); // evicts flow(1)
    EXPECT_FALSE(present(cache, flow(1)));

    // This is the same key as the copy this thread still holds, with no clear in between, but with
    // the new value 2. The lookup must return 2, not the copied 1.
    EXPECT_TRUE(cache.updatePortGroup(flow(1), POLICY_CHECK_RESULT_TX_PG, 2, true));
    EXPECT_EQ(cache.lookup(flow(1), decision), 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 2}));
}

// Each add kind stores its own value: an LSI address for TX_LSI and a port group number for TX_PG.
// Lookup puts that value in decision.value.
TEST(PolicyCache, LookupFillsTheValueOfItsAction)
{
    PolicyCache cache;
    cache.setMaxEntries(10);
    cache.addLsi(flow(1), POLICY_CHECK_RESULT_TX_LSI, ipv4("1.2.3.4"));
    cache.addPortGroup(flow(2), POLICY_CHECK_RESULT_TX_PG, 3);
    PolicyDecision decision;
    EXPECT_EQ(cache.lookup(flow(1), decision), 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, true, ipv4("1.2.3.4")}));
    EXPECT_EQ(cache.lookup(flow(2), decision), 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 3}));
}

TEST(PolicyCache, KeysDifferingInAnyFieldAreSeparateEntries)
{
    // Against the first key, the others change one field each: port group 3, port group -1, source
    // MAC, VLAN tag 5, and source address. All six must coexist and keep their own values.
    const uint8_t otherMac[6] = {0x02, 0, 0, 0, 0, 0x33};
    std::vector<PolicyCacheKey> keys = {
        keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9"), 2),
        keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9"), 3),
        keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9"), -1),
        keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", std::nullopt, otherMac), 2),
        keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 5), 2),
        keyOf(EthernetFrames::ipv4("10.1.0.6", "10.2.0.9"), 2),
    };
    PolicyCache cache;
    cache.setMaxEntries(100);
    // Values run from 1 to 6, so a lookup that returned another key's entry shows up as a wrong
    // number.
    for (size_t i = 0; i < keys.size(); ++i)
        cache.addPortGroup(keys[i], POLICY_CHECK_RESULT_TX_PG, static_cast<int32_t>(i + 1));
    EXPECT_EQ(cache.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        PolicyDecision decision;
        cache.lookup(keys[i], decision);
        // The key text in the failure message names the key whose value was wrong.
        EXPECT_EQ(decision.value, i + 1) << keys[i].toString();
    }
}

// Lookup with a generation pointer reports the cache's generation at the time of the miss. Adds
// and updates that pass that generation back are refused once a clear has moved it on.
TEST(PolicyCache, AVerdictOfAnOlderGenerationStaysOut)
{
    PolicyCache cache;
    cache.setMaxEntries(10);
    PolicyDecision decision;
    uint64_t generation = 0;
    EXPECT_EQ(cache.lookup(flow(1), decision, &generation), -1);
    // The model changed and cleared the cache while the verdict was computed.
    cache.clear();
    // Both the add and the creating update return false and insert nothing, so a verdict worked
    // out against the cleared model never enters.
    EXPECT_FALSE(cache.addAction(flow(1), POLICY_CHECK_RESULT_TX_FLOOD_LOCAL, generation));
    EXPECT_FALSE(cache.updatePortGroup(flow(1), POLICY_CHECK_RESULT_TX_PG, 2, true, generation));
    EXPECT_EQ(cache.size(), 0u);

    // A fresh miss yields the current generation, and with it the add is accepted.
    EXPECT_EQ(cache.lookup(flow(1), decision, &generation), -1);
    EXPECT_TRUE(cache.addAction(flow(1), POLICY_CHECK_RESULT_TX_FLOOD_LOCAL, generation));
    EXPECT_TRUE(present(cache, flow(1)));
}

// With debug on, an add logs one record and an update two. The update's first record gives the
// key, the new entry and the create flag; the second says whether it found the entry, left it
// absent or created it.
TEST(PolicyCache, DebugRecordsTellWhatAnUpdateDid)
{
    PolicyCache cache;
    cache.setMaxEntries(10);
    cache.setDebug(true);
    // Captures records from DEBUG upward for the rest of the test.
    testsupport::LogCapture log(BasicLog::DEBUG);
    cache.addAction(flow(1), POLICY_CHECK_RESULT_DROP);
    cache.updatePortGroup(flow(1), POLICY_CHECK_RESULT_TX_PG, 4, false);
    cache.updatePortGroup(flow(2), POLICY_CHECK_RESULT_TX_PG, 4, false);
    cache.updatePortGroup(flow(2), POLICY_CHECK_RESULT_TX_PG, 4, true);
    std::string key1 = flow(1).toString();
    std::string key2 = flow(2).toString();
    EXPECT_EQ(log.lines(), (std::vector<std::string> {
                               "DEBUG PolicyCache: add=cache add: key = " + key1 + ", entry = {DROP}",
                               "DEBUG PolicyCache::update() called: key=" + key1 + " new_entry={TX_PG, 4} create=false",
                               "DEBUG  Cache entry found - updating: old_entry={DROP}",
                               "DEBUG PolicyCache::update() called: key=" + key2 + " new_entry={TX_PG, 4} create=false",
                               "DEBUG  Cache entry not found - nothing changed",
                               "DEBUG PolicyCache::update() called: key=" + key2 + " new_entry={TX_PG, 4} create=true",
                               "DEBUG  Cache entry not found - creating",
                           }));
}

// A key this thread has already looked up must be answered from the thread's own copy, even while
// another thread is held inside the cache.
TEST(PolicyCache, AThreadsRepeatedHitWaitsForNoOtherThread)
{
    PolicyCache cache;
    cache.setMaxEntries(10);
    cache.addAction(flow(1), POLICY_CHECK_RESULT_TX_FLOOD_LOCAL);
    // This lookup also gives the thread its own copy of flow(1), which the later lookup is
    // expected to use.
    ASSERT_TRUE(present(cache, flow(1)));

    // An add writes its debug record while it holds the cache: a log handler
    // that waits keeps another thread inside the cache.
    std::atomic<bool> holding {false};
    std::atomic<bool> release {false};
    // The level and handler are saved so they can be put back after the threads are joined.
    const BasicLog::LogLevel* level = getDefaultLogLevel();
    setDefaultLogLevel(BasicLog::DEBUG);
    // The handler runs within the adder's debug record, so it parks the adder inside addAction
    // until release is set.
    auto previous = LogSystem::instance().input().setSyncHandler([&](const BasicLog::LogMessage&) {
        holding = true;
        testsupport::waitFor([&] { return release.load(); });
    });
    // Debug is turned on only now, so the add of flow(1) above wrote no record and did not block.
    cache.setDebug(true);
    std::thread adder([&] { cache.addAction(flow(2), POLICY_CHECK_RESULT_DROP); });
    // held records whether the adder reached the handler, that is, whether the lookup below really
    // runs while the cache is held.
    const bool held = testsupport::waitFor([&] { return holding.load(); });

    // A look-up that waited for the adder would never answer on its own:
    // the guard lets the adder go after a while, and the test still ends.
    std::atomic<bool> answered {false};
    // If no answer comes within five seconds, the guard sets release. A blocked lookup then still
    // returns and the test fails instead of hanging.
    std::thread guard([&] {
        testsupport::waitFor([&] { return answered.load(); }, std::chrono::seconds(5));
        release = true;
    });
    PolicyDecision decision;
    const int16_t result = cache.lookup(flow(1), decision);
    // Read before answered is set: release still being false means the lookup returned without the
    // guard having to free the adder.
    const bool beforeTheAdderLeft = !release.load();
    answered = true;
    // Joining and restoring come before any assertion. A failed ASSERT returns early, and that
    // would leave joinable threads, which terminates the process, and the blocking handler
    // installed.
    guard.join();
    adder.join();
    LogSystem::instance().input().setSyncHandler(std::move(previous));
    // A null saved level falls back to INFO.
    setDefaultLogLevel(level ? level : BasicLog::INFO);

    ASSERT_TRUE(held);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_FLOOD_LOCAL, true, 0}));
    EXPECT_TRUE(beforeTheAdderLeft);
}

// Even after this thread holds its own copy of flow(1), changes made on other threads must be seen
// at its next lookup.
TEST(PolicyCache, ChangesOnAnotherThreadReachAThreadsOwnVerdicts)
{
    PolicyCache cache;
    cache.setMaxEntries(10);
    cache.addAction(flow(1), POLICY_CHECK_RESULT_DROP);
    PolicyDecision decision;
    // A DROP hit returns 0, unlike the 1 of transmitting actions; this lookup also gives the
    // thread its copy.
    ASSERT_EQ(cache.lookup(flow(1), decision), 0);
    // Runs the work on a new thread and joins it, so the change is complete before the next lookup
    // here.
    auto onOtherThread = [](const std::function<void()>& work) { std::thread(work).join(); };

    onOtherThread([&] { cache.updatePortGroup(flow(1), POLICY_CHECK_RESULT_TX_PG, 7, false); });
    EXPECT_EQ(cache.lookup(flow(1), decision), 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_PG, true, 7}));

    // An add on an existing key replaces its verdict, and this thread's copy must follow.
    onOtherThread([&] { cache.addLsi(flow(1), POLICY_CHECK_RESULT_TX_LSI, ipv4("1.2.3.4")); });
    EXPECT_EQ(cache.lookup(flow(1), decision), 1);
    EXPECT_EQ(decision, (PolicyDecision {POLICY_CHECK_RESULT_TX_LSI, true, ipv4("1.2.3.4")}));

    // Another cache of the same thread never answers from this one's verdicts.
    PolicyCache other;
    other.setMaxEntries(10);
    EXPECT_EQ(other.lookup(flow(1), decision), -1);

    // A clear from another thread must turn this thread's copy into a miss.
    onOtherThread([&] { cache.clear(); });
    EXPECT_EQ(cache.lookup(flow(1), decision), -1);
}

// One row of the capacity table.
struct CapacityCase {
    const char* configured; // nullptr: no nodrik.conf key
    const char* memAvailableKb; // nullptr: no meminfo file
    uint64_t expected;
};

class PolicyCacheCapacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(PolicyCacheCapacity, ComesFromTheConfigurationOrTheMemoryAvailable)
{
    const CapacityCase& c = GetParam();
    // The cache reads nodrik.conf from this directory. Each case rewrites the file, and when
    // configured is null it writes a file without the key.
    testsupport::TempDir& dir = dirs();
    dir.write("nodrik.conf", c.configured ? std::string("max_policy_cache=") + c.configured + "\n" : "x=1\n");
    // Points at a file that is never written, for the cases without meminfo.
    std::string meminfo = dir.file("meminfo-missing");
    if (c.memAvailableKb)
        meminfo = dir.write("meminfo", std::string("MemTotal:       8000000 kB\nMemFree:         100 kB\n"
                                                   "MemAvailable:   ") +
                                           c.memAvailableKb + " kB\nBuffers:  1 kB\n");
    // The constructor takes the meminfo path, so the memory figure comes from the file written
    // here.
    PolicyCache cache(meminfo);
    // Zero asks for the capacity from the configuration or, failing that, from the memory
    // available.
    cache.setMaxEntries(0);
    EXPECT_EQ(cache.getMaxEntries(), c.expected);
    // Fixed for the life of the cache.
    cache.setMaxEntries(0);
    // Once the capacity is set, neither a second zero nor an explicit 7 changes it.
    cache.setMaxEntries(7);
    EXPECT_EQ(cache.getMaxEntries(), c.expected);
}

// A positive numeric setting wins (10), and one too large is capped at kMaxConfiguredEntries
// whatever the memory. A non-number, negative, zero, empty or trailing-garbage setting falls back
// to the memory figure: 2000 for 204800 kB available and 50 for 2048 kB. The figure is also 50
// when meminfo is missing or its value is not a number.
INSTANTIATE_TEST_SUITE_P(Table, PolicyCacheCapacity,
                         testing::Values(CapacityCase {"10", "204800", 10}, CapacityCase {nullptr, "204800", 2000},
                                         CapacityCase {nullptr, "2048", 50}, CapacityCase {"abc", "204800", 2000},
                                         CapacityCase {"-5", "204800", 2000}, CapacityCase {"0", "204800", 2000},
                                         CapacityCase {"12x", "2048", 50}, CapacityCase {"", "204800", 2000},
                                         CapacityCase {"99999999999", "2048", PolicyCache::kMaxConfiguredEntries},
                                         CapacityCase {nullptr, nullptr, 50}, CapacityCase {nullptr, "junk", 50}));

// Each dump rewrites policy_cache in the program directory. It writes a header with the entry
// count and capacity, a column line, then one "key = entry" line per entry.
TEST(PolicyCache, DumpWritesHeaderAndOneLinePerEntry)
{
    testsupport::TempDir& dir = dirs();
    PolicyCache cache;
    cache.setMaxEntries(5);
    cache.dump();
    EXPECT_EQ(testsupport::readFile(dir.file("policy_cache")),
              "Cache entries: 0 (Max entries: 5)\n[PGID, MACSRC, MACDST, VLANID, IPSRC, IPDST] = {ACTION}\n");

    // The frame's default MACs and its lack of a tag give the 02:00:00:00:00:01, 02:00:00:00:00:02
    // and VLAN 0 seen in the expected line.
    cache.addLsi(keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9")), POLICY_CHECK_RESULT_TX_LSI, ipv4("1.2.3.4"));
    cache.dump();
    EXPECT_EQ(testsupport::readFile(dir.file("policy_cache")),
              "Cache entries: 1 (Max entries: 5)\n[PGID, MACSRC, MACDST, VLANID, IPSRC, IPDST] = {ACTION}\n"
              "[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, 10.1.0.5, 10.2.0.9] = {TX_LSI, 1.2.3.4}\n");
}

TEST(PolicyCache, EntryAndKeyTexts)
{
    // A frame that is not IP, here on port group -1, still has a key: its MACs and VLAN are read,
    // and both addresses print as invalid.
    PolicyCacheKey other = keyOf(EthernetFrames::header(0x88cc), -1);
    EXPECT_EQ(other.toString(), "[-1, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, invalid, invalid]");
    EXPECT_EQ((PolicyCacheEntry {POLICY_CHECK_RESULT_DROP, 0, 0, {}}).toString(), "{DROP}");
    EXPECT_EQ((PolicyCacheEntry {POLICY_CHECK_RESULT_TX_PG, 0, 4, {}}).toString(), "{TX_PG, 4}");
    EXPECT_EQ((PolicyCacheEntry {POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE, 0, 0, {}}).toString(),
              "{TX_FLOOD_LOCAL_AND_REMOTE}");
    // An action outside the known set prints as invalid, and its name as invalid action.
    EXPECT_EQ((PolicyCacheEntry {static_cast<PolicyCheckResult>(9), 0, 0, {}}).toString(), "{invalid}");
    EXPECT_STREQ(policyCheckResultName(9), "invalid action");
}

struct FrameCase {
    const char* name;
    std::vector<uint8_t> frame;
    const char* expected; // key text
};

// Covers the key fields for each frame kind. For ARP, the addresses come from the ARP body and the
// destination MAC is broadcast.
TEST(PolicyCacheKey, ReadsAddressesOfIpv4Ipv6AndArpBehindOneTag)
{
    std::vector<FrameCase> cases = {
        {"ipv4", EthernetFrames::ipv4("10.1.0.5", "10.2.0.9"),
         "[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, 10.1.0.5, 10.2.0.9]"},
        // Priority and DEI bits are not part of the VLAN id.
        {"tagged", EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 0xb005),
         "[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 5, 10.1.0.5, 10.2.0.9]"},
        {"ipv6", EthernetFrames::ipv6("fd00::1", "fd00::2"),
         "[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, fd00::1, fd00::2]"},
        {"arp", EthernetFrames::arpRequest("10.1.0.5", "10.2.0.9"),
         "[2, 02:00:00:00:00:01, ff:ff:ff:ff:ff:ff, 0, 10.1.0.5, 10.2.0.9]"},
        // An 802.1ad tag is not looked into: its EtherType is not IP.
        {"qinq", EthernetFrames::header(0x88a8, std::nullopt),
         "[2, 02:00:00:00:00:01, 02:00:00:00:00:02, 0, invalid, invalid]"},
    };
    // Each case's name is attached to its failure message.
    for (const FrameCase& c : cases)
        EXPECT_EQ(keyOf(c.frame).toString(), c.expected) << c.name;

    // The tag 7 is the VLAN id. The two-argument constructor builds the reverse key: MACs and
    // addresses swapped, VLAN kept, and port group set to the given -1.
    PolicyCacheKey forward = keyOf(EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 7));
    EXPECT_EQ(PolicyCacheKey(forward, -1).toString(),
              "[-1, 02:00:00:00:00:02, 02:00:00:00:00:01, 7, 10.2.0.9, 10.1.0.5]");
}

// Each frame parses at its full length and fails one byte shorter, so every field read is
// length-checked, including a tag with nothing behind it.
TEST(PolicyCacheKey, AFrameShorterThanTheFieldsReadHasNoKey)
{
    struct Short {
        const char* name;
        std::vector<uint8_t> frame;
    };
    std::vector<Short> cases = {
        {"ipv4", EthernetFrames::ipv4("10.1.0.5", "10.2.0.9")},
        {"tagged ipv4", EthernetFrames::ipv4("10.1.0.5", "10.2.0.9", 5)},
        {"ipv6", EthernetFrames::ipv6("fd00::1", "fd00::2")},
        {"arp", EthernetFrames::arpRequest("10.1.0.5", "10.2.0.9")},
        {"tag only", EthernetFrames::header(0x88cc, 5)},
    };
    for (const Short& c : cases) {
        PolicyCacheKey key;
        EXPECT_TRUE(PolicyCacheKey::fromFrame(2, c.frame.data(), c.frame.size(), key)) << c.name;
        EXPECT_FALSE(PolicyCacheKey::fromFrame(2, c.frame.data(), c.frame.size() - 1, key)) << c.name;
    }
    PolicyCacheKey key;
    // A null frame has no key, whatever length is claimed.
    EXPECT_FALSE(PolicyCacheKey::fromFrame(2, nullptr, 100, key));
    // 13 bytes is one short of the 14-byte Ethernet header of two MACs and an EtherType.
    const uint8_t tiny[13] = {};
    EXPECT_FALSE(PolicyCacheKey::fromFrame(2, tiny, sizeof tiny, key));
}

} // namespace
