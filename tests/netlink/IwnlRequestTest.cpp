// The wireless request layer: texts, the interface list and selection, and the
// generic-netlink requests against the kernel of this host, which has no
// wireless device and no nl80211 family.

#include "netlink/iwnl.h"
#include "netlink/RtnlTestSupport.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <linux/nl80211.h>
#include <netlink/genl/genl.h>
#include <netlink/socket.h>
#include <syslog.h>

namespace {

using RtnlCapture = rtnltest::RtnlLogCapture;

TEST(IwnlTextTest, ChannelOfFrequency)
{
    const struct {
        int freq;
        int channel;
    } cases[] = {{2412, 1}, {2484, 14}, {4920, 184}, {5180, 36}, {5825, 165}, {58320, 1}, {2300, -21}, {70000, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(iwnl_freq_to_channel(c.freq), c.channel) << c.freq;
}

TEST(IwnlTextTest, NamesOfTypesWidthsAndChannelTypes)
{
    // Type 11 is the last named type; any value outside the table, negatives included, is printed
    // with its number.
    EXPECT_STREQ(iwnl_iftype_name(2), "Managed");
    EXPECT_STREQ(iwnl_iftype_name(11), "Outside of a BSS");
    EXPECT_STREQ(iwnl_iftype_name(12), "Unknown mode (12)");
    EXPECT_STREQ(iwnl_iftype_name(-1), "Unknown mode (-1)");
    EXPECT_STREQ(iwnl_channel_width_name(0), "20 MHz (no HT)");
    EXPECT_STREQ(iwnl_channel_width_name(5), "160 MHz");
    EXPECT_STREQ(iwnl_channel_width_name(6), "unknown");
    EXPECT_STREQ(iwnl_channel_width_name(-1), "unknown");
    EXPECT_STREQ(iwnl_channel_type_name(3), "HT40+");
    EXPECT_STREQ(iwnl_channel_type_name(-1), "unknown");
    const unsigned char mac[6] = {0x00, 0x1A, 0x2b, 0xff, 0x00, 0x09};
    char text[18];
    // The 18-byte buffer holds 17 characters and the NUL; the hex digits are lower case and
    // zero-padded.
    iwnl_mac_to_str(text, mac);
    EXPECT_STREQ(text, "00:1a:2b:ff:00:09");
}

// The interface list built from a table file of our own, where names that
// begin with "wl" count as wireless.
class IwnlInterfaceListTest : public ::testing::Test {
protected:
    static bool startsWithWl(const char* name) { return strncmp(name, "wl", 2) == 0; }
    void build(const std::string& devFileContent)
    {
        // The table is written to the temporary directory and used as the interface table source;
        // the rebuild reads it at once.
        const std::string path = dir.write("dev", devFileContent);
        iwnl_set_interface_source(path.c_str(), startsWithWl);
        iwnl_build_interface_list();
    }
    void TearDown() override
    {
        // Clearing the source and rebuilding keeps this file's names out of the list the next test
        // sees.
        iwnl_set_interface_source(nullptr, nullptr);
        iwnl_build_interface_list();
    }
    testsupport::TempDir dir;
};

TEST_F(IwnlInterfaceListTest, LastWirelessInterfaceIsSelectedAndSelectionIgnoresCase)
{
    // lo and eth0 fail the predicate and the header lines give no wl name, so wlan0 and wlan1 are
    // listed. The last one, wlan1, is selected, and the missing space in "wlan1:6" does not
    // matter.
    build("Inter-|   Receive\n face |bytes\n    lo: 1 2 3\n  eth0: 1\nwlan0: 5\n  wlan1:6\n");
    ASSERT_NE(iwnl_selected_interface(), nullptr);
    EXPECT_STREQ(iwnl_selected_interface(), "wlan1");
    // Selection is by prefix without regard to case and picks wlan0 here; an empty prefix also
    // succeeds. When nothing matches, the call returns -1 and clears the selection.
    EXPECT_EQ(iwnl_select_interface("WLAN"), 0);
    EXPECT_STREQ(iwnl_selected_interface(), "wlan0");
    EXPECT_EQ(iwnl_select_interface(""), 0);
    EXPECT_EQ(iwnl_select_interface("eth"), -1);
    EXPECT_EQ(iwnl_selected_interface(), nullptr);
    EXPECT_EQ(iwnl_select_interface(nullptr), -1);

    build("wlan0: 1\n");
    build("wlan0: 1\n");
    EXPECT_STREQ(iwnl_selected_interface(), "wlan0");
}

TEST_F(IwnlInterfaceListTest, HoldsAtMost63Names)
{
    std::string table;
    // Seventy wireless names are offered, but only the first 63 are kept, so wl62 is the last and
    // selected entry and wl63 cannot be found.
    for (int i = 0; i < 70; ++i)
        table += "wl" + std::to_string(i) + ": 0\n";
    build(table);
    EXPECT_STREQ(iwnl_selected_interface(), "wl62");
    EXPECT_EQ(iwnl_select_interface("wl63"), -1);
}

TEST_F(IwnlInterfaceListTest, MissingTableGivesEmptyList)
{
    RtnlCapture log;
    // The error text names /proc/net/dev whatever path was set, and the list ends up empty.
    iwnl_set_interface_source("/nonexistent/dev", startsWithWl);
    iwnl_build_interface_list();
    EXPECT_EQ(iwnl_selected_interface(), nullptr);
    EXPECT_TRUE(log.has(LOG_ERR, "can not open /proc/net/dev"));
}

TEST(IwnlKernelTest, HostWithoutWirelessHasEmptyList)
{
    iwnl_build_interface_list();
    EXPECT_EQ(iwnl_selected_interface(), nullptr);
    EXPECT_EQ(iwnl_select_interface("wlan"), -1);
    EXPECT_EQ(iwnl_select_interface(""), -1);
}

TEST(IwnlKernelTest, MulticastGroupIdOfNlctrl)
{
    nl_sock* sock = iwnl_socket_open();
    ASSERT_NE(sock, nullptr);
    // nlctrl's notify group id is GENL_ID_CTRL. Group names must match whole, so "notif" fails
    // like an unknown group with -2, and an unknown family gives a negative value.
    EXPECT_EQ(iwnl_get_multicast_id(sock, "nlctrl", "notify"), GENL_ID_CTRL);
    EXPECT_EQ(iwnl_get_multicast_id(sock, "nlctrl", "notif"), -2);
    EXPECT_EQ(iwnl_get_multicast_id(sock, "nlctrl", "no-such-group"), -2);
    EXPECT_LT(iwnl_get_multicast_id(sock, "no-such-family", "notify"), 0);
    nl_socket_free(sock);
}

class IwnlExecTest : public IwnlInterfaceListTest {};

TEST_F(IwnlExecTest, CommandWithoutNl80211FamilyFailsAndResolvesAgainNextTime)
{
    build("lo: 1\n");
    // A null source rebuilds from the host's own table, and a predicate that accepts every name
    // makes lo selectable.
    iwnl_set_interface_source(nullptr, [](const char*) { return true; });
    iwnl_build_interface_list();
    ASSERT_GE(iwnl_select_interface("lo"), 0);
    iwnl_command command {NL80211_CMD_GET_STATION, nullptr, 0, nullptr, nullptr, nullptr, 0};
    RtnlCapture log;
    // The host has no nl80211 family, so each call fails. The two "nl80211 not found" lines show
    // that the family is looked up again on the second call instead of the failure being kept. The
    // command keeps the socket it opened, and the test frees it.
    EXPECT_LT(iwnl_exec(&command), 0);
    EXPECT_LT(iwnl_exec(&command), 0);
    EXPECT_NE(command.sock, nullptr);
    int notFound = 0;
    for (const auto& text : log.texts())
        notFound += text == "nl80211 not found";
    EXPECT_EQ(notFound, 2);
    nl_socket_free(command.sock);
}

TEST_F(IwnlExecTest, NamespaceMoveRefusesMissingAndUnsafeNames)
{
    RtnlCapture log;
    // A missing namespace and the name ".." both return 1 and log that the namespace could not be
    // set.
    EXPECT_EQ(iwnl_set_netns(0, "no-such-ns"), 1);
    EXPECT_EQ(iwnl_set_netns(0, ".."), 1);
    EXPECT_TRUE(log.has(LOG_ERR, "Failed to set a namespace for netlink.\n"));
}

TEST_F(IwnlExecTest, CommandWithoutSelectedInterfaceIsNotSent)
{
    build("eth0: 1\n");
    // eth0 fails the wl predicate, so no interface is selected and the command fails; the test
    // still frees whatever socket the command holds.
    iwnl_command command {NL80211_CMD_GET_STATION, nullptr, 0, nullptr, nullptr, nullptr, 0};
    EXPECT_LT(iwnl_exec(&command), 0);
    nl_socket_free(command.sock);
}

} // namespace
