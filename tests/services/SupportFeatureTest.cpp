// The support feature's diagnostic requests, with the replies and program
// runs recorded: the busy task table, the peers' pings, the security
// associations of sadb.state and the signal strength of a cellular port.
#include "services/SupportFeature.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"
#include "common/StatusVars.h"
#include "support/BuildTree.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"

namespace {

// Parses JSON text into a hash for use as request options; a parse failure is reported as a
// non-fatal failure that shows the text, and the hash is returned either way.
JsonHash parsed(const std::string& text)
{
    JsonHash hash;
    EXPECT_TRUE(JsonUtil::parseInto(text, hash)) << text;
    return hash;
}

// The feature with its tasks swept before and after each test.
class SupportFeatureTest : public ::testing::Test {
protected:
    // Points the test paths at this test's own temporary folder, so the sadb.state a test writes
    // there is the file the feature reads.
    void SetUp() override
    {
        paths.pointAt(dir.path());
        // The status variables are shared by the whole process, so the peers and devices one test
        // sets are erased before the next test runs.
        StatusVars::instance().erasePrefix("peers.");
        StatusVars::instance().erasePrefix("devices.");
    }
    // Sweeping here keeps a ping task left over from one test from making the next test's first
    // ping answer busy.
    void TearDown() override { sweepUntilIdle(); }

    // A ping task that has finished leaves the feature's table only when doPeriodic runs; until
    // then, a new ping answers error_busy, as the first test checks.
    void sweepUntilIdle()
    {
        testsupport::waitFor([&] {
            feature.doPeriodic();
            return !feature.hasTask("ping_ovl");
        });
    }
    static void set(const char* name, const std::string& value) { StatusVars::instance().set(name, value.c_str()); }

