/*
 * Tests how Neighbor writes itself as JSON text, builds itself from a JsonHash, and turns its MAC
 * text into bytes. The JSON always lists the numeric fields first and then only the non-empty text
 * fields. fromJson takes the family from the destination's form, not from a "family" key. Equality
 * compares only the identifying fields.
 */
#include "netlink/Neighbor.h"

#include "common/JsonNode.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <stdexcept>

namespace {

TEST(NeighborTest, WritesJsonTextWithNonEmptyTextsLast)
{
    // Constructor arguments are MAC, family, state, interface name and destination. A constructed
    // Neighbor has flags 1, while Neighbor() has flags 0.
    Neighbor n("00:11:22:33:44:55", AF_INET, 2, "eth0", "10.0.0.2");
    EXPECT_EQ(n.toString(), R"({"family":2,"state":2,"flags":1,"type":0,"confirmed":0,"used":0,"updated":0,)"
                            R"("refcnt":0,"probes":0,"destination":"10.0.0.2","lladdr":"00:11:22:33:44:55",)"
                            R"("ifname":"eth0"})");
    // An empty interface name is left out of the text rather than written as "".
    EXPECT_EQ(Neighbor("00:11:22:33:44:55", AF_INET6, 64, "", "fe80::1").toString(),
              R"({"family":10,"state":64,"flags":1,"type":0,"confirmed":0,"used":0,"updated":0,)"
              R"("refcnt":0,"probes":0,"destination":"fe80::1","lladdr":"00:11:22:33:44:55"})");
    EXPECT_EQ(Neighbor().toString(),
              R"({"family":0,"state":0,"flags":0,"type":0,"confirmed":0,"used":0,"updated":0,"refcnt":0,"probes":0})");
    // With MAC and destination empty, only ifname follows the numbers, and its quote is escaped.
    EXPECT_EQ(Neighbor("", AF_INET, 1, "br\"0", "").toString(),
              R"({"family":2,"state":1,"flags":1,"type":0,"confirmed":0,"used":0,"updated":0,)"
              R"("refcnt":0,"probes":0,"ifname":"br\"0"})");
}

TEST(NeighborTest, FromJsonTakesFamilyFromDestinationAndNumbersWhenPresent)
{
    JsonHash json;
    json.setString("destination", "10.0.0.2");
    json.setString("lladdr", "00:11:22:33:44:55");
    json.setString("ifname", "eth0");
    json.setInt("state", 2);
    json.setInt("type", 0x1FF);
    json.setInt("probes", 3);
    json.setInt("family", 10);
    Neighbor n = Neighbor::fromJson(&json);
    // The JSON says family 10, but the IPv4 destination decides AF_INET.
    EXPECT_EQ(n.getFamily(), AF_INET);
    // type 0x1FF comes back as 255, keeping only its low eight bits. fromJson leaves flags at 0.
    EXPECT_EQ(n.toString(), R"({"family":2,"state":2,"flags":0,"type":255,"confirmed":0,"used":0,"updated":0,)"
                            R"("refcnt":0,"probes":3,"destination":"10.0.0.2","lladdr":"00:11:22:33:44:55",)"
                            R"("ifname":"eth0"})");
    // Flags and counters take no part in equality.
    EXPECT_EQ(n, Neighbor("00:11:22:33:44:55", AF_INET, 2, "eth0", "10.0.0.2"));

    json.setString("destination", "fe80::1");
    // A state given as a string rather than a number becomes -1.
    json.setString("state", "reachable");
    n = Neighbor::fromJson(&json);
    EXPECT_EQ(n.getFamily(), AF_INET6);
    EXPECT_EQ(n.getState(), -1);

    JsonHash none;
    // Without a destination the family is AF_INET6. A null pointer leaves the default family 0.
    EXPECT_EQ(Neighbor::fromJson(&none).getFamily(), AF_INET6);
    EXPECT_EQ(Neighbor::fromJson(nullptr).getFamily(), 0);
}

TEST(NeighborTest, MacValueIsBigEndianOrThrows)
{
    uint8_t bytes[6] = {};
    // The first group is the most significant byte of the 48-bit value, and the bytes are stored
    // in text order, so bytes[5] holds the last group.
    EXPECT_EQ(Neighbor("00:11:22:33:44:55", AF_INET, 0, "", "").macValue(bytes), 0x001122334455u);
    EXPECT_EQ(bytes[5], 0x55);
    EXPECT_TRUE(Neighbor("00:11:22:33:44:55", AF_INET, 0, "", "").hasMac("00:11:22:33:44:55"));
    // A wrong group count or empty text throws runtime_error, whose message ends with the
    // offending text.
    for (const char* bad : {"00:11:22:33:44", "00:11:22:33:44:55:66", ""}) {
        try {
            Neighbor(bad, AF_INET, 0, "", "").macValue(bytes);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("invalid mac address format ") + bad);
        }
    }
}

} // namespace
