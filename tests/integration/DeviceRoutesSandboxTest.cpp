// Two daemons configured by the management server stand-in (10.77.0.1 on the
// bridge between them): B lists 10.1.0.0/16 among its devices and holds 10.1.0.1 on
// its loopback. The configuration reaches A's devices-basic feature through
// the dispatcher, A's hip0 gets the route to that network via B's LSI, and a
// ping from A's LSI to 10.1.0.1 answers through the tunnel; after the route
// is deleted by hand, the next verify pass puts it back.
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;

class DeviceRoutesSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
    }

    // Each peer channel names its LSI, and 10.1.0.0/16 is one of B's
    // devices, in B's device group.
    std::unique_ptr<JsonNode> withDeviceNetwork()
    {
        std::unique_ptr<JsonNode> served = managed.channels();
        JsonHash& all = *served->asHash();
        for (const NodeIdentity* id : {&a, &b})
            all.getHash("peer:" + std::to_string(id->peerId) + ":attributes")->setString("lsi", id->lsi);
        all.getHash("device_group:2:attributes")
            ->set("net2", JsonUtil::parse(R"({"peer_id": 2, "ip": "10.1.0.0/16"})"));
        all.getHash("nodrik:" + b.uid + ":devices")->set("net2", JsonUtil::parse(R"({"ip": "10.1.0.0/16"})"));
        return served;
    }

    std::string routesOfA() { return pair.a().exec({"ip", "route", "show", "proto", "139", "dev", "hip0"}).out; }

    testsupport::ChildResult pingBehindB()
    {
        return pair.a().exec({"ping", "-c", "3", "-i", "0.3", "-w", "20", "-I", a.lsi, "10.1.0.1"}, 30);
    }

    // How often the log says the route manager added the route.
    static int addedRoutes(const std::string& log, const std::string& route)
    {
        int count = 0;
        std::istringstream in(log);
        for (std::string line; std::getline(in, line);)
            count += line.find("RouteMan adding route") != std::string::npos && line.find(route) != std::string::npos;
        return count;
    }

    std::string logs() const { return managed.logs(); }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    const NodeIdentity& a = managed.a();
    const NodeIdentity& b = managed.b();
};

TEST_F(DeviceRoutesSandbox, ARouteToADeviceBehindThePeerCarriesTrafficAndComesBackAfterDeletion)
{
    auto server = managed.startServer(*withDeviceNetwork());
    ASSERT_GT(server->port(), 0);
    // This kernel has no dummy links: B's device network sits on its loopback.
    ASSERT_EQ(0, pair.b().exec({"ip", "addr", "add", "10.1.0.1/32", "dev", "lo"}).exitStatus);
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(node->start()) << node->name();
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(*node); }, 60))
            << node->name() << node->statusVars() << logs();

    const std::string wanted = "10.1.0.0/16 via " + b.lsi + " ";
    std::string routes;
    ASSERT_TRUE(waitFor(
        [&] {
            routes = routesOfA();
            return routes.find(wanted) != std::string::npos;
        },
        30))
        << routes << logs();
    EXPECT_NE(std::string::npos, routes.find(wanted + "src " + a.lsi)) << routes;
    testsupport::ChildResult ping = pingBehindB();
    EXPECT_EQ(0, ping.exitStatus) << ping.out << ping.err << logs();

    // The feature's timer verifies hip0 every 60 seconds, the first time at a
    // random point of that period, so it may put the route back at any moment
    // after the deletion (which the exit status proves); the log's second
    // addition shows that it did.
    ASSERT_EQ(0, pair.a().exec({"ip", "route", "del", "10.1.0.0/16", "dev", "hip0"}).exitStatus);
    EXPECT_TRUE(waitFor([&] { return routesOfA().find(wanted) != std::string::npos; }, 75)) << routesOfA();
    // Put back by the route manager (its log lags behind the kernel).
    EXPECT_TRUE(waitFor([&] { return addedRoutes(pair.a().log(), wanted) == 2; }, 20)) << logs();
    ping = pingBehindB();
    EXPECT_EQ(0, ping.exitStatus) << ping.out << ping.err << logs();
}

} // namespace
