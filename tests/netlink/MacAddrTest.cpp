/*
 * Tests MacAddr text parsing and printing, the C-style helpers, the overlay MAC built from an IPv4
 * LSI, and hashing. Parsing takes six colon-separated groups of one or two hex digits in either
 * case. Failures print one escaped stderr line and give the default-constructed value. Printing
 * always gives two lowercase digits per group. Equal addresses must hash equally, whatever text
 * they came from.
 */
#include "netlink/MacAddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <type_traits>
#include <unordered_set>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Six bytes and trivially copyable, so a MacAddr can be copied as raw bytes.
static_assert(std::is_trivially_copyable_v<MacAddr>);
static_assert(sizeof(MacAddr) == 6);

namespace {

TEST(MacAddrTest, AcceptsSixGroupsOfOneOrTwoHexDigits)
{
    // Upper-case digits and single-digit groups are accepted, and printed back as lower-case
    // two-digit groups.
    EXPECT_EQ(macToString(macFromString("4A:6:6a:0:1:ff")), "4a:06:6a:00:01:ff");
    EXPECT_EQ(macToString(MacAddr::fromText("00:11:22:33:44:55")), "00:11:22:33:44:55");
    EXPECT_TRUE(macFromString("00:11:22:33:44:55").equals("0:11:22:33:44:55"));
}

TEST(MacAddrTest, RejectsMalformedTextWithAllZero)
{
    // The cases cover: too few or too many groups, trailing text, three digits, a leading space, a
    // 0x prefix, a sign, an empty last group and the wrong separator.
    const char* bad[] = {
        "00:11:22:33:44",     "00:11:22:33:44:55:66", "00:11:22:33:44:55x", "",
        "100:11:22:33:44:55", " 0:11:22:33:44:55",    "0x1:11:22:33:44:55", "-1:11:22:33:44:55",
        "00:11:22:33:44:",    "00-11-22-33-44-55",
    };
    for (const char* text : bad) {
        CaptureStderr();
        MacAddr m = macFromString(text);
        // Each failure prints exactly one stderr line naming the input, and returns the same value
        // as MacAddr().
        EXPECT_EQ(GetCapturedStderr(), std::string("MAC Address conversion failed for ") + text + "\n") << text;
        EXPECT_EQ(m, MacAddr()) << text;
    }
    // Text from outside stays on its one line.
    CaptureStderr();
    macFromString("00:11\n22:33\\44:55\x1b[2J");
    // The newline and ESC bytes come out as \x0a and \x1b, and the backslash is doubled, so the
    // input cannot break the log line or send terminal control codes.
    EXPECT_EQ("MAC Address conversion failed for 00:11\\x0a22:33\\\\44:55\\x1b[2J\n", GetCapturedStderr());
}

TEST(MacAddrTest, OverlayMacOfLsi)
{
    IpAddr lsi = IpAddr::fromString("1.2.3.4");
    EXPECT_EQ(macToString(lsiToMac(lsi)), "4a:06:6a:02:03:04");
    EXPECT_TRUE(lsiToMac(lsi).isUnicast());
    // A first byte with its low bit set (01) is a group address, so it is not unicast.
    EXPECT_FALSE(macFromString("01:00:5e:00:00:01").isUnicast());
}

TEST(MacAddrTest, PlainFunctionsRefuseNullAndWriteSeventeenCharacters)
{
    in_addr lsi;
    inet_pton(AF_INET, "10.20.30.40", &lsi);
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    // Either null argument gives 0 and leaves the output bytes untouched.
    EXPECT_EQ(lsi_to_mac(mac, nullptr), 0);
    EXPECT_EQ(lsi_to_mac(nullptr, &lsi), 0);
    EXPECT_EQ(mac[0], 9);
    EXPECT_EQ(lsi_to_mac(mac, &lsi), 1);

    char text[20];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(mac_to_str(text, nullptr), 0);
    EXPECT_EQ(mac_to_str(nullptr, mac), 0);
    EXPECT_EQ(text[0], '#');
    EXPECT_EQ(mac_to_str(text, mac), 1);
    EXPECT_EQ(std::string(text, 18), "4a:06:6a:14:1e:28#");
}

TEST(MacAddrTest, HashCombinesLittleEndianWords)
{
    MacAddrHash h;
    EXPECT_EQ(h(macFromString("00:11:22:33:44:55")), 0xa16f4122fa9u);
    // Two texts for the same address compare and hash equal, so the set keeps only one entry.
    std::unordered_set<MacAddr, MacAddrHash> set {macFromString("0:1:2:3:4:5"), macFromString("00:01:02:03:04:05")};
    EXPECT_EQ(set.size(), 1u);
}

} // namespace
