/*
 * Tests PlatformConfig, which loads a JSON document of ports and links. Lightweight views
 * (PlatformPort, PlatformLink, PlatformIpConfig) are built over its object entries and read fields
 * with defaults, while finders match interface names across ports and links. Saving and loading
 * without arguments go through platform.json in the fixture directory. Validation state set by
 * validate() survives later loads, and two loaded configs can be compared for removed VLANs or
 * changed links of one role.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "device/DeviceDirectory.h"
#include "device/PlatformConfig.h"
#include "support/LogCapture.h"

namespace {

// A fragment rather than a whole object; callers wrap it in braces and may append links. Port p1
// has eth0 with mtu 1500 and the VLAN eth0.5 with tag 5, and port c is the only cellular port.
const char* const kPorts = R"("ports":[
 {"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"eth0","mtu":1500},{"ifname":"eth0.5","vlan":true,"vlan_tag":5}]},
 {"label":"p2","type":"wired","num":2,"interfaces":[{"ifname":"eth1"}]},
 {"label":"c","type":"cell","num":3,"interfaces":[{"ifname":"wwan0"}]}])";

// The load result is only a non-fatal expectation, so the config is returned even when parsing
// failed.
std::unique_ptr<PlatformConfig> loaded(const std::string& json)
{
    auto config = std::make_unique<PlatformConfig>();
    EXPECT_TRUE(config->load(json)) << json;
    return config;
}

class PlatformConfigTest : public devicetest::DeviceDirectoryTest {};

TEST_F(PlatformConfigTest, ViewsCountOnlyObjectEntries)
{
    // Numbers, strings and null are skipped, leaving one port and one link. Even an empty port
    // object counts as valid.
    auto config = loaded(R"({"ports":[1,{}],"links":["x",{"id":1},null]})");
    std::vector<PlatformPort> ports;
    std::vector<PlatformLink> links;
    config->getPorts(ports);
    config->getLinks(links);
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_EQ(links.size(), 1u);
    EXPECT_TRUE(ports[0].isValid());
}

TEST_F(PlatformConfigTest, LinkGettersGiveTheirDefaults)
{
    auto config = loaded(R"({"links":[{"id":1},{"id":2,"stp":"no","prio":-4},{"id":3,"stp":false,"prio":7,)"
                         R"("snat":true,"interfaces":[5,"eth0"]}]})");
    std::vector<PlatformLink> links;
    config->getLinks(links);
    ASSERT_EQ(links.size(), 3u);
    // stp defaults to true, and a non-boolean "no" reads as false. A negative prio reads as 0,
    // just like a missing one.
    EXPECT_TRUE(links[0].getStp());
    EXPECT_FALSE(links[1].getStp());
    EXPECT_FALSE(links[2].getStp());
    EXPECT_EQ(links[0].getPrio(), 0);
    EXPECT_EQ(links[1].getPrio(), 0);
    EXPECT_EQ(links[2].getPrio(), 7);
    EXPECT_FALSE(links[0].getSnat());
    EXPECT_TRUE(links[2].getSnat());
    // The first entry is the number 5, so there is no first name. getInterfaceNames skips the
    // number and keeps "eth0".
    EXPECT_EQ(links[2].getFirstInterfaceName(), "");
    std::vector<std::string> names;
    links[2].getInterfaceNames(names);
    EXPECT_EQ(names, std::vector<std::string> {"eth0"});
}

TEST_F(PlatformConfigTest, FindersFollowInterfaceNames)
{
    auto config = loaded(std::string("{") + kPorts +
                         R"(,"links":[{"id":1,"role":"ha","interfaces":["eth1"]},{"id":2,"interfaces":["eth0.5"]}]})");
    // A VLAN interface name still finds its whole port entry, p1.
    const JsonHash* port = config->findPortByIfname("eth0.5");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getString("label"), "p1");
    EXPECT_EQ(config->findInterfaceByIfname("eth0")->getInt("mtu"), 1500);
    EXPECT_EQ(config->findLinkByPortName("eth0.5")->getInt("id"), 2);
    EXPECT_EQ(config->findPortByIfname("eth9"), nullptr);
    EXPECT_EQ(config->getHaInterfaceName(), "eth1");
    PlatformPort first(port);
    EXPECT_TRUE(first.isVlanInterface("eth0.5"));
    EXPECT_TRUE(first.isFirstInterface("eth0"));
    EXPECT_FALSE(first.isFirstInterface("eth0.5"));
    // The port's mtu comes from its eth0 entry.
    EXPECT_EQ(first.getMtu(), 1500);
}

TEST_F(PlatformConfigTest, OrdinalsCountLinksOfTheSameRoleAndPortType)
{
    auto config = loaded(std::string("{") + kPorts +
                         R"(,"links":[{"id":1,"role":"device","interfaces":["eth0"]},)"
                         R"({"id":2,"role":"device","interfaces":["wwan0"]},)"
                         R"({"id":3,"role":"shared","interfaces":["eth1"]},)"
                         R"({"id":4,"role":"device","interfaces":["eth1"]}]})");
    std::vector<PlatformLink> links;
    config->getLinks(links);
    ASSERT_EQ(links.size(), 4u);
    // Ordinals count links with the same role and the same port type. Link 1 (device, wired) is 1
    // and link 2 (device, cell) is 1. Link 3 is alone as shared, so it is 1. Link 4 is the second
    // device link on a wired port, so it is 2.
    EXPECT_EQ(links[0].getOrdinal(*config), 1);
    EXPECT_EQ(links[1].getOrdinal(*config), 1);
    EXPECT_EQ(links[2].getOrdinal(*config), 1);
    EXPECT_EQ(links[3].getOrdinal(*config), 2);
    EXPECT_EQ(links[1].getPortType(*config), "cell");
    EXPECT_TRUE(links[1].isCellular(*config));
    // A cellular port also counts as wireless.
    EXPECT_TRUE(links[1].isWireless(*config));
    EXPECT_FALSE(links[0].isWireless(*config));
}

TEST_F(PlatformConfigTest, DnsTextJoinsTheAddressTexts)
{
    auto config = loaded(R"({"links":[{"ip_configs":[{"dns":["10.0.0.1",7,"10.0.0.2"]},{}]}]})");
    std::vector<PlatformLink> links;
    config->getLinks(links);
    std::vector<PlatformIpConfig> ipConfigs;
    links[0].getIpConfigs(ipConfigs);
    ASSERT_EQ(ipConfigs.size(), 2u);
    // Only string entries are joined with commas, so the 7 is dropped. An entry with no dns gives
    // "".
    EXPECT_EQ(ipConfigs[0].getDnsText(), "10.0.0.1,10.0.0.2");
    EXPECT_EQ(ipConfigs[1].getDnsText(), "");
}

TEST_F(PlatformConfigTest, NextLinkIdFollowsTheLargestId)
{
    EXPECT_EQ(loaded("{}")->nextLinkId(), 1);
    // The next id is the largest id plus one: 7 + 1 = 8. With no links it is 1.
    EXPECT_EQ(loaded(R"({"links":[{"id":3},{"id":7},{"id":-2}]})")->nextLinkId(), 8);
}

TEST_F(PlatformConfigTest, SaveThenLoadGivesAnEqualDocument)
{
    PlatformConfig empty;
    // An empty config refuses to save and writes no file.
    EXPECT_FALSE(empty.save());
    EXPECT_FALSE(FileUtils::isRegularFile(dir().file("platform.json")));

    auto config =
        loaded(std::string("{") + kPorts + R"(,"links":[{"id":1,"name":"a\"b","routes":[{"target":"10.9.0.0/16"}]}]})");
    ASSERT_TRUE(config->save());
    PlatformConfig reread;
    ASSERT_TRUE(reread.load());
    // Reloading from the saved file gives an equal document, escaped name included.
    EXPECT_TRUE(reread.getConfig().equals(config->getConfig()));
    EXPECT_NE(PlatformConfig::readRawJson(), nullptr);

    std::vector<PlatformLink> links;
    reread.getLinks(links);
    std::vector<Route> routes;
    links[0].getRoutes(routes);
    ASSERT_EQ(routes.size(), 1u);
    EXPECT_EQ(routes[0].prefixText(), "10.9.0.0/16");
}

TEST_F(PlatformConfigTest, LoadRefusesWhatIsNotOneObject)
{
    testsupport::LogCapture capture;
    PlatformConfig config;
    EXPECT_FALSE(config.load());
    // A missing file is logged exactly once as an error.
    EXPECT_EQ(capture.count("ERROR", "file not found"), 1);

    dir().write("platform.json", "[]");
    EXPECT_FALSE(config.load());
    EXPECT_EQ(capture.count("ERROR", "invalid platform config"), 1);
    // A top-level array is refused and leaves the config empty and not valid.
    EXPECT_TRUE(config.getConfig().isEmpty());
    EXPECT_FALSE(config.isValid());
}

TEST_F(PlatformConfigTest, FailedValidationOutlivesALoad)
{
    PlatformConfig config;
    ASSERT_TRUE(config.load(std::string("{") + kPorts + R"(,"links":[{"id":1,"interfaces":["eth9"]}]})"));
    EXPECT_FALSE(config.validate());
    ASSERT_TRUE(config.load(std::string("{") + kPorts + "}"));
    // The earlier failed validation is still reported after a successful load, until validate runs
    // again.
    EXPECT_FALSE(config.isValid());
    EXPECT_TRUE(config.validate());
    EXPECT_TRUE(config.isValid());
}

TEST_F(PlatformConfigTest, RemovedVlanInterfacesArePerPortLabel)
{
    auto before = loaded(std::string("{") + kPorts + "}");
    auto same = loaded(std::string("{") + kPorts + "}");
    std::vector<std::string> removed;
    // Ports are matched by label. Identical configs give false and remove nothing.
    EXPECT_FALSE(before->getRemovedVlanInterfaces(*same, removed));

    auto relabelled = loaded(R"({"ports":[{"label":"q1","interfaces":[{"ifname":"eth0.5","vlan":true}]}]})");
    // Under the new label q1, eth0.5 counts as removed from p1.
    EXPECT_TRUE(before->getRemovedVlanInterfaces(*relabelled, removed));
    EXPECT_EQ(removed, std::vector<std::string> {"eth0.5"});

    removed.clear();
    auto kept = loaded(R"({"ports":[{"label":"p1","interfaces":[{"ifname":"eth0.5","vlan":true}]}]})");
    EXPECT_TRUE(before->getRemovedVlanInterfaces(*kept, removed));
    // Here the result is true while the list stays empty, so the return value and the list are
    // checked separately.
    EXPECT_TRUE(removed.empty());
}

TEST_F(PlatformConfigTest, LinksOfRoleChangedComparesLinksById)
{
    auto a = loaded(R"({"links":[{"id":1,"role":"shared","prio":1},{"id":2,"role":"device"}]})");
    auto sameShared = loaded(R"({"links":[{"id":1,"role":"shared","prio":1},{"id":2,"role":"device","x":1}]})");
    auto otherPrio = loaded(R"({"links":[{"id":1,"role":"shared","prio":2}]})");
    auto otherId = loaded(R"({"links":[{"id":3,"role":"shared","prio":1}]})");
    // Only links of the given role are compared, by id. The extra key on the device link counts as
    // a change for "device" but not for "shared".
    EXPECT_FALSE(a->linksOfRoleChanged(*sameShared, "shared"));
    EXPECT_TRUE(a->linksOfRoleChanged(*sameShared, "device"));
    EXPECT_TRUE(a->linksOfRoleChanged(*otherPrio, "shared"));
    EXPECT_TRUE(a->linksOfRoleChanged(*otherId, "shared"));
}

TEST_F(PlatformConfigTest, DummyOverlayLink)
{
    // The keys come out in alphabetical order.
    EXPECT_EQ(PlatformConfig::createDummyOverlayLink()->toJson(),
              R"({"id":1,"interfaces":[],"name":"dummy overlay","role":"device"})");
}

} // namespace
