/*
 * Tests the HIP tunnel monitor, which reads outgoing security associations from the state file
 * sadb.state, matches their destination HITs to the watched peers' HITs, and reports tunnels that
 * went up or down. The fixture gives peers 12 and 3 one HIT each in the services' attribute
 * channels. It drives each run as the manager does: build a run configuration from the monitor,
 * exec it, update the monitor, and report only if the run asks for it. The first run only learns
 * the state, later changes come out as one message per run, and an unreadable state file counts as
 * no tunnels.
 */
#include <gtest/gtest.h>

#include "linkmon/HipTunnelMonitor.h"
#include "support/MonitorTestWorld.h"
#include "support/LogCapture.h"

namespace {

const std::string hitA = "2001:10::a";
const std::string hitB = "2001:10::b";

// Writes a numbered pair of lines per association, counting from 0 in the given order; for example
// {{"out", hitA}} gives "sa.0.dir=out" and "sa.0.dst_hit=2001:10::a".
std::string sadbState(const std::vector<std::pair<std::string, std::string>>& associations)
{
    std::string text;
    int n = 0;
    for (const auto& [dir, hit] : associations) {
        text += "sa." + std::to_string(n) + ".dir=" + dir + "\n";
        text += "sa." + std::to_string(n) + ".dst_hit=" + hit + "\n";
        ++n;
    }
    return text;
}

class HipTunnelMonitorTest : public ::testing::Test {
protected:
    HipTunnelMonitorTest()
    {
        services.channels["peer:12:attributes"] = R"({"hit":")" + hitA + R"("})";
        services.channels["peer:3:attributes"] = R"({"hit":")" + hitB + R"("})";
    }

    // One run as the manager makes it: built, executed, applied, reported.
    void runOnce()
    {
        HipTunnelRunConfiguration run(*monitor);
        run.exec();
        run.update(*monitor);
        if (run.shouldReport())
            run.report(*monitor);
    }

    static std::unique_ptr<HipTunnelMonitor> make(const std::string& json)
    {
        JsonHash config;
        EXPECT_TRUE(JsonUtil::parseInto(json, config));
        return std::make_unique<HipTunnelMonitor>("t", config);
    }

