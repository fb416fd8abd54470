// The local address list as the main loop fills it at start, and the
// route-netlink socket it waits on.

#include "hip/hip_netlink.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "HipTestAddr.h"
#include "device/StatsReportingUnderlay.h"
#include "hip/hip_addr.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"

namespace {

using hiptest::address;
using hiptest::sa;

// Fixture for the global local address list. SetUp restores configuration defaults and clears what
// the configuration hooks recorded; TearDown empties the list so no entry carries into the next
// test.
class LocalAddresses : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        testsupport::HipcfgDouble::reset();
    }
    void TearDown() override { local_addr_remove(nullptr, -1); }

    // Adds an address directly and forces it to ADDR_ACTIVE, the state dumped entries are shown to
    // have. Returns null when local_addr_add refuses the address.
    addr_entry* entry(const char* text, int if_index)
    {
        addr_entry* e = local_addr_add(sa(address(text)), if_index);
        if (e != nullptr)
            e->status = ADDR_ACTIVE;
        return e;
    }
    // Linear scan of local_addr_list comparing addresses only; returns the first match or null.
    const addr_entry* find(const char* text) const
    {
        sockaddr_storage want = address(text);
        for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next)
            if (sockaddr_same_addr(sa(e->addr), sa(want)))
                return e;
        return nullptr;
    }

    testsupport::NkLogRecorder log;
};

// Netlink messages as the kernel sends them, appended to one buffer.
class NetlinkBuffer {
public:
    // An address message; attrs lists (type, address text) pairs.
    NetlinkBuffer& addr(uint16_t type, int if_index, std::vector<std::pair<uint16_t, const char*>> attrs)
    {
        // The message's family comes from the first attribute's address; with no attributes it
        // falls back to IPv4 through 0.0.0.0.
        sockaddr_storage first = address(attrs.empty() ? "0.0.0.0" : attrs[0].second);
        ifaddrmsg ifa {};
        ifa.ifa_family = static_cast<uint8_t>(first.ss_family);
        ifa.ifa_index = static_cast<uint32_t>(if_index);
        std::vector<uint8_t> body(reinterpret_cast<uint8_t*>(&ifa), reinterpret_cast<uint8_t*>(&ifa) + sizeof ifa);
        for (auto& [attrType, text] : attrs) {
            sockaddr_storage a = address(text);
            int len = 0;
            const uint8_t* bytes = sockaddr_addr_bytes(sa(a), &len);
            // RTA_LENGTH counts the 4-byte attribute head plus the address, so 8 for IPv4 and 20
            // for IPv6. The body is then padded to a 4-byte boundary before the next attribute.
            rtattr rta {static_cast<unsigned short>(RTA_LENGTH(len)), attrType};
            body.insert(body.end(), reinterpret_cast<uint8_t*>(&rta), reinterpret_cast<uint8_t*>(&rta) + sizeof rta);
            body.insert(body.end(), bytes, bytes + len);
            body.resize(NLMSG_ALIGN(body.size()));
        }
        return message(type, body);
    }
    NetlinkBuffer& link(uint16_t type, int if_index)
    {
        // Carries only an ifinfomsg with its index set; the tests show that is enough for
        // RTM_DELLINK to drop that link's addresses.
        ifinfomsg ifi {};
        ifi.ifi_index = if_index;
        return message(type, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&ifi),
                                                  reinterpret_cast<uint8_t*>(&ifi) + sizeof ifi));
    }
    NetlinkBuffer& message(uint16_t type, const std::vector<uint8_t>& body)
    {
        nlmsghdr hdr {};
        // nlmsg_len is the 16-byte netlink header plus the unpadded body. The buffer itself is
        // padded so the next message starts aligned, as when the kernel packs several messages
        // into one read.
        hdr.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body.size()));
        hdr.nlmsg_type = type;
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&hdr), reinterpret_cast<uint8_t*>(&hdr) + sizeof hdr);
        bytes.insert(bytes.end(), body.begin(), body.end());
        bytes.resize(NLMSG_ALIGN(bytes.size()));
        return *this;
    }
    // The whole buffer goes in one call, so all messages appended to it are handled as one batch.
    int handle() { return hip_handle_netlink(nullptr, reinterpret_cast<const char*>(bytes.data()), int(bytes.size())); }

    std::vector<uint8_t> bytes;
};

