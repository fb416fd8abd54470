// The link manager feature's address choice with an HA feature: the address
// the HA pair uses for the platform link's port, when the device is its
// active member and the address is for HIP. The HA stand-in is registered for
// the whole process: a program of its own.
#include <gtest/gtest.h>

#include "linkmon/LinkManagerFeature.h"
#include "linkmon/LinkManagerTestWorld.h"

namespace {

using testsupport::RecordingLinkManagerServices;

class PairedHa : public HAFeaturePluggable {
public:
    bool isConfigured() override { return configured; }
    bool isActive() override { return active; }
    void getLinkAddresses(uint32_t platformLinkId, std::vector<IpPrefix>& addresses) override
    {
        asked.push_back(platformLinkId);
        for (const char* text : {"192.0.2.1/24", "10.0.1.3/24", "10.0.1.2/24"})
            addresses.push_back(IpPrefix::fromString(text));
    }

    bool configured = true;
    bool active = true;
    std::vector<uint32_t> asked;
};
PairedHa ha;

class LinkManagerHaTest : public ::testing::Test {
protected:
    LinkManagerHaTest() { ha.setEnabled(true); }
    ~LinkManagerHaTest() override { ha.setEnabled(false); }

    std::vector<IpPrefix> choose(Monitorable& link, int32_t classes)
    {
        std::vector<IpPrefix> addresses {IpPrefix::fromString("10.0.1.2/24"), IpPrefix::fromString("10.0.1.3/24")};
        feature.selectAddresses(addresses, link, classes);
        return addresses;
    }

    RecordingLinkManagerServices services;
    LinkManagerFeaturePluggableImpl feature;
    MonitoredPlatformLink port {"eth0", 7, 1, "wan", MonitoredPlatformLink::Kind::Wired};
    const std::vector<IpPrefix> first {IpPrefix::fromString("10.0.1.2/24")};
    const std::vector<IpPrefix> paired {IpPrefix::fromString("10.0.1.3/24")};
};

TEST_F(LinkManagerHaTest, TheActiveMemberUsesThePairsAddressForHip)
{
    EXPECT_EQ(paired, choose(port, TRAFFIC_HIP));
    EXPECT_EQ(paired, choose(port, TRAFFIC_HIP | TRAFFIC_RELAY));
    EXPECT_EQ(std::vector<uint32_t>(2, 7u), ha.asked);
}

TEST_F(LinkManagerHaTest, OtherwiseTheFirstAddress)
{
    EXPECT_EQ(first, choose(port, TRAFFIC_MAP));
    ha.active = false;
    EXPECT_EQ(first, choose(port, TRAFFIC_HIP));
    ha.active = true;
    ha.configured = false;
    EXPECT_EQ(first, choose(port, TRAFFIC_HIP));
    ha.configured = true;

    std::vector<IpPrefix> one {IpPrefix::fromString("10.0.1.3/24")};
    ha.asked.clear();
    feature.selectAddresses(one, port, TRAFFIC_HIP);
    EXPECT_EQ(paired, one) << "a single address is kept as it is";
    EXPECT_TRUE(ha.asked.empty());
}

} // namespace