    testsupport::StateDir state;
    testsupport::RecordingMonitorServices services;
    // The default monitor watches peers 12 and 3 and asks for freq_s 60.
    std::unique_ptr<HipTunnelMonitor> monitor =
        make(R"({"ident":"hip_tunnel","params":{"freq_s":60,"hipservice_ids":[12,3]}})");
};

TEST_F(HipTunnelMonitorTest, OnlyOutgoingAssociationsCount)
{
    // Only "out" associations count as active HITs; an empty state yields none.
    EXPECT_EQ((std::set<std::string> {hitA}),
              HipTunnelRunConfiguration::activeHits(sadbState({{"out", hitA}, {"in", hitB}})));
    EXPECT_TRUE(HipTunnelRunConfiguration::activeHits("").empty());
}

TEST_F(HipTunnelMonitorTest, FirstRunIsSilentAndTwoChangesMakeOneMessage)
{
    // The monitor's freq is 30 even though the configuration gives 60.
    EXPECT_EQ(30, monitor->freq);
    // The first run sees only an incoming association and reports nothing. The second run, with
    // both HITs outgoing, yields one message: peer 12's change at the top and peer 3's in
    // more_events, ordered by the ids as text.
    state.write("sadb.state", sadbState({{"in", hitA}}));
    runOnce();
    EXPECT_TRUE(services.messages().empty());

    state.write("sadb.state", sadbState({{"out", hitA}, {"out", hitB}}));
    runOnce();
    ASSERT_EQ(1u, services.messages().size());
    const std::string json = services.messages()[0].second;
    // Peers in id order: "12" before "3".
    const size_t first = json.find(R"("peer_id":"12")");
    const size_t more = json.find(R"("more_events":[{)");
    const size_t second = json.find(R"("peer_id":"3")");
    EXPECT_TRUE(first != std::string::npos && more != std::string::npos && second != std::string::npos && more < second)
        << json;
    EXPECT_EQ(0u, json.find(R"({"monitored_event":{"event_monitor_id":"t",)")) << json;
    EXPECT_NE(std::string::npos, json.find(R"("status":"tunnel_up")"));
}

TEST_F(HipTunnelMonitorTest, UnreadableStateFileTakesUpTunnelsDown)
{
    state.write("sadb.state", sadbState({{"out", hitA}, {"out", hitB}}));
    runOnce();
    ::unlink(state.path("sadb.state").c_str());
    testsupport::LogCapture log(BasicLog::DEBUG);
    runOnce();
    EXPECT_EQ(1, log.count("DEBUG", "Hip Tunnel Monitor: unable to read SADB associations"));
    ASSERT_EQ(1u, services.messages().size());
    const std::string json = services.messages()[0].second;
    EXPECT_NE(std::string::npos, json.find(R"("status":"tunnel_down")")) << json;
    EXPECT_EQ(std::string::npos, json.find(R"("status":"tunnel_up")")) << json;
}

// A listed id follows the one peer-id rule: read as an int, 4294967308 and
// 12.9 were both peer 12. Such an element is skipped with one WARNING, and
// the others of the list are watched.
TEST_F(HipTunnelMonitorTest, ListedIdsFollowThePeerIdRule)
{
    // Each list pairs a doubtful first element with 3. A refused element gives exactly one WARNING
    // naming it, and peer 12 is then not watched while peer 3 still is; the number 12 and the
    // string "12" are both accepted.
    const struct {
        const char* list;
        bool watches12;
        const char* refused; // the element's JSON, or null
    } cases[] = {
        {"[4294967308,3]", false, "4294967308"}, {"[12.9,3]", false, "12.9"},         {"[-12,3]", false, "-12"},
        {"[1.2e1,3]", false, "1.2e1"},           {R"(["012",3])", false, R"("012")"}, {"[12,3]", true, nullptr},
        {R"(["12",3])", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // A fresh monitor per case, so no state from the previous case carries over; the warnings
        // are taken from its first run.
        monitor = make(std::string(R"({"ident":"hip_tunnel","params":{"hipservice_ids":)") + c.list + "}}");
        state.write("sadb.state", "");
        std::vector<std::string> warnings;
        {
            testsupport::LogCapture logs;
            runOnce();
            for (const std::string& line : logs.lines())
                if (line.rfind("WARNING ", 0) == 0)
                    warnings.push_back(line);
        }
        EXPECT_EQ(c.refused ? std::vector<std::string> {std::string("WARNING refusing a peer id from the server: "
                                                                    "monitor=t field=params/hipservice_ids value=") +
                                                        c.refused}
                            : std::vector<std::string> {},
                  warnings);
        const size_t before = services.messages().size();
        // Both HITs go outgoing, so the second run's message must name peer 3, and must name peer
        // 12 only where its id was accepted.
        state.write("sadb.state", sadbState({{"out", hitA}, {"out", hitB}}));
        runOnce();
        ASSERT_EQ(before + 1, services.messages().size());
        const std::string json = services.messages().back().second;
        EXPECT_NE(std::string::npos, json.find(R"("peer_id":"3")")) << json;
        EXPECT_EQ(c.watches12, json.find(R"("peer_id":"12")") != std::string::npos) << json;
    }
}

TEST_F(HipTunnelMonitorTest, WithoutListedIdsEveryOtherPeerWithAHitIsWatched)
{
    // Without listed ids, the watched peers are the channels' peers with a hit other than the
    // local peer 3. Peer 5 has no hit, and the "peer:x:y" channel is not reported although its HIT
    // is outgoing, so only peer 12 appears and there is no more_events.
    services.localPeerId = "3";
    services.channels["peer:5:attributes"] = R"({"lsi":"1.0.0.5"})";
    services.channels["peer:x:y:attributes"] = R"({"hit":"2001:10::c"})";
    monitor = make(R"({"ident":"hip_tunnel"})");
    state.write("sadb.state", "");
    runOnce();
    state.write("sadb.state", sadbState({{"out", hitA}, {"out", hitB}, {"out", "2001:10::c"}}));
    runOnce();
    ASSERT_EQ(1u, services.messages().size());
    const std::string json = services.messages()[0].second;
    EXPECT_NE(std::string::npos, json.find(R"("peer_id":"12")")) << json;
    EXPECT_EQ(std::string::npos, json.find("more_events")) << json;
}

} // namespace
