// The wireless records and their JSON texts, built from hand-made nl80211
// records; every text must parse with the project's JSON parser.

#include "netlink/Netlink.h"
#include "netlink/WirelessAccessPoint.h"
#include "netlink/WirelessClientInfo.h"

#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

// The BSSID is 02:00:00:00:00 followed by lastByte, and the SSID is copied without a terminator,
// its length set in ssid_len. tsf 0x100000005 appears as 5 in the text, and capability 0x0411
// appears as 1041.
iwnl_ap_info accessPoint(unsigned char lastByte, const std::string& ssid)
{
    iwnl_ap_info info {};
    const unsigned char bssid[6] = {0x02, 0, 0, 0, 0, lastByte};
    memcpy(info.bssid, bssid, 6);
    memcpy(info.ssid, ssid.data(), ssid.size());
    info.ssid_len = static_cast<uint32_t>(ssid.size());
    info.flags = IWNL_AP_SSID | IWNL_AP_QUALITY | IWNL_AP_SIGNAL | IWNL_AP_FREQUENCY;
    info.quality = 70;
    info.quality_max = 100;
    info.signal = -60;
    info.signal_max = 0;
    info.frequency_mhz = 2437;
    info.channel = 6;
    info.privacy = 1;
    info.age = 12;
    info.tsf = 0x100000005ull;
    info.capability = 0x0411;
    return info;
}

// Null when the text does not parse, which the tests assert against.
std::unique_ptr<JsonNode> parsed(const std::string& text)
{
    return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

TEST(WirelessAccessPointTest, JsonText)
{
    const iwnl_ap_info info = accessPoint(0x0a, "my\"net\tx");
    const WirelessAccessPoint ap(&info);
    EXPECT_EQ(ap.getBssid(), "02:00:00:00:00:0a");
    EXPECT_EQ(ap.toString(),
              "{\"ssid\":\"my\\u0022net\\u0009x\",\"ssid_len\":8,\"flags\":23,\"bssid\":\"02:00:00:00:00:0a\","
              "\"status\":0,\"channel\":6,\"associated\":0,\"frequency\":\"2437 MHz\",\"tsf\":5,\"age\":\"12 ms\","
              "\"bss_capa\":1041,\"bss_sta_count\":0,\"bss_chan_usage\":0,\"bitrate \":\"0 kb/s\","
              "\"quality\":\" 70%\",\"signal\":\"-60 dBm\",\"has_key\":1}");
    const auto json = parsed(ap.toString());
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(json->getString("ssid"), "my\"net\tx");

    // With only the signal flag set, signal 40 of signal_max 80 is shown as the percentage " 50%"
    // instead of dBm.
    iwnl_ap_info scaled = info;
    scaled.signal = 40;
    scaled.signal_max = 80;
    scaled.flags = IWNL_AP_SIGNAL;
    EXPECT_NE(WirelessAccessPoint(&scaled).toString().find("\"signal\":\" 50%\",\"has_key\""), std::string::npos);
}

TEST(WirelessAccessPointTest, RadioBytesAlwaysMakeValidJson)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"a\xff"
         "b",
         "a\\ufffdb"},
        {"\xc3", "\\ufffd"},
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"back\\slash", "back\\u005cslash"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeJsonText(c.in), c.out);
    // Even an SSID of non-UTF-8 bytes gives text that parses.
    const iwnl_ap_info info = accessPoint(1, "\xfe\xff\x01");
    EXPECT_NE(parsed(WirelessAccessPoint(&info).toString()), nullptr);
}

TEST(WirelessAccessPointTest, SurveyTextOpensArrayAndObjectForTheCaller)
{
    WirelessAPMap aps;
    // The text leaves the object and the accesspoints array open, ending right after "[", so the
    // caller appends "]}".
    const std::string empty = Netlink::accessPointsToJson(aps);
    EXPECT_EQ(empty.substr(0, 16), "{ \"timestamp\" :\"");
    EXPECT_EQ(empty.substr(empty.size() - 18), "\"accesspoints\" : [");

    const iwnl_ap_info a = accessPoint(2, "b"), b = accessPoint(1, "a");
    aps.emplace(WirelessAccessPoint(&a).getBssid(), WirelessAccessPoint(&a));
    aps.emplace(WirelessAccessPoint(&b).getBssid(), WirelessAccessPoint(&b));
    // The map is ordered by BSSID text, so "a" (ending 01) comes first although it was inserted
    // second; the timestamp is 26 characters.
    const auto json = parsed(Netlink::accessPointsToJson(aps) + "]}");
    ASSERT_NE(json, nullptr);
    const JsonArray* list = json->getArray("accesspoints");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list->begin())->getString("ssid"), "a");
    EXPECT_EQ(json->getString("timestamp").size(), 26u);
}

