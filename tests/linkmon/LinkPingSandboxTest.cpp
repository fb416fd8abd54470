// The link ping monitor run by the real scheduler: real echo requests from a
// veth end (10.0.0.5/24) to its gateway in a peer namespace (10.0.0.1), which
// then drops them for a while.
#include "linkmon/LMPingConfiguration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/Clock.h"
#include "linkmon/LinkManagerTestWorld.h"
#include "linkmon/MonitorMan.h"
#include "linkmon/Monitorable.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

using namespace testsupport;
using std::chrono::seconds;

constexpr int kFreq = 10;
constexpr int kTimeout = 2;
// A run ends at most freq + timeout after the last one ended, and starts
// within the scheduler's one-second poll; the first ping after a change may
// still belong to a run that began before it. The last two seconds are the
// run's own work.
const auto kTwoRuns = seconds(2 * (kFreq + kTimeout + 1) + 2);
// The first run that starts after a change: the one under way ends within the
// timeout, the next comes within freq and the poll.
const auto kOneRun = seconds(kTimeout + kFreq + 1 + 2);
// The waits' cap: only how long a broken monitor may keep the test waiting.
const auto kCap = seconds(120);

// A score the ping monitor left on the link, with the time of the result
// that left it (wall-clock micros, the product's own stamp).
struct ScoreSet {
    int32_t score;
    int64_t time;
};

// The ping monitor, handing each score it sets to the test as it sets it: a
// score is timed by its result, however late the test looked.
class RecordedPing : public LMPingConfiguration {
public:
    RecordedPing(Monitor& monitor, LinkManagerBase& manager, std::function<void(ScoreSet)> record)
        : LMPingConfiguration(monitor, manager), record(std::move(record))
    {
    }
    bool updateMonitorResults(Monitorable& link, Monitor& monitor) override
    {
        const bool changed = LMPingConfiguration::updateMonitorResults(link, monitor);
        const MonitorScore& score = link.scoresOf(getFamily()).at("lm_ping");
        record({score.getScore(), score.getResults().front().time});
        return changed;
    }

private:
    std::function<void(ScoreSet)> record;
};

class LinkPingSandbox : public LinkManagerFixture {
protected:
    void SetUp() override
    {
        veth = std::make_unique<VethNamespace>("lmp");
        veth->setUp({"10.0.0.5/24"}, {"10.0.0.1/24"}, 1500);
        name = veth->localName();
        start({{1, name, 1, 10}});
        manager.bringUp(name, {"10.0.0.5/24"}).gatewayOf(AF_INET) = IpAddr::fromString("10.0.0.1");

        MonitorMan::registerMonitorType(
            "lm_ping", new MonitorRunConfigurationFactory([this](Monitor& monitor) -> RunConfiguration* {
                return new RecordedPing(monitor, manager, [this](ScoreSet set) {
                    std::lock_guard<std::mutex> guard(setsLock);
                    sets.push_back(set);
                });
            }),
            new MonitorFactory(
                [](const std::string& id, const JsonHash& config) -> Monitor* { return new Monitor(id, config); }));
        monitors.initialize({});
        monitors.run();
    }
    void TearDown() override { monitors.stop(); }

    // The link's lm_ping score for IPv4; 0 before the first result.
    int32_t score()
    {
        std::unique_ptr<Monitorable> copy(manager.copyLink(name, false));
        const auto& scores = copy->scoresOf(AF_INET);
        auto found = scores.find("lm_ping");
        return found == scores.end() ? 0 : found->second.getScore();
    }
    size_t setsSoFar()
    {
        std::lock_guard<std::mutex> guard(setsLock);
        return sets.size();
    }
    // Waits until the score is the wanted one and asserts that the result
    // that set it, the first of the wanted score after the first `before`
    // sets, came within the bound of `since` (wall-clock micros, taken once
    // the change's command returned), which the machine's load does not
    // stretch.
    void expectScoreWithin(int32_t wanted, std::chrono::milliseconds bound, size_t before, int64_t since)
    {
        ASSERT_TRUE(waitFor([&] { return score() == wanted; }, kCap, std::chrono::milliseconds(100)))
            << "score " << score() << ", wanted " << wanted;
        std::lock_guard<std::mutex> guard(setsLock);
        const auto set = std::find_if(sets.begin() + static_cast<std::ptrdiff_t>(before), sets.end(),
                                      [&](const ScoreSet& s) { return s.score == wanted; });
        ASSERT_NE(set, sets.end()) << "score " << wanted;
        const std::chrono::microseconds took(set->time - since);
        std::printf("[  figures ] score %d after %.1f s (bound %.1f s)\n", wanted,
                    std::chrono::duration<double>(took).count(), std::chrono::duration<double>(bound).count());
        EXPECT_LE(took, productBound(bound)) << "score " << wanted;
    }

    std::unique_ptr<VethNamespace> veth;
    std::string name;
    MonitorMan monitors;
    std::mutex setsLock;
    std::vector<ScoreSet> sets;
};

TEST_F(LinkPingSandbox, TheScoreFollowsTheGatewaysAnswers)
{
    std::unique_ptr<JsonNode> config(JsonUtil::parse(
        R"({"ident":"lm_ping","internal":true,"params":{"freq_s":)" + std::to_string(kFreq) + R"(,"timeout":)" +
        std::to_string(kTimeout) + R"(,"min_fail":2,"iface":")" + name + R"(","ips":"gateway"}})"));
    size_t before = setsSoFar();
    monitors.configureMonitor("lm_ping_" + name, *config->asHash());
    // The first run comes at a random point within one period.
    ASSERT_NO_FATAL_FAILURE(expectScoreWithin(2, seconds(kFreq) + kTwoRuns, before, Clock::wallMicros()));

    // nftables: the machine's packet filter (iptables is not installed).
    before = setsSoFar();
    VethNamespace::ip({"netns", "exec", veth->name(), "nft",
                       "add table inet pingblock; add chain inet pingblock input { type "
                       "filter hook input priority 0; }; add rule inet pingblock input meta l4proto icmp drop"});
    // Two runs in a row without an answer.
    ASSERT_NO_FATAL_FAILURE(expectScoreWithin(1, kTwoRuns, before, Clock::wallMicros()));

    before = setsSoFar();
    VethNamespace::ip({"netns", "exec", veth->name(), "nft", "delete table inet pingblock"});
    expectScoreWithin(2, kOneRun, before, Clock::wallMicros());
}

} // namespace
