// The route manager on a real TAP "hip0" in a network namespace of the test's
// own, checked with `ip`: the addresses and protocol-139 routes it puts there,
// no netlink change at all for an unchanged configuration (`ip monitor`),
// repair of drift, the routes before any configuration, and one alert per
// route the kernel refuses.
#include "hostnet/RouteMan.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "FakeOverlayHost.h"
#include "chanmodel/M2DeviceConfig.h"
#include "hostnet/OverlayHost.h"
#include "support/BackgroundProgram.h"
#include "support/ChannelConfig.h"
#include "support/KernelNames.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using hostnettest::kDeviceConfig;
using testsupport::runProgram;
using testsupport::with;
using Texts = std::vector<std::string>;

// The kernel's host, with the alerts kept instead of sent.
class KernelHost : public OverlayHost {
public:
    void publishAlert(JsonHash* alert) override
    {
        alerts.push_back(alert->toJson());
        delete alert;
    }
    Texts alerts;
};

// The calling thread inside a named network namespace until the object goes.
class InsideNamespace {
public:
    explicit InsideNamespace(const std::string& name) : own_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC))
    {
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered_ = own_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            close(target);
    }
    ~InsideNamespace()
    {
        if (entered_)
            setns(own_, CLONE_NEWNET);
        if (own_ >= 0)
            close(own_);
    }
    bool entered() const { return entered_; }

private:
    int own_;
    bool entered_ = false;
};

class RouteManSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ("", ip({"netns", "add", ns}));
        ASSERT_EQ("", ip({"-n", ns, "link", "set", "lo", "up"}));
        ASSERT_EQ("", ip({"-n", ns, "tuntap", "add", "dev", "hip0", "mode", "tap"}));
        ASSERT_EQ("", ip({"-n", ns, "link", "set", "hip0", "up"}));
        inside = std::make_unique<InsideNamespace>(ns);
        ASSERT_TRUE(inside->entered());
    }
    void TearDown() override
    {
        inside.reset();
        EXPECT_TRUE(testsupport::removeLink("hip0", ns));
        ip({"netns", "del", ns});
    }

    // Runs `ip` with the arguments; its error output, "" when it succeeded.
    static std::string ip(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ip");
        const testsupport::ChildResult result = runProgram(args);
        return result.exited && result.exitStatus == 0 ? std::string() : "failed: " + result.err;
    }
    // The lines `ip` prints, without the ones of the kernel's own routes.
    static Texts lines(std::vector<std::string> args)
    {
        args.insert(args.begin(), "ip");
        std::istringstream in(runProgram(args).out);
        Texts out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line.substr(0, line.find_last_not_of(' ') + 1));
        return out;
    }
    // "1.0.0.5/8" for each IPv4 address of hip0, in the kernel's order.
    static Texts addresses()
    {
        Texts out;
        for (const std::string& line : lines({"-4", "-o", "addr", "show", "dev", "hip0"})) {
            std::istringstream words(line);
            std::string word;
            while (words >> word && word != "inet") {}
            words >> word;
            out.push_back(word);
        }
        return out;
    }
    static Texts ownRoutes() { return lines({"route", "show", "proto", "139", "dev", "hip0"}); }

    void apply(const std::string& text)
    {
        auto config = testsupport::channelConfig(text);
        routeMan.updateConfig(M2DeviceConfig(*config));
    }

    const std::string ns = testsupport::uniqueName("qvrhn");
    std::unique_ptr<InsideNamespace> inside;
    KernelHost host;
    RouteMan routeMan {NetInterface("hip0"), host};
};

TEST_F(RouteManSandboxTest, PutsTheAddressesAndPeerDeviceRoutesOnHip0)
{
    ASSERT_EQ("", ip({"addr", "add", "1.0.0.5/16", "dev", "hip0"}));
    testsupport::LogCapture log;
    apply(kDeviceConfig);

    EXPECT_EQ((Texts {"1.0.0.5/8", "10.9.0.1/24"}), addresses());
    // The LSI with the wrong length goes first and comes back as /8.
    const Texts logged = log.lines();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(0u, logged[0].find("INFO routeman removing IP: ip=1.0.0.5 mask=255.255.0.0")) << logged[0];
    EXPECT_EQ(0u, logged[1].find("INFO routeman adding IP: ip=1.0.0.5 mask=255.0.0.0")) << logged[1];
    // 10.1.2.3 lies in the /16 through the same next hop; the /24 inside it
    // goes through another peer and stays; peer 7's device is its LSI.
    EXPECT_EQ(
        (Texts {"10.1.0.0/16 via 1.0.0.9 src 10.9.0.1 linkdown", "10.1.2.0/24 via 1.0.0.8 src 10.9.0.1 linkdown"}),
        ownRoutes());
    EXPECT_TRUE(host.alerts.empty());

    apply(with(kDeviceConfig, R"("device_ip": "10.9.0.1")", R"("device_ip": "1.0.0.5")"));
    EXPECT_EQ((Texts {"1.0.0.5/8"}), addresses());
}