TEST_F(LocalAddresses, AutoMasterInterfaceGivesOneZeroPreferredEntry)
{
    for (const char* master : {"auto", "###"}) {
        SCOPED_TRACE(master);
        std::strcpy(HCNF.master_interface, master);
        EXPECT_EQ(get_my_addresses(nullptr), 1);
        ASSERT_NE(local_addr_list, nullptr);
        EXPECT_EQ(local_addr_list->next, nullptr);
        EXPECT_EQ(local_addr_list->addr.ss_family, AF_INET);
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&local_addr_list->addr)->sin_addr.s_addr, 0u);
        EXPECT_EQ(local_addr_list->status, ADDR_ACTIVE);
        EXPECT_EQ(local_addr_list->preferred, 1);
        local_addr_remove(nullptr, -1);
    }
}

TEST_F(LocalAddresses, HostAddressesEnterActiveAndLoopbackNever)
{
    // With no master interface set, the dump of host addresses returns 0. Every entry it adds is a
    // usable locator and active, and loopback is not reported as local.
    EXPECT_EQ(get_my_addresses(nullptr), 0);
    for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
        EXPECT_FALSE(is_non_locator_address(reinterpret_cast<const sockaddr*>(&e->addr)));
        EXPECT_EQ(e->status, ADDR_ACTIVE);
    }
    sockaddr_in loopback {};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(is_local_address(reinterpret_cast<const sockaddr*>(&loopback), nullptr, nullptr), 0);
}

TEST_F(LocalAddresses, AddressEventsAddAndRemoveEntries)
{
    // When both attributes come in one message, only the IFA_LOCAL address is kept. The IPv6
    // message has only IFA_ADDRESS, and that one is kept.
    EXPECT_EQ(NetlinkBuffer()
                  .addr(RTM_NEWADDR, 5, {{IFA_ADDRESS, "10.77.0.99"}, {IFA_LOCAL, "10.77.0.11"}})
                  .addr(RTM_NEWADDR, 5, {{IFA_ADDRESS, "fd00::11"}})
                  .addr(RTM_NEWADDR, 6, {{IFA_LOCAL, "10.9.0.1"}})
                  .handle(),
              1);
    // IFA_LOCAL is the host's own end of a point-to-point link.
    EXPECT_EQ(find("10.77.0.99"), nullptr);
    ASSERT_NE(find("10.77.0.11"), nullptr);
    EXPECT_EQ(find("10.77.0.11")->status, ADDR_ACTIVE);
    EXPECT_EQ(find("10.77.0.11")->if_index, 5);
    ASSERT_NE(find("fd00::11"), nullptr);
    EXPECT_TRUE(log.has("INFO Address added: (5)10.77.0.11"));
    EXPECT_TRUE(log.has("INFO Address added: (5)fd00::11"));

    EXPECT_EQ(NetlinkBuffer().addr(RTM_DELADDR, 5, {{IFA_LOCAL, "10.77.0.11"}}).handle(), 1);
    EXPECT_EQ(find("10.77.0.11"), nullptr);
    EXPECT_TRUE(log.has("INFO Address deleted: (5)10.77.0.11"));

    // A vanished link takes every address of it along, and only those.
    EXPECT_EQ(NetlinkBuffer().link(RTM_DELLINK, 5).handle(), 0);
    EXPECT_EQ(find("fd00::11"), nullptr);
    EXPECT_NE(find("10.9.0.1"), nullptr);
}

