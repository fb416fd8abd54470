// The route manager against a host kept in memory: which addresses and
// routes it wants on hip0, when a configuration counts as changed, repair of
// drift, the one alert per refused route, and refused address texts.
#include "hostnet/RouteMan.h"

#include <gtest/gtest.h>

#include "FakeOverlayHost.h"
#include "chanmodel/M2DeviceConfig.h"
#include "support/ChannelConfig.h"
#include "support/LogCapture.h"

namespace {

using hostnettest::FakeOverlayHost;
using hostnettest::kDeviceConfig;
using testsupport::with;
using Addresses = AddressPairList;
using Texts = std::vector<std::string>;

// Each test gets its own FakeOverlayHost and a RouteMan on hip0 built on it. The host is declared
// first, so it exists before the manager's constructor receives it.
class RouteManTest : public ::testing::Test {
protected:
    // Parses the JSON text into a channel configuration and hands it to updateConfig as an
    // M2DeviceConfig. Tests call it twice to see whether the second configuration counts as a
    // change.
    void apply(const std::string& text)
    {
        auto config = testsupport::channelConfig(text);
        routeMan.updateConfig(M2DeviceConfig(*config));
    }

    FakeOverlayHost host;
    RouteMan routeMan {NetInterface("hip0"), host};
};

TEST_F(RouteManTest, AppliesAddressesAndPeerDeviceRoutes)
{
    host.addresses = {{"1.0.0.5", "255.255.0.0"}};
    testsupport::LogCapture log;
    apply(kDeviceConfig);

    // The LSI with the wrong mask goes and comes back with /8.
    EXPECT_EQ((Addresses {{"1.0.0.5", "255.0.0.0"}, {"10.9.0.1", "255.255.255.0"}}), host.addresses);
    EXPECT_EQ(1, log.count("INFO", "routeman removing IP"));
    EXPECT_EQ(2, log.count("INFO", "routeman adding IP"));
    // The host inside peer 9's /16 is covered; peer 8's /24 inside it has
    // another next hop and stays; peer 7's device at its own LSI gets none.
    EXPECT_EQ((Texts {"10.1.0.0/16 via 1.0.0.9 src 10.9.0.1", "10.1.2.0/24 via 1.0.0.8 src 10.9.0.1"}),
              host.routeTexts());
    EXPECT_TRUE(host.alerts.empty());
}

// The first apply fills host.requests. Clearing them leaves only what the second, identical apply
// does, which must be nothing beyond the trace line.
TEST_F(RouteManTest, SameConfigTwiceSendsNoRequest)
{
    apply(kDeviceConfig);
    host.requests.clear();
    testsupport::LogCapture log(BasicLog::TRACE);
    apply(kDeviceConfig);
    EXPECT_EQ(1, log.count("TRACE", "routeman: config unchanged"));
    EXPECT_TRUE(host.requests.empty());
}

TEST_F(RouteManTest, ConfiguredRoutesCompareByEveryField)
{
    const std::string withRoute =
        with(kDeviceConfig, R"("peer_id": 1,)",
             R"("peer_id": 1, "routes": [{"network": "10.50.0.0/16", "gateway": "10.9.0.254"}],)");
    apply(withRoute);
    testsupport::LogCapture log(BasicLog::TRACE);
    // Same target, another gateway: one set entry per target, yet a change.
    apply(with(withRoute, "10.9.0.254", "10.9.0.253"));
    EXPECT_EQ(1, log.count("TRACE", "routeman: updating config"));
}

TEST_F(RouteManTest, DeviceAddressEqualToLsiWantsOnlyTheLsi)
{
    apply(with(kDeviceConfig, R"("device_ip": "10.9.0.1")", R"("device_ip": "1.0.0.5")"));
    EXPECT_EQ((Addresses {{"1.0.0.5", "255.0.0.0"}}), host.addresses);
}

TEST_F(RouteManTest, VerifyRepairsDriftAndSparesTheLsiRoutes)
{
    apply(kDeviceConfig);
    for (const char* target : {"10.7.0.0/16", "1.0.0.5/32", "1.0.0.0/8"})
        host.routes[target] = Route(target, "", "", AF_INET, "");
    host.routes.erase("10.1.0.0/16");
    // A route with the wanted key but another source is replaced.
    host.routes["10.1.2.0/24"] = Route("10.1.2.0/24", "1.0.0.8", "1.0.0.5", AF_INET, "");
    host.addresses.pop_back();

    routeMan.verifyConfig();
    EXPECT_EQ((Texts {"1.0.0.0/8", "1.0.0.5/32", "10.1.0.0/16 via 1.0.0.9 src 10.9.0.1",
                      "10.1.2.0/24 via 1.0.0.8 src 10.9.0.1"}),
              host.routeTexts());
    EXPECT_EQ((Addresses {{"1.0.0.5", "255.0.0.0"}, {"10.9.0.1", "255.255.255.0"}}), host.addresses);
}

TEST_F(RouteManTest, BeforeAnyConfigurationOnlyRoutesAreCleared)
{
    host.routes["1.0.0.5/32"] = Route("1.0.0.5/32", "", "", AF_INET, "");
    host.routes["10.7.0.0/16"] = Route("10.7.0.0/16", "", "", AF_INET, "");
    testsupport::LogCapture log;
    // With no configuration applied, verify logs the missing LSI, still removes every route on the
    // host, and adds no address.
    routeMan.verifyConfig();
    EXPECT_EQ(1, log.count("ERROR", "verifyOverlayIPs - local_lsi is not set"));
    EXPECT_TRUE(host.routes.empty());
    EXPECT_TRUE(host.addresses.empty());
}

TEST_F(RouteManTest, RefusedRouteAlertsOnceUntilRemoved)
{
    host.refused.insert("192.0.2.1");
    const std::string config = with(kDeviceConfig, R"("lsi": "1.0.0.9")", R"("lsi": "192.0.2.1")");
    apply(config);
    const std::string alert = R"({"alert_type":"bad_route","level":"info","next_hop":"192.0.2.1","target":"10.1.0.0"})";
    EXPECT_EQ((Texts {alert}), host.alerts);

    routeMan.verifyConfig(); // refused again: no second alert
    EXPECT_EQ(1u, host.alerts.size());

    // Removing the route with the same target, next hop and source lets the next verify try it
    // again. Because it is refused again, a second identical alert follows.
    routeMan.removeRoute(NetInterface("hip0"), Route("10.1.0.0/16", "192.0.2.1", "10.9.0.1", AF_INET, ""));
    routeMan.verifyConfig();
    EXPECT_EQ((Texts {alert, alert}), host.alerts);
}

TEST_F(RouteManTest, NewDeviceAddressDropsPeerRoutesAtOnce)
{
    apply(kDeviceConfig);
    routeMan.setDeviceAddress("10.9.0.2", "255.255.255.0");
    EXPECT_TRUE(host.routes.empty());
    EXPECT_EQ((Addresses {{"1.0.0.5", "255.0.0.0"}, {"10.9.0.2", "255.255.255.0"}}), host.addresses);
    // The next configuration brings them back with the new source.
    apply(with(kDeviceConfig, R"("device_ip": "10.9.0.1")", R"("device_ip": "10.9.0.2")"));
    EXPECT_EQ((Texts {"10.1.0.0/16 via 1.0.0.9 src 10.9.0.2", "10.1.2.0/24 via 1.0.0.8 src 10.9.0.2"}),
              host.routeTexts());
}

TEST_F(RouteManTest, RefusesAddressTextsThatAreNotIpv4)
{
    struct Case {
        const char* from;
        const char* to;
        const char* field;
    };
    // Each case swaps one text in the base configuration: a newline with trailing text, a prefix
    // above 32, IPv6, a zero-padded octet, a non-contiguous mask, or extra words after the LSI.
    const Case cases[] = {
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "10.9.0.1\nlm.debug=true")", "device_ip"},
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "10.9.0.1/33")", "device_ip"},
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "::1")", "device_ip"},
        {R"("device_ip": "10.9.0.1")", R"("device_ip": "010.9.0.1")", "device_ip"},
        {"255.255.255.0", "255.0.255.0", "device_netmask"},
        {R"("lsi": "1.0.0.5")", R"("lsi": "1.0.0.5 dev lo")", "lsi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        // A fresh host and manager per case keep one case's applied state away from the next.
        FakeOverlayHost fresh;
        RouteMan manager(NetInterface("hip0"), fresh);
        testsupport::LogCapture log;
        auto config = testsupport::channelConfig(with(kDeviceConfig, c.from, c.to));
        manager.updateConfig(M2DeviceConfig(*config));
        EXPECT_TRUE(fresh.requests.empty());
        ASSERT_EQ(1, log.count("ERROR", "RouteMan: refusing configuration with an invalid address"));
        // The refusal is the last line logged, and it names the offending field as field=<name>.
        EXPECT_NE(std::string::npos, log.lines().back().find(std::string("field=") + c.field)) << log.lines().back();
    }
}

