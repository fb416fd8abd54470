// The port-group names of a platform link: a given index, or the link's
// ordinal among the links of its role and port type.
#include <gtest/gtest.h>

#include <tuple>

#include "hostnet/PortGroupNames.h"

namespace {

const char* const kNamesPlatform = R"({
  "ports":[{"label":"LAN1","type":"ethernet","interfaces":[{"ifname":"eth1"},{"ifname":"eth2"}]},
           {"label":"LAN2","type":"ethernet","interfaces":[{"ifname":"eth3"},{"ifname":"eth4"}]},
           {"label":"WLAN","type":"wifi","interfaces":[{"ifname":"wlan0"}]},
           {"label":"WAN","type":"ethernet","interfaces":[{"ifname":"eth0"}]}],
  "links":[{"id":1,"name":"a","role":"device","interfaces":["eth1"]},
           {"id":2,"name":"b","role":"device","interfaces":["wlan0"]},
           {"id":3,"name":"c","role":"device","interfaces":["eth2"]},
           {"id":4,"name":"d","role":"shared","interfaces":["eth3","eth4"]},
           {"id":5,"name":"e","role":"shared","interfaces":["eth0","eth4"]},
           {"id":6,"name":"f","role":"shared","interfaces":["eth0"]},
           {"id":7,"name":"g","role":"mgmt","interfaces":["eth0","eth3"]}]})";

TEST(PortGroupNames, GivenIndexOrOrdinal)
{
    PlatformConfig platform;
    ASSERT_TRUE(platform.load(kNamesPlatform));
    std::vector<PlatformLink> links;
    platform.getLinks(links);
    ASSERT_EQ(7u, links.size());
    // (link, n, bridge, overlay, tap)
    const std::vector<std::tuple<size_t, int, std::string, std::string, std::string>> cases {
        {0, 3, "hipbr3", "ovl3", "hip3"},
        {0, -1, "hipbr1", "ovl1", "hip1"},
        // The second "device" link on a wired port; the Wi-Fi one is the
        // first of its type although it comes earlier.
        {2, -1, "hipbr2", "ovl2", "hip2"},
        {1, 0, "hipbr1", "ovl1", "hip1"},
        {3, -1, "underlay", "", ""},
        {4, -1, "underlay2", "", ""},
        {4, 1, "underlay", "", ""},
        {5, -1, "", "", ""},
        {6, -1, "", "", ""},
    };
    for (const auto& [index, n, bridge, overlay, tap] : cases) {
        const PlatformLink& link = links[index];
        EXPECT_EQ(bridge, getBridgeName(platform, link, n)) << index << " " << n;
        EXPECT_EQ(overlay, getOverlayIfName(platform, link, n)) << index << " " << n;
        EXPECT_EQ(tap, getHipIfName(platform, link, n)) << index << " " << n;
    }
}

// Only a name the rules could have given reads as a port group's namespace:
// a reconfigure takes such namespaces down, and must leave every other.
TEST(PortGroupNames, OverlayIndexOfANamespaceName)
{
    const std::vector<std::pair<std::string, int>> cases {
        {"ovl1", 1},  {"ovl12", 12}, {"ovl", 0},   {"ovl0", 0},   {"ovl01", 0},         {"ovl1a", 0},
        {"ovl-1", 0}, {"ovl 1", 0},  {"novl1", 0}, {"keepme", 0}, {"ovl1234567890", 0}, {"", 0},
    };
    for (const auto& [name, index] : cases)
        EXPECT_EQ(index, portgroupnames::overlayIndexOf(name)) << name;
}

} // namespace
