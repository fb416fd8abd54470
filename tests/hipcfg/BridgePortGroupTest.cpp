/*
 * Checks BridgePortGroup as read from a JSON object, and its copy into the engine's fixed-size
 * hipcfg_port_group record. groupFrom parses the text, builds the group from the node and then
 * frees the node, so every value the tests read is one the group holds itself.
 */
#include "hipcfg/BridgePortGroup.h"

#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

BridgePortGroup groupFrom(const char* json)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(json));
    return BridgePortGroup(*node);
}

TEST(BridgePortGroupTest, ReadsEveryKeyWithItsDefault)
{
    BridgePortGroup full = groupFrom(R"({"ovl_id":7,"index":2,"ovl_ns":"ns7","bridge_device":"br7",
        "bridge_device_mac":"02:00:00:00:00:07","tap_device":"tap7","device_ifs":["eth1","eth2"],
        "snat":true,"mac_masq":true,"stp":false})");
    EXPECT_EQ(7, full.ovl_id);
    EXPECT_EQ(2, full.index);
    EXPECT_EQ("ns7", full.ovl_ns);
    EXPECT_EQ("br7", full.bridge_device);
    const uint8_t mac7[6] = {2, 0, 0, 0, 0, 7};
    EXPECT_EQ(MacAddr(mac7), full.bridge_device_mac);
    EXPECT_EQ("tap7", full.tap_device);
    EXPECT_EQ((std::vector<std::string> {"eth1", "eth2"}), full.device_ifs);
    EXPECT_TRUE(full.snat);
    EXPECT_TRUE(full.mac_masq);
    EXPECT_FALSE(full.stp);

    // Absent keys take their defaults: ids -1, stp on, snat off and no interfaces. An unparsable
    // MAC gives an empty MacAddr.
    BridgePortGroup empty = groupFrom(R"({"bridge_device_mac":"02:00:zz"})");
    EXPECT_EQ(-1, empty.ovl_id);
    EXPECT_EQ(-1, empty.index);
    EXPECT_TRUE(empty.stp);
    EXPECT_FALSE(empty.snat);
    EXPECT_EQ(MacAddr(), empty.bridge_device_mac);
    EXPECT_TRUE(empty.device_ifs.empty());
}

TEST(BridgePortGroupTest, EngineRecordKeepsATerminatorAfterFullNames)
{
    BridgePortGroup group =
        groupFrom(R"({"index":3,"tap_device":"tap0123456789abc","bridge_device":"br-much-longer-than-16",
        "bridge_device_mac":"02:00:00:00:00:09"})");
    hipcfg_port_group record;
    // Filling the record with 0x5A exposes any byte the copy leaves unwritten.
    std::memset(&record, 0x5A, sizeof record);
    group.toEngineRecord(record);
    EXPECT_EQ(3u, record.index);
    EXPECT_EQ(0, std::memcmp(record.tap_device, "tap0123456789abc", 16));
    // A 16-character name fills the field, and the terminator still goes into byte 16.
    EXPECT_EQ('\0', record.tap_device[16]);
    EXPECT_STREQ("tap0123456789abc", record.tap_device);
    // A longer name is cut to its first 16 characters, and the absent ovl_ns is written as an
    // empty string.
    EXPECT_STREQ("br-much-longer-t", record.bridge_device);
    EXPECT_STREQ("", record.ovl_ns);
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(0, std::memcmp(mac, record.bridge_device_mac, 6));
}

} // namespace