    testsupport::TempDir dir;
    testsupport::PointedPaths paths;
    // A reference to the one feature object shared by every test, which is why its tasks must be
    // swept between tests.
    SupportFeaturePluggableImpl& feature = supportFeature();
};

// Each ping in this test uses the same options: a single address, 10.9.0.2.
TEST_F(SupportFeatureTest, SecondOverlayPingIsBusyUntilASweepAfterTheFirstEnded)
{
    // The recorder replaces the feature's environment for the whole test; its destructor puts back
    // a default environment.
    testsupport::SupportRecorder recorder;
    JsonHash options = parsed(R"({"ip_address":"10.9.0.2"})");
    feature.pingOverlay("k1", &options);
    feature.pingOverlay("k2", &options);
    // The busy answer for k2 and k1's three replies can arrive in any interleaving, so only the
    // count of k2's answer and the order of k1's replies are checked.
    const std::vector<std::string> first = recorder.replies(4);
    ASSERT_EQ(4u, first.size());
    EXPECT_EQ(1, std::count(first.begin(), first.end(), R"(k2 {"error":"error_busy","status":"error"})"));
    std::vector<std::string> firstTask;
    // rfind at position 0 is a prefix test: it keeps only the replies whose key is k1.
    std::copy_if(first.begin(), first.end(), std::back_inserter(firstTask),
                 [](const std::string& reply) { return reply.rfind("k1 ", 0) == 0; });
    EXPECT_EQ(
        (std::vector<std::string> {R"(k1 {"status":"started"})", R"(k1 {"replies":["10.9.0.2"],"status":"update"})",
                                   R"(k1 {"status":"done"})"}),
        firstTask);

    // Finished but not swept: still busy.
    feature.pingOverlay("k3", &options);
    // The fifth reply is k3's busy answer, because k1's task has finished but has not been swept.
    EXPECT_EQ(R"(k3 {"error":"error_busy","status":"error"})", recorder.replies(5).back());

    sweepUntilIdle();
    feature.pingOverlay("k4", &options);
    // After the sweep, k4 is accepted; its three replies bring the total to 4 + 1 + 3 = 8, and the
    // last of them is done.
    EXPECT_EQ(R"(k4 {"status":"done"})", recorder.replies(8).back());
    // The recorded run answers 0, so the ping counts as answered; its arguments send one packet of
    // 10 bytes with a 10 s wait.
    EXPECT_EQ((std::vector<std::string> {"/bin/ping", "-nq", "-c", "1", "-s", "10", "-W", "10", "10.9.0.2"}),
              recorder.runs().front());
}

TEST_F(SupportFeatureTest, OverlayPingWithoutAddressRepliesEmptyAndLogs)
{
    // The first case is an empty text, which passes no options at all (nullptr); the second passes
    // options whose address is empty.
    for (const char* options : {"", R"({"ip_address":""})"}) {
        SCOPED_TRACE(options);
        testsupport::SupportRecorder recorder;
        testsupport::LogCapture log;
        JsonHash hash = parsed(*options ? options : "{}");
        feature.pingOverlay("k", *options ? &hash : nullptr);
        EXPECT_EQ((std::vector<std::string> {R"(k {"status":"started"})", R"(k {"replies":[],"status":"update"})",
                                             R"(k {"status":"done"})"}),
                  recorder.replies(3));
        // Both cases log the same ERROR, and neither runs ping.
        EXPECT_EQ(1, log.count("ERROR", "opts_hash or ip_address is empty"));
        EXPECT_TRUE(recorder.runs().empty());
        sweepUntilIdle();
    }
}

TEST_F(SupportFeatureTest, AddressThatIsNoIpAddressIsNeverHandedToPing)
{
    // A shell command, an option word, a command substitution, extra arguments and a host name are
    // all refused before any program runs.
    for (const char* address : {"10.9.0.2; touch /tmp/p", "-f", "$(reboot)", "10.9.0.2 -c 1000", "host.example"}) {
        SCOPED_TRACE(address);
        testsupport::SupportRecorder recorder;
        testsupport::LogCapture log;
        JsonHash options;
        options.setString("ip_address", address);
        feature.pingOverlay("k", &options);
        EXPECT_EQ(R"(k {"replies":[],"status":"update"})", recorder.replies(3).at(1));
        EXPECT_TRUE(recorder.runs().empty());
        EXPECT_EQ(1, log.count("WARNING", "not pinging a text that is no IP address"));
        sweepUntilIdle();
    }
}

// Peer 2 has an empty address, so it is left out, and peers 1 and 3 keep their order.
TEST_F(SupportFeatureTest, UnderlayPingSkipsPeersWithoutAddressAndKeepsTheirOrder)
{
    set("peers.count", "3");
    set("peers.1.nkuid", "u1");
    set("peers.1.ip", "192.0.2.1");
    set("peers.2.nkuid", "u2");
    set("peers.2.ip", "");
    set("peers.3.nkuid", "u3");
    set("peers.3.ip", "192.0.2.3");
    // Every recorded run answers status 1, so the ping field of each peer is false.
    testsupport::SupportRecorder recorder(1);
    feature.pingUnderlay("k", nullptr);
    EXPECT_EQ(
        (std::vector<std::string> {R"(k {"status":"started"})",
                                   R"(k {"peers":[{"bex":false,"ip":"192.0.2.1","nkuid":"u1","ping":false},)"
                                   R"({"bex":false,"ip":"192.0.2.3","nkuid":"u3","ping":false}],"status":"update"})",
                                   R"(k {"status":"done"})"}),
        recorder.replies());

    StatusVars::instance().erasePrefix("peers.");
    recorder.clear();
    feature.pingUnderlay("k", nullptr);
    // With no peers at all, the update still carries an empty peers list.
    EXPECT_EQ(R"(k {"peers":[],"status":"update"})", recorder.replies().at(1));
}

TEST_F(SupportFeatureTest, SecurityAssociationsOfEachPeerFollowTheFile)
{
    const std::string hit = "2001:10::1";
    // Only sa 2 (whose dst_hit is the peer's hit, giving in) and sa 3 (whose src_hit is the hit,
    // giving out) are expected. The \x01 before sa 3 and its \r still match. The other hit of sa
    // 1, the garbage line, the index 03 and the leading space of sa 4 add nothing.
    dir.write("sadb.state", "sa.1.spi=100\nsa.1.src_hit=2001:10::9\n"
                            "garbage line without separator\n"
                            "sa.2.dst_hit=" +
                                hit +
                                "\nsa.2.spi=200\nsa.2.bytes=5\n"
                                "\x01sa.3.src_hit=" +
                                hit +
                                "\r\nsa.3.packets=7\n"
                                "sa.03.src_hit=" +
                                hit + "\nsa.4.dst_hit= " + hit + "\n");
    set("devices.count", "2");
    set("devices.1.peer", "4");
    set("devices.1.ip", "1.0.0.4");
    set("peers.4.nkuid", "u4");
    set("peers.4.hit", hit);
    set("devices.2.peer", "5");
    set("devices.2.ip", "1.0.0.5");
    // Device 2 names peer 5, which has no status variables, so only peer u4 appears in the reply.
    testsupport::SupportRecorder recorder;
    feature.checkSas("k", nullptr);
    EXPECT_EQ(R"(k {"peers":[{"hit":"2001:10::1","lsi":"1.0.0.4","nkuid":"u4","ping":true,"sas":[)"
              R"({"bytes":"5","dir":"in","spi":"200"},{"dir":"out","packets":"7"}]}],"status":"update"})",
              recorder.replies().at(1));
    // The ping that sets ping to true is aimed at the device's lsi.
    EXPECT_EQ("1.0.0.4", recorder.runs().at(0).back());
}

TEST_F(SupportFeatureTest, SignalStrengthAnswersOnlyACellularPortWithAValidName)
{
    testsupport::TempDir standin;
    setenv("QVR_STANDIN_DIR", standin.path().c_str(), 1);
    testsupport::SupportRecorder recorder(0, true);
    SupportPrograms programs;
    programs.signalStrength = testsupport::sourceDir() + "/tools/signal-strength.sh";
    recorder.setPrograms(programs);
    struct Case {
        const char* options;
        std::vector<std::string> replies;
    };
    // Only the last case reaches the script: the wrong port type, the missing port type, the name
    // with a shell word and the name that starts with a dash or is too long are all answered with
    // an error, and none of them runs the script.
    const Case cases[] = {
        {R"({"port_type":"wifi"})", {R"(k {"error":"unsupported port type: wifi","status":"error"})"}},
        {R"({})", {R"(k {"error":"missing parameter: port_type","status":"error"})"}},
        {R"({"port_type":"cellular","uci_name":"wwan0; reboot"})",
         {R"(k {"error":"invalid parameter: uci_name","status":"error"})"}},
        {R"({"port_type":"cellular","uci_name":"-wwan0-too-long-name"})",
         {R"(k {"error":"invalid parameter: uci_name","status":"error"})"}},
        {R"({"port_type":"cellular","uci_name":"wwan0"})",
         {R"(k {"status":"started"})", R"(k {"cell_sig":"","status":"done","uci_name":"wwan0"})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        recorder.clear();
        JsonHash options = parsed(c.options);
        feature.signalStrength("k", &options);
        EXPECT_EQ(c.replies, recorder.replies());
    }
    // Only the last case ran the script, which failed without a measurement.
    EXPECT_EQ("ostrel\nwwan0\n", testsupport::readFile(standin.file("args")));

    standin.write("cell_sig", "-71");
    recorder.clear();
    JsonHash options = parsed(R"({"port_type":"cellular","uci_name":"wwan0"})");
    feature.signalStrength("k", &options);
    EXPECT_EQ(R"(k {"cell_sig":"-71","status":"done","uci_name":"wwan0"})", recorder.replies().back());
    unsetenv("QVR_STANDIN_DIR");
}

// Both iperf requests answer disabled. Trace route, ifconfig set, device discovery and
// ping-to-file publish nothing and run no program.
TEST_F(SupportFeatureTest, IperfIsDisabledAndTheOtherRequestsAnswerNothing)
{
    testsupport::SupportRecorder recorder;
    feature.iperfServer("a", nullptr);
    feature.iperfClient("b", nullptr);
    feature.traceRoute("c", nullptr);
    feature.ifconfigSet("d", nullptr);
    feature.deviceDiscovery();
    feature.pingToFile(JsonMessage(R"({"msg":"ping"})"));
    EXPECT_EQ((std::vector<std::string> {R"(a {"error":"disabled","status":"error"})",
                                         R"(b {"error":"disabled","status":"error"})"}),
              recorder.replies());
    EXPECT_TRUE(recorder.runs().empty());
}

} // namespace