TEST(WirelessAccessPointTest, FirstAssociatedInBssidOrder)
{
    WirelessAPMap aps;
    WirelessAccessPoint found;
    EXPECT_FALSE(Netlink::findAssociatedAP(aps, found));
    // BSSIDs ending 03 (not associated), 09 and 05 (associated); in BSSID order, 05 is found
    // before 09.
    for (const unsigned char last : {3, 9, 5}) {
        iwnl_ap_info info = accessPoint(last, "x");
        info.associated = last != 3;
        aps.emplace(WirelessAccessPoint(&info).getBssid(), WirelessAccessPoint(&info));
    }
    ASSERT_TRUE(Netlink::findAssociatedAP(aps, found));
    EXPECT_EQ(found.getBssid(), "02:00:00:00:00:05");
    // setMacText returns the BSSID as a 48-bit number.
    EXPECT_EQ(found.setMacText(), 0x020000000005ull);
}

TEST(WirelessClientInfoTest, JsonTextOfBothHalves)
{
    iwnl_interface_info interfaceInfo {};
    // Index 1 is lo in the sandbox; ipaddr is compared with interfaceIPv4Text("lo") rather than a
    // fixed text.
    interfaceInfo.ifindex = 1; // lo
    interfaceInfo.iftype = 2;
    // 5180 MHz comes out as channel 36; iftype 2 as "Managed"; channel_type -1 as "unknown".
    interfaceInfo.frequency = 5180;
    interfaceInfo.channel_width = 1;
    interfaceInfo.channel_type = -1;
    // The backslash text is kept as given, not unescaped.
    strcpy(interfaceInfo.ssid, "\\x20net");
    interfaceInfo.ssid_len = 4;
    strcpy(interfaceInfo.mac_text, "02:11:22:33:44:55");
    iwnl_station_info station {};
    station.bssid[5] = 7;
    station.signal = -61;
    station.bss_signal_qual = 200;
    station.flags = IWNL_STA_WME;
    strcpy(station.tx_bitrate, "130.0 Mbit/s MCS 7 short GI");

    WirelessClientInfo info(&interfaceInfo);
    info.setStationInfo(&station);
    EXPECT_EQ(info.getIfname(), "lo");
    EXPECT_TRUE(info.hasBssid("00:00:00:00:00:07"));
    const std::string text = info.toString();
    const auto json = parsed(text);
    ASSERT_NE(json, nullptr) << text;
    EXPECT_EQ(json->getString("ifname"), "lo");
    EXPECT_EQ(json->getString("ipaddr"), interfaceIPv4Text("lo"));
    EXPECT_EQ(json->getString("ssid"), "\\x20net");
    EXPECT_EQ(json->getString("ssid_len"), "4");
    EXPECT_EQ(json->getString("iftype"), "Managed");
    // The keys "channel " and "bitrate " end with a space in the produced text and are looked up
    // that way.
    EXPECT_EQ(json->getString("channel "), "36");
    EXPECT_EQ(json->getString("chan_width"), "20 MHz");
    EXPECT_EQ(json->getString("chan_type"), "unknown");
    EXPECT_EQ(json->getString("signal"), "-61 dBm");
    EXPECT_EQ(json->getString("bss_signal_qual"), "200 ");
    EXPECT_EQ(json->getString("tx_bitrate"), "130.0 Mbit/s MCS 7 short GI");
    EXPECT_EQ(json->getInt("wme"), 1);
    EXPECT_EQ(json->getInt("tdls"), 0);
    EXPECT_EQ(json->getInt("family"), 2);
}

TEST(WirelessClientInfoTest, IndexWithoutNameHasNoNameAndNoAddress)
{
    iwnl_interface_info interfaceInfo {};
    // No interface has this index, so the name and the IPv4 text are both empty; interfaceIPv4Text
    // gives "" for an empty or unknown name.
    interfaceInfo.ifindex = 999999;
    const WirelessClientInfo info(&interfaceInfo);
    EXPECT_EQ(info.getIfname(), "");
    EXPECT_EQ(info.getIpaddr(), "");
    EXPECT_EQ(interfaceIPv4Text(""), "");
    EXPECT_EQ(interfaceIPv4Text("nosuch0"), "");
}

} // namespace
