// Smoothed probe-to-answer times per relay path and the "relays" file.
#include "hipcfg/RelayProbes.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "hipcfg/hipcfg_identity.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// Installs the device layer's host services during static initialization, before any test creates
// a RelayProbes.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), true);

// Times are in microseconds: the answer below at kStart + 20'000 is described as 20 ms later.
constexpr int64_t kStart = 5'000'000'000;

hip_hit hitOf(const char* text)
{
    hip_hit hit {};
    text_to_hit(&hit, text);
    return hit;
}

class RelayProbesTest : public ::testing::Test {
protected:
    // The device layer keeps the state folder it first sees: one for all.
    static testsupport::TempDir& dir()
    {
        static testsupport::TempDir folder;
        // The variable is set only on the first call and ends with a slash. The static keeps later
        // calls from setting it again.
        static bool set = setenv("QVR_STATE_DIR", (folder.path() + "/").c_str(), 1) == 0;
        (void)set;
        return folder;
    }
    // Deleting relays before each test means every file read sees only that test's save.
    void SetUp() override { std::remove(dir().file("relays").c_str()); }
    std::string relaysFile() const { return testsupport::readFile(dir().file("relays")); }

    // Each test gets a fresh RelayProbes. All paths share one relay HIT, and local and local2 give
    // two paths to the same remote.
    RelayProbes probes;
    const hip_hit relay = hitOf("2001:10::9");
    const SockAddr local {"192.0.2.1"};
    const SockAddr local2 {"192.0.2.2"};
    const SockAddr remote {"198.51.100.9"};
};

TEST_F(RelayProbesTest, AveragesFollowProbesAnswersAndLostProbes)
{
    // The first probe on a path returns 1. Unanswered, it counts as 400 ms: the file shows 400 in
    // ms, while latencyList reports 400'000 µs.
    ASSERT_EQ(1, probes.txProbe(kStart, relay, local.sockaddrConst(), remote.sockaddrConst(), 30));
    probes.save();
    EXPECT_EQ(R"([{"hit":"2001:10::9","laddr":"192.0.2.1","addr":"198.51.100.9","avg":400})"
              "\n]\n",
              relaysFile());

    // Answer 20 ms later: 0.4 * 20000 + 0.6 * 400000.
    EXPECT_EQ(0, probes.rxProbe(kStart + 20'000, relay, local.sockaddrConst(), remote.sockaddrConst()));
    auto list = probes.latencyList();
    ASSERT_EQ(1u, list.size());
    // 0.4 × 20'000 + 0.6 × 400'000 = 8'000 + 240'000 = 248'000 µs.
    EXPECT_FLOAT_EQ(248'000.0f, list.begin()->first);

    // A probe still young is replaced without changing the average; the
    // answer then measures from the newer one.
    int64_t t = kStart + 100'000'000;
    EXPECT_EQ(0, probes.txProbe(t, relay, local.sockaddrConst(), remote.sockaddrConst(), 30));
    EXPECT_EQ(0, probes.txProbe(t + 1'000'000, relay, local.sockaddrConst(), remote.sockaddrConst(), 30));
    EXPECT_FLOAT_EQ(248'000.0f, probes.latencyList().begin()->first);
    EXPECT_EQ(0, probes.rxProbe(t + 1'010'000, relay, local.sockaddrConst(), remote.sockaddrConst()));
    // 0.4 × 10'000 + 0.6 × 248'000 = 152'800 µs. The 10 ms is measured from the second probe at t
    // + 1'000'000, not from the first.
    EXPECT_FLOAT_EQ(0.4f * 10'000 + 0.6f * 248'000, probes.latencyList().begin()->first);
    float average = probes.latencyList().begin()->first;

    // Outstanding for a whole interval (30 s): counts as an answer after 30 s.
    t += 200'000'000;
    EXPECT_EQ(0, probes.txProbe(t, relay, local.sockaddrConst(), remote.sockaddrConst(), 30));
    // This call returns 1, as the first probe did, and the 30'000'000 µs wait enters the average
    // as if it were an answer time.
    EXPECT_EQ(1, probes.txProbe(t + 30'000'000, relay, local.sockaddrConst(), remote.sockaddrConst(), 30));
    EXPECT_FLOAT_EQ(0.4f * 30e6f + 0.6f * average, probes.latencyList().begin()->first);
}

TEST_F(RelayProbesTest, AnswerAfterResetIsUnexpectedAndEmptyTableWritesEmptyArray)
{
    probes.txProbe(kStart, relay, local.sockaddrConst(), remote.sockaddrConst(), 30);
    probes.reset();
    testsupport::LogCapture log;
    // After reset there is no outstanding probe to match, so the answer gets -1 and exactly one
    // warning.
    EXPECT_EQ(-1, probes.rxProbe(kStart + 1000, relay, local.sockaddrConst(), remote.sockaddrConst()));
    EXPECT_EQ(1, log.count("WARNING", "received unexpected probe response"));
    probes.save();
    EXPECT_EQ("[]\n", relaysFile());
}

TEST_F(RelayProbesTest, EqualAveragesShareOneLatencyEntryAndFileListsEveryPath)
{
    // Two paths probed once and never answered: same estimate, one entry,
    // the later one in path order.
    probes.txProbe(kStart, relay, local2.sockaddrConst(), remote.sockaddrConst(), 30);
    probes.txProbe(kStart, relay, local.sockaddrConst(), remote.sockaddrConst(), 30);
    auto list = probes.latencyList();
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(local2, std::get<1>(list.begin()->second));
    // 0.4 × 123'456 + 0.6 × 400'000 = 49'382.4 + 240'000 = 289'382.4 µs, shown as 289.38 ms. The
    // averages now differ, so there are two entries.
    probes.rxProbe(kStart + 123'456, relay, local.sockaddrConst(), remote.sockaddrConst());
    EXPECT_EQ(2u, probes.latencyList().size());
    // The format matches the saved file: one object per path in path order, each one after the
    // first starting with a comma.
    EXPECT_EQ(R"([{"hit":"2001:10::9","laddr":"192.0.2.1","addr":"198.51.100.9","avg":289.38})"
              "\n"
              R"(,{"hit":"2001:10::9","laddr":"192.0.2.2","addr":"198.51.100.9","avg":400})"
              "\n]\n",
              probes.toString());
}

} // namespace