TEST_F(RouteManTest, SkipsPeerDevicesWithUnusableAddresses)
{
    apply(with(kDeviceConfig, R"("ip": "10.1.2.3")", R"("ip": "10.1.2.3/40")"));
    EXPECT_EQ(2u, host.routes.size());
    for (const std::string& request : host.requests)
        EXPECT_EQ(std::string::npos, request.find("/40")) << request;
}

TEST(RouteManPrefixTest, PrefixLengthsOfTexts)
{
    struct Case {
        const char* text;
        int family;
        int length;
        const char* appended;
    };
    const Case cases[] = {
        {"0.0.0.0", AF_INET, 0, "0.0.0.0/0"},      {"10.1.2.3", 0, 32, "10.1.2.3/32"},
        {"fd00::6", 0, 128, "fd00::6/128"},        {"10.1.0.0/16", 0, 16, "10.1.0.0/16"},
        {"10.1.0.0/x", AF_INET, -1, "10.1.0.0/x"},
    };
    for (const Case& c : cases) {
        // The function rewrites its argument, so each case works on a copy.
        std::string text = c.text;
        EXPECT_EQ(c.length, RouteMan::appendPrefixLength(text, c.family)) << c.text;
        EXPECT_EQ(c.appended, text);
    }
}

TEST(RouteManPrefixTest, DropsOnlyRoutesCoveredOnTheSameWay)
{
    RouteMan::RouteMultimap routes;
    for (const auto& [target, hop] : {std::pair {"10.1.2.3/32", "1.0.0.9"}, std::pair {"10.1.0.0/16", "1.0.0.9"},
                                      std::pair {"10.1.2.0/24", "1.0.0.8"}, std::pair {"10.1.0.0/16", "1.0.0.9"}}) {
        Route route(target, hop, "10.9.0.1", AF_INET, "");
        // Routes are keyed by their prefix length, so equal lengths and duplicates can sit side by
        // side.
        routes.emplace(route.prefixLength(), route);
    }
    RouteMan::dropCoveredRoutes(routes);
    Texts left;
    for (const auto& [length, route] : routes)
        left.push_back(route.toString());
    EXPECT_EQ((Texts {"10.1.0.0/16 via 1.0.0.9 src 10.9.0.1", "10.1.2.0/24 via 1.0.0.8 src 10.9.0.1"}), left);
}

TEST(RouteManPrefixTest, DeviceRoutesSkipCoveredPrivateAddresses)
{
    RouteMan::RouteMultimap out;
    RouteMan::RouteSet configured {Route("192.168.7.0/24", "10.9.0.254", "10.9.0.1", AF_INET, "")};
    testsupport::LogCapture log;
    // An empty private address is the usual case; a text that is none is refused aloud.
    RouteMan::computeDeviceRoutes(out,
                                  {{"10.5.0.1", "10.9.3.0/24"},
                                   {"10.5.0.2", "192.168.7.5"},
                                   {"10.5.0.3", "172.16.0.0/12"},
                                   {"10.5.0.4", ""},
                                   {"10.5.0.5", "172.17.0.0/x"}},
                                  configured, "10.9.0.1", "255.255.0.0");
    EXPECT_EQ((Texts {"ERROR RouteMan: skipping a device with an invalid private address: ip=10.5.0.5 "
                      "ip_priv=172.17.0.0/x"}),
              log.lines());
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("172.16.0.0/12 src 10.9.0.1", out.begin()->second.toString());
}

} // namespace