// Probe measurements were taken from the old addresses: a change of the
// list starts them afresh, once per batch; an event that changes nothing
// keeps them.
TEST_F(LocalAddresses, AddressChangesResetTheRelayProbes)
{
    auto& resets = testsupport::HipcfgDouble::relayProbeResets();
    struct Case {
        const char* name;
        NetlinkBuffer events;
        int resets;
    };
    std::vector<Case> cases;
    cases.push_back({"two new addresses",
                     NetlinkBuffer()
                         .addr(RTM_NEWADDR, 5, {{IFA_LOCAL, "10.77.0.11"}})
                         .addr(RTM_NEWADDR, 5, {{IFA_LOCAL, "fd00::11"}}),
                     1});
    cases.push_back({"a known address again", NetlinkBuffer().addr(RTM_NEWADDR, 5, {{IFA_LOCAL, "10.77.0.11"}}), 0});
    cases.push_back({"an unusable address", NetlinkBuffer().addr(RTM_NEWADDR, 5, {{IFA_LOCAL, "127.0.0.1"}}), 0});
    cases.push_back({"an unknown address deleted", NetlinkBuffer().addr(RTM_DELADDR, 5, {{IFA_LOCAL, "10.9.9.9"}}), 0});
    cases.push_back({"a known address deleted", NetlinkBuffer().addr(RTM_DELADDR, 5, {{IFA_LOCAL, "10.77.0.11"}}), 1});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        resets = 0;
        c.events.handle();
        EXPECT_EQ(resets, c.resets);
    }
}

TEST_F(LocalAddresses, UnusableAndMalformedMessagesChangeNothing)
{
    // Loopback and fe80:: link-local addresses are not taken, so the return is 0 and the list
    // stays empty.
    NetlinkBuffer unusable;
    unusable.addr(RTM_NEWADDR, 1, {{IFA_LOCAL, "127.0.0.1"}}).addr(RTM_NEWADDR, 2, {{IFA_LOCAL, "fe80::1"}});
    EXPECT_EQ(unusable.handle(), 0);
    EXPECT_EQ(local_addr_list, nullptr);

    // An attribute claiming more bytes than its message holds, a message
    // claiming more than the buffer, and one too short for its header.
    NetlinkBuffer longAttr;
    longAttr.addr(RTM_NEWADDR, 3, {{IFA_LOCAL, "10.1.0.1"}});
    // The first attribute sits right after the 16-byte netlink header and the 8-byte ifaddrmsg, at
    // byte 24.
    reinterpret_cast<rtattr*>(longAttr.bytes.data() + NLMSG_LENGTH(sizeof(ifaddrmsg)))->rta_len = 200;
    NetlinkBuffer longMsg;
    longMsg.addr(RTM_NEWADDR, 3, {{IFA_LOCAL, "10.1.0.2"}});
    reinterpret_cast<nlmsghdr*>(longMsg.bytes.data())->nlmsg_len = 4000;
    NetlinkBuffer shortMsg;
    // A 2-byte body gives an nlmsg_len of 18, too short to hold an ifaddrmsg.
    shortMsg.message(RTM_NEWADDR, {1, 2});
    // An address attribute shorter than the family's address.
    NetlinkBuffer shortAttr;
    shortAttr.addr(RTM_NEWADDR, 3, {{IFA_LOCAL, "10.1.0.3"}});
    // Switching the family to IPv6 leaves a 4-byte attribute where an IPv6 address needs 16.
    reinterpret_cast<ifaddrmsg*>(shortAttr.bytes.data() + NLMSG_HDRLEN)->ifa_family = AF_INET6;
    for (NetlinkBuffer* bad : {&longAttr, &longMsg, &shortMsg, &shortAttr})
        EXPECT_EQ(bad->handle(), 0);
    EXPECT_EQ(local_addr_list, nullptr);
}

TEST_F(LocalAddresses, VanishedAddressesLeaveWithTheNextDump)
{
    // An address whose deletion was never seen (the notification was lost).
    entry("10.254.254.1", 999);
    // The hand-added entry sits on interface 999. Only the full dump, not an event, is what
    // removes it here.
    ASSERT_EQ(get_my_addresses(nullptr), 0);
    EXPECT_EQ(find("10.254.254.1"), nullptr);
}