TEST_F(RouteManSandboxTest, AnUnchangedConfigurationMakesNoNetlinkChange)
{
    apply(kDeviceConfig);
    testsupport::TempDir work;
    const std::string output = work.file("monitor");
    testsupport::BackgroundProgram monitor({"sh", "-c", "exec ip -o monitor address route > \"$0\"", output});
    // An address of the test's own on lo marks where the monitor's output
    // stands; until the monitor listens, each mark is lost, so the first one
    // is made anew until it shows.
    int marks = 0;
    auto mark = [&] {
        const std::string address = "10.98.0." + std::to_string(++marks);
        EXPECT_EQ("", ip({"addr", "add", address + "/32", "dev", "lo"}));
        return testsupport::waitFor([&] { return testsupport::readFile(output).find(address) != std::string::npos; },
                                    std::chrono::milliseconds(500), std::chrono::milliseconds(10));
    };
    ASSERT_TRUE(testsupport::waitFor(mark, std::chrono::seconds(10), std::chrono::milliseconds(1)));
    const size_t before = testsupport::readFile(output).size();

    testsupport::LogCapture log(BasicLog::TRACE);
    apply(kDeviceConfig);
    EXPECT_EQ(1, log.count("TRACE", "routeman: config unchanged"));
    ASSERT_TRUE(mark());
    // Nothing but the marks: their addresses and local routes.
    std::istringstream in(testsupport::readFile(output).substr(before));
    for (std::string line; std::getline(in, line);)
        EXPECT_NE(std::string::npos, line.find("10.98.0.")) << line;
}

TEST_F(RouteManSandboxTest, AVerifyPassRepairsDriftAndSparesTheLsiRoutes)
{
    apply(kDeviceConfig);
    // The kernel's own 1.0.0.0/8 route of the LSI address is there already.
    for (const char* target : {"10.7.0.0/16", "1.0.0.5/32", "1.0.0.0/8"})
        ASSERT_EQ("", ip({"route", "add", target, "dev", "hip0", "proto", "139", "metric", "7"})) << target;
    ASSERT_EQ("", ip({"route", "del", "10.1.0.0/16", "dev", "hip0"}));
    ASSERT_EQ("", ip({"addr", "del", "10.9.0.1/24", "dev", "hip0"}));

    routeMan.verifyConfig();
    EXPECT_EQ((Texts {"1.0.0.5/8", "10.9.0.1/24"}), addresses());
    EXPECT_EQ(
        (Texts {"1.0.0.0/8 scope link metric 7 linkdown", "1.0.0.5 scope link metric 7 linkdown",
                "10.1.0.0/16 via 1.0.0.9 src 10.9.0.1 linkdown", "10.1.2.0/24 via 1.0.0.8 src 10.9.0.1 linkdown"}),
        ownRoutes());
}

TEST_F(RouteManSandboxTest, BeforeAnyConfigurationEveryOwnRouteGoesAndNoAddressComes)
{
    for (const char* target : {"1.0.0.5/32", "10.7.0.0/16"})
        ASSERT_EQ("", ip({"route", "add", target, "dev", "hip0", "proto", "139"})) << target;
    ASSERT_EQ("", ip({"route", "add", "10.8.0.0/16", "dev", "hip0"})); // not the system's: stays
    testsupport::LogCapture log;
    routeMan.verifyConfig();
    EXPECT_EQ(1, log.count("ERROR", "verifyOverlayIPs - local_lsi is not set"));
    EXPECT_TRUE(addresses().empty());
    EXPECT_TRUE(ownRoutes().empty());
    EXPECT_EQ((Texts {"10.8.0.0/16 scope link linkdown"}), lines({"route", "show", "dev", "hip0"}));
}

TEST_F(RouteManSandboxTest, ARouteTheKernelRefusesAlertsOnceUntilRemoved)
{
    // Peer 9's LSI outside hip0's networks: no gateway the kernel can reach.
    apply(with(kDeviceConfig, R"("lsi": "1.0.0.9")", R"("lsi": "192.0.2.1")"));
    const std::string alert = R"({"alert_type":"bad_route","level":"info","next_hop":"192.0.2.1","target":"10.1.0.0"})";
    EXPECT_EQ((Texts {alert}), host.alerts);
    EXPECT_EQ((Texts {"10.1.2.0/24 via 1.0.0.8 src 10.9.0.1 linkdown"}), ownRoutes());

    routeMan.verifyConfig();
    EXPECT_EQ(1u, host.alerts.size());
    routeMan.removeRoute(NetInterface("hip0"), Route("10.1.0.0/16", "192.0.2.1", "10.9.0.1", AF_INET, ""));
    routeMan.verifyConfig();
    EXPECT_EQ((Texts {alert, alert}), host.alerts);
}

} // namespace
