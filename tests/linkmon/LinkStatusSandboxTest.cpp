// The link status monitor on a real veth end (10.0.0.5/24, fd00::5/64) whose
// gateways live in a peer namespace: the snapshot from the kernel and
// platform.json, and the DNS servers' host routes.
#include "linkmon/LinkStatusMonitorConfig.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "device/OSUtils.h"
#include "linkmon/LinkManagerTestWorld.h"
#include "support/MonitorTestWorld.h"
#include "support/VethNamespace.h"

namespace {

using namespace testsupport;

class LinkStatusSandbox : public LinkManagerFixture {
protected:
    void SetUp() override
    {
        veth = std::make_unique<VethNamespace>("lst");
        veth->setUp({"10.0.0.5/24", "fd00::5/64"}, {"10.0.0.1/24", "fd00::1/64"}, 1500);
        name = veth->localName();
        VethNamespace::ip({"route", "add", "default", "via", "10.0.0.1", "dev", name});
        VethNamespace::ip({"-6", "route", "add", "default", "via", "fd00::1", "dev", name});
        config.write("platform.json",
                     R"({"ports":[{"label":"WAN","type":"ethernet","interfaces":[{"ifname":")" + name +
                         R"("}]}],"links":[{"id":1,"name":"wan","role":"wan","interfaces":[")" + name +
                         R"("],"ip_configs":[{"proto":"static","addrfam":"ipv4","dns":["10.0.0.53","192.0.2.53",)"
                         R"("192.0.2.54"]},{"proto":"static","addrfam":"ipv6","dns":["fd00::53","2001:db8::53"]}]}]})");
        start({{1, name, 1, 10}});
        std::unique_ptr<JsonNode> json(JsonUtil::parse(R"({"ident":"lm_linkstat","debug":true})"));
        monitor = std::make_unique<Monitor>("lm_linkstat", *json->asHash());
    }

    // One run as the scheduler makes it: built, executed, reported.
    void runOnce()
    {
        LinkStatusMonitorConfig status(*monitor, manager);
        status.exec();
        status.update(*monitor);
        status.report(*monitor);
    }
    std::unique_ptr<Monitorable> link() { return std::unique_ptr<Monitorable>(manager.copyLink(name, false)); }
    // The daemon's host routes on the veth end: target -> next hop.
    std::map<std::string, std::string> hostRoutes()
    {
        RouteMap routes;
        readInterfaceRoutes(name, routes, 0, "", 0);
        std::map<std::string, std::string> out;
        for (const auto& [target, route] : routes)
            out[target] = route.getNextHop();
        return out;
    }

    ConfigDir config;
    std::unique_ptr<VethNamespace> veth;
    std::string name;
    std::unique_ptr<Monitor> monitor;
};

TEST_F(LinkStatusSandbox, ThePortAsTheKernelSeesItWithHostRoutesToItsDnsServers)
{
    // Already there: left as it is, on-link although the rule says "via".
    VethNamespace::ip({"route", "add", "192.0.2.54/32", "dev", name, "proto", "139"});
    runOnce();

    std::unique_ptr<Monitorable> up = link();
    EXPECT_NE(0u, up->getFlags() & Monitorable::UP);
    EXPECT_EQ(std::vector<IpPrefix> {IpPrefix::fromString("10.0.0.5/24")}, up->addressesOf(AF_INET));
    EXPECT_EQ(std::vector<IpPrefix> {IpPrefix::fromString("fd00::5/64")}, up->addressesOf(AF_INET6));
    EXPECT_EQ("10.0.0.1", up->gatewayOf(AF_INET).toString());
    EXPECT_EQ("fd00::1", up->gatewayOf(AF_INET6).toString());
    EXPECT_EQ(3u, up->dnsServersOf(AF_INET).size());
    EXPECT_EQ(2u, up->dnsServersOf(AF_INET6).size());
    EXPECT_EQ((std::map<std::string, std::string> {{"10.0.0.53/32", ""},
                                                   {"192.0.2.53/32", "10.0.0.1"},
                                                   {"192.0.2.54/32", ""},
                                                   {"2001:db8::53/128", "fd00::1"},
                                                   {"fd00::53/128", ""}}),
              hostRoutes());

    // The next run finds every route and adds none.
    log.clear();
    runOnce();
    EXPECT_EQ(0, log.count("DEBUG", "Netlink:addRoute: rtnl_route result"));
    EXPECT_EQ(5u, hostRoutes().size());

    VethNamespace::ip({"link", "set", name, "down"});
    log.clear();
    LinkStatusMonitorConfig status(*monitor, manager);
    status.exec();
    // On a copy: the link manager takes the change flags when it selects.
    std::unique_ptr<Monitorable> down = link();
    EXPECT_TRUE(status.updateMonitorResults(*down, *monitor));
    EXPECT_EQ(0u, down->getFlags() & Monitorable::UP);
    EXPECT_TRUE(down->linkChanged());
    int changes = 0;
    for (const CapturedLog& record : log.messages())
        if (record.text == "lm_linkstat: link change detected") {
            ++changes;
            EXPECT_EQ("DEBUG lm_linkstat: link change detected: device=" + name + " direction= (up -> down)",
                      record.line());
        }
    EXPECT_EQ(1, changes);
}

} // namespace