TEST_F(LocalAddresses, MasterInterfaceChoosesItsOwnAddresses)
{
    // The loopback interface supplies a real index for the master interface; if_nametoindex
    // returns 0 on failure, which the assertion stops on.
    const int lo = int(if_nametoindex("lo"));
    ASSERT_GT(lo, 0);
    std::strcpy(HCNF.master_interface, "lo");
    struct Case {
        std::vector<const char*> addrs;
        std::vector<const char*> preferred;
        const char* reported;
        bool noBestV4;
    };
    const Case cases[] = {
        // Link-local IPv4 is never chosen: the IPv6 address is.
        {{"169.254.3.4", "fd00::5"}, {"fd00::5"}, "fd00::5", true},
        // a.b.254.169 is an ordinary address.
        {{"169.254.3.4", "10.1.254.169", "fd00::5"}, {"10.1.254.169", "fd00::5"}, "10.1.254.169 fd00::5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        log.clear();
        for (const char* a : c.addrs)
            ASSERT_NE(entry(a, lo), nullptr);
        // An address on an index other than lo's must stay unpreferred in every case.
        entry("10.2.0.1", lo + 1000); // not on the master interface
        // Returns 1 after marking. The underlay the hooks receive is the preferred addresses
        // joined by spaces, in the order each case expects.
        EXPECT_EQ(select_preferred_address(), 1);
        for (const char* a : c.addrs) {
            // want is true exactly for the addresses the case lists as preferred.
            bool want = std::find(c.preferred.begin(), c.preferred.end(), std::string(a)) != c.preferred.end();
            EXPECT_EQ(find(a)->preferred != 0, want) << a;
        }
        EXPECT_EQ(find("10.2.0.1")->preferred, 0);
        EXPECT_EQ(testsupport::HipcfgDouble::underlay(), c.reported);
        EXPECT_EQ(log.has("WARNING select preferred no bestv4"), c.noBestV4);
        // Emptying the list keeps each case's addresses apart.
        local_addr_remove(nullptr, -1);
    }
}

TEST_F(LocalAddresses, ReportJoinsEveryPreferredAddress)
{
    // With no entries nothing is preferred, so the result is 0 and the report is empty.
    EXPECT_EQ(report_underlay_addresses(), 0);
    EXPECT_EQ(testsupport::HipcfgDouble::underlay(), "");
    entry("10.3.0.1", 1);
    entry("10.3.0.2", 1);
    entry("fd00::3", 1);
    // mark_preferred_address returns 1 for an address on the list and 0 for one that is not.
    EXPECT_EQ(mark_preferred_address(sa(address("10.3.0.2"))), 1);
    EXPECT_EQ(mark_preferred_address(sa(address("fd00::3"))), 1);
    EXPECT_EQ(mark_preferred_address(sa(address("10.3.0.9"))), 0);
    // The statistics underlay string is global state, so it is cleared before the check and again
    // at the end.
    StatsReportingFeature::setStatsReportingUnderlay("");
    EXPECT_EQ(report_underlay_addresses(), 1);
    EXPECT_EQ(testsupport::HipcfgDouble::underlay(), "10.3.0.2 fd00::3");
    // The statistics learn the interface of each preferred address.
    EXPECT_EQ(StatsReportingFeature::statsReportingUnderlay(), "lo lo");
    StatsReportingFeature::setStatsReportingUnderlay("");
}

TEST(HipNetlink, SocketOpensForAddressAndLinkEvents)
{
    int fd = hip_netlink_open();
    ASSERT_GE(fd, 0);
    sockaddr_nl bound {};
    socklen_t len = sizeof bound;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len), 0);
    // The group mask the socket is bound to must equal the expected subscription exactly.
    EXPECT_EQ(bound.nl_groups, 0x111u);
    close(fd);
}

} // namespace
