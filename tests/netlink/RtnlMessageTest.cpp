// Request layouts, attribute builders, address texts, collectors and event
// printers of the route-netlink library, checked without the kernel: requests
// are captured on the handle instead of being sent.

#include "netlink/rtnl.h"
#include "netlink/RtnlTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/veth.h>
#include <net/if.h>
#include <syslog.h>
#include <unistd.h>

namespace {

using RtnlCapture = rtnltest::RtnlLogCapture;

using Bytes = std::vector<uint8_t>;

// Builds the exact netlink byte images the route-netlink library should produce and checks its
// requests, parsers, text helpers, collectors and event printers against them without a kernel.
// The small helpers join into images: `raw` copies host-order bytes, `attr` wraps a payload as a
// padded attribute, `message` prefixes a header, and the header helpers make the fixed family
// parts. The `CapturedRequests` fixture opens a handle per test and hooks its send path, so each
// outgoing message is copied into `sent` and `result` decides what the library sees as the send
// outcome. `RtnlCollectTest` feeds hand-made replies to collector callbacks and frees the list
// they build. `RtnlCapture` objects record log lines with their priorities, so tests compare
// logged text as well as bytes and return codes.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the object's bytes in host order, so multi-byte fields come out as the library writes
// them in memory, e.g. on a little-endian host a uint16_t 0x0102 gives {0x02, 0x01}.
template <typename T>
Bytes raw(const T& value)
{
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return Bytes(p, p + sizeof(T));
}

// `withNul` decides whether a terminating zero is counted in the payload; the expected images use
// it for bridge and vlan names but not for ipvlan, macvlan or veth names.
Bytes text(const std::string& s, bool withNul)
{
    Bytes b(s.begin(), s.end());
    if (withNul)
        b.push_back(0);
    return b;
}

// Gives the four address bytes in network order, as inet_pton stores them; only called with valid
// dotted literals.
Bytes ipv4(const char* address)
{
    in_addr a {};
    inet_pton(AF_INET, address, &a);
    return raw(a);
}

// One attribute in the netlink TLV form, padded to 4 bytes.
Bytes attr(uint16_t type, const Bytes& payload)
{
    // The length field counts the 4-byte header and the payload but not the padding, e.g. a 3-byte
    // payload gives length 7.
    Bytes b = raw(static_cast<uint16_t>(4 + payload.size())) + raw(type) + payload;
    // Rounds the total up to a multiple of 4 with zero fill: (7 + 3) & ~3 = 8 for the 3-byte case.
    b.resize((b.size() + 3) & ~size_t {3}, 0);
    return b;
}

Bytes attr16(uint16_t type, uint16_t v)
{
    return attr(type, raw(v));
}
Bytes attr32(uint16_t type, uint32_t v)
{
    return attr(type, raw(v));
}

// nlmsg_len is the 16-byte header plus the body as given, with no padding added, e.g. a 5-byte
// body gives 21.
Bytes message(uint16_t type, uint16_t flags, uint32_t seq, uint32_t pid, const Bytes& body)
{
    nlmsghdr n {};
    n.nlmsg_len = static_cast<uint32_t>(sizeof(n) + body.size());
    n.nlmsg_type = type;
    n.nlmsg_flags = flags;
    n.nlmsg_seq = seq;
    n.nlmsg_pid = pid;
    return raw(n) + body;
}

// Family and flags stay zero; bridge and vlan create requests are expected with change 0xFFFFFFFF,
// other requests with 0.
Bytes linkHeader(uint32_t change, int index = 0)
{
    ifinfomsg ifi {};
    ifi.ifi_index = index;
    ifi.ifi_change = change;
    return raw(ifi);
}

// Family is always AF_INET and type unicast, so only prefix length, table byte, protocol and scope
// vary between images.
Bytes routeHeader(uint8_t dstLen, uint8_t table, uint8_t protocol, uint8_t scope)
{
    rtmsg r {};
    r.rtm_family = AF_INET;
    r.rtm_dst_len = dstLen;
    r.rtm_table = table;
    r.rtm_protocol = protocol;
    r.rtm_scope = scope;
    r.rtm_type = RTN_UNICAST;
    return raw(r);
}

// Flag set expected on link create requests; route add is expected without NLM_F_EXCL, so it is
// spelled out there instead.
const uint16_t kCreate = NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE;
// Looked up once from the running host; the tests rely on a loopback device named lo and on
// nosuch0 and index 999999 not existing.
const uint32_t lo = if_nametoindex("lo");

// A handle whose requests are recorded and answered with `result`.
class CapturedRequests : public ::testing::Test {
protected:
    // The hook is installed before any request, and each test gets a new handle, which is why
    // every first request is expected with sequence 1 and the handle's port id.
    void SetUp() override
    {
        h = rtnl_open();
        ASSERT_NE(h, nullptr);
        rtnl_set_send_hook(h, &CapturedRequests::record, this);
    }
    void TearDown() override { rtnl_close(h); }

    // Copies nlmsg_len bytes starting at the header into `sent`, then returns `result` as the send
    // outcome; setting `result` to -1 makes route requests report -7 and namespace moves report
    // -4.
    static int record(void* ctx, const nlmsghdr* msg)
    {
        auto* self = static_cast<CapturedRequests*>(ctx);
        const auto* p = reinterpret_cast<const uint8_t*>(msg);
        self->sent.emplace_back(p, p + msg->nlmsg_len);
        return self->result;
    }

    rtnl_handle* h = nullptr;
    std::vector<Bytes> sent;
    // Zero lets every captured request count as sent successfully unless a test changes it.
    int result = 0;
    // Lives for the whole test, so log lines from every call in a test are compared together.
    RtnlCapture log;
};

using RtnlRequestTest = CapturedRequests;

// Expected image: main table, link scope, protocol 139 and attributes in the order destination,
// then output interface index.
TEST_F(RtnlRequestTest, RouteAddSendsDestinationInterfaceAndHipProtocol)
{
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 0, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 1, h->port_id,
                               routeHeader(16, RT_TABLE_MAIN, 139, RT_SCOPE_LINK) + attr(RTA_DST, ipv4("10.9.0.0")) +
                                   attr32(RTA_OIF, lo)));
}

// Table 1000 does not fit the one-byte rtm_table, so the header is expected to carry
// RT_TABLE_UNSPEC and RTA_TABLE the full value; having a gateway gives universe scope.
TEST_F(RtnlRequestTest, RouteInTableAbove255CarriesTableAttribute)
{
    ASSERT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, "10.0.0.1", nullptr, nullptr, 1000, 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              message(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 1, h->port_id,
                      routeHeader(16, RT_TABLE_UNSPEC, 139, RT_SCOPE_UNIVERSE) + attr(RTA_DST, ipv4("10.9.0.0")) +
                          attr(RTA_GATEWAY, ipv4("10.0.0.1")) + attr32(RTA_TABLE, 1000)));
}

TEST_F(RtnlRequestTest, RouteHeaderTakesProtocolTableAndScopeFromArguments)
{
    struct Case {
        const char* what;
        // rtnl_route_add, rtnl_route_replace and rtnl_route_delete share this signature, so one
        // table drives all three.
        int (*op)(rtnl_handle*, int, const char*, int, const char*, const char*, const char*, uint32_t, unsigned);
        const char* gateway;
        uint32_t table;
        unsigned protocol;
        uint16_t flags;
        uint8_t wantTable, wantProtocol, wantScope;
    };
    const uint16_t add = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE;
    // Protocol 0 and 256 are both expected as 139 on add, while 4 is kept; table 7 fits the byte
    // and appears in the header; delete keeps protocol 0, and replace adds NLM_F_REPLACE to the
    // add flags.
    const Case cases[] = {
        {"add, protocol 0", rtnl_route_add, nullptr, 0, 0, add, RT_TABLE_MAIN, 139, RT_SCOPE_LINK},
        {"add, protocol 4", rtnl_route_add, "10.0.0.1", 7, 4, add, 7, 4, RT_SCOPE_UNIVERSE},
        {"add, protocol 256", rtnl_route_add, nullptr, 0, 256, add, RT_TABLE_MAIN, 139, RT_SCOPE_LINK},
        {"replace", rtnl_route_replace, "10.0.0.1", 0, 0, add | NLM_F_REPLACE, RT_TABLE_MAIN, 139, RT_SCOPE_UNIVERSE},
        {"delete, protocol 0", rtnl_route_delete, nullptr, 0, 0, NLM_F_REQUEST | NLM_F_ACK, RT_TABLE_MAIN, 0,
         RT_SCOPE_LINK},
    };
    for (const auto& c : cases) {
        // Cleared per case so sent[0] is this case's request; the handle is shared, so sequence
        // numbers keep rising and are not checked here.
        sent.clear();
        ASSERT_EQ(c.op(h, AF_INET, "10.9.0.0", 16, c.gateway, nullptr, nullptr, c.table, c.protocol), 0) << c.what;
        ASSERT_EQ(sent.size(), 1u) << c.what;
        const auto* n = reinterpret_cast<const nlmsghdr*>(sent[0].data());
        // NLMSG_DATA skips the aligned 16-byte header to reach the rtmsg.
        const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(n));
        EXPECT_EQ(n->nlmsg_flags, c.flags) << c.what;
        EXPECT_EQ(r->rtm_table, c.wantTable) << c.what;
        EXPECT_EQ(r->rtm_protocol, c.wantProtocol) << c.what;
        EXPECT_EQ(r->rtm_scope, c.wantScope) << c.what;
    }
}

// Each return code names the first failing argument: -1 prefix length outside 0..128 or null
// handle, -2 missing or empty destination, -3 unparsable destination, -4 gateway of another
// family, -5 bad preferred source, -6 unknown interface.
TEST_F(RtnlRequestTest, RouteArgumentErrorsSendNothing)
{
    struct Case {
        int dstLen;
        const char *dst, *gateway, *prefsrc, *ifname;
        int want;
    } const cases[] = {
        {129, "10.0.0.0", nullptr, nullptr, nullptr, -1},
        {-1, "10.0.0.0", nullptr, nullptr, nullptr, -1},
        {8, "", "", nullptr, nullptr, -2},
        {8, nullptr, nullptr, nullptr, "lo", -2},
        {8, "10.0.0.x", nullptr, nullptr, nullptr, -3},
        {8, "10.0.0.0", "fe80::1", nullptr, nullptr, -4},
        {8, "10.0.0.0", nullptr, "nonsense", nullptr, -5},
        {8, "10.0.0.0", nullptr, nullptr, "nosuch0", -6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rtnl_route_add(h, AF_INET, c.dst, c.dstLen, c.gateway, c.prefsrc, c.ifname, 0, 0), c.want);
    EXPECT_EQ(rtnl_route_add(nullptr, AF_INET, "10.0.0.0", 8, nullptr, nullptr, nullptr, 0, 0), -1);
    // No refused call reaches the send hook, including the one on a null handle.
    EXPECT_TRUE(sent.empty());
}

TEST_F(RtnlRequestTest, RefusedRouteRequestGivesMinus7)
{
    // The hook now reports a failed send, which route add turns into -7 after building the
    // request.
    result = -1;
    EXPECT_EQ(rtnl_route_add(h, AF_INET, "10.9.0.0", 16, nullptr, nullptr, "lo", 0, 0), -7);
}

// The family and prefix length go into ifaddrmsg and the address into one IFA_LOCAL attribute,
// with no IFA_ADDRESS.
TEST_F(RtnlRequestTest, AddressAddSendsLocalAddressOfSocketAddress)
{
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "10.1.2.3", &sin.sin_addr);
    ASSERT_EQ(rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&sin), 8, "lo"), 0);
    ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 8;
    ifa.ifa_index = lo;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE, 1, h->port_id,
                               raw(ifa) + attr(IFA_LOCAL, ipv4("10.1.2.3"))));

    // The refusals below cover an unsupported family, prefix 129, an unknown device and empty or
    // incomplete text; each gives -1 before sending.
    sockaddr unknown {};
    unknown.sa_family = AF_UNIX;
    EXPECT_EQ(rtnl_addr_add(h, &unknown, 8, "lo"), -1);
    EXPECT_EQ(rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&sin), 129, "lo"), -1);
    EXPECT_EQ(rtnl_addr_add(h, reinterpret_cast<sockaddr*>(&sin), 8, "nosuch0"), -1);
    EXPECT_EQ(rtnl_addr_add_text(h, AF_INET, "", 8, "lo"), -1);
    EXPECT_EQ(rtnl_addr_add_text(h, AF_INET, "10.1.2", 8, "lo"), -1);
    // Still one message: none of the refused calls was sent.
    EXPECT_EQ(sent.size(), 1u);
}

// Each refusal logs one line; a bad link-layer text names only the first part that failed, here
// "zz".
TEST_F(RtnlRequestTest, LinkSettingsOfMissingDeviceAreRefusedWithLogLine)
{
    EXPECT_EQ(rtnl_link_set_mtu(h, "nosuch0", 1400), -1);
    EXPECT_EQ(rtnl_link_set_up(h, "nosuch0", true), -1);
    EXPECT_EQ(rtnl_link_set_address(h, "lo", "zz:11"), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log.texts(),
              (std::vector<std::string> {"Cannot find device \"nosuch0\"\n", "Cannot find device \"nosuch0\"\n",
                                         "\"zz\" is invalid lladdr.\n"}));
}

// Parsed hex parts become six raw bytes in IFLA_ADDRESS on a plain SETLINK with the device index
// and change 0.
TEST_F(RtnlRequestTest, LinkSetAddressSendsParsedBytes)
{
    ASSERT_EQ(rtnl_link_set_address(h, "lo", "02:00:00:aa:bb:0c"), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              message(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 1, h->port_id,
                      linkHeader(0, static_cast<int>(lo)) + attr(IFLA_ADDRESS, Bytes {0x02, 0, 0, 0xaa, 0xbb, 0x0c})));
}

// With STP on, the 16-bit priority is expected directly after the STP state and before both 32-bit
// netfilter call flags.
TEST_F(RtnlRequestTest, BridgeWithStpSendsPriorityAfterStpState)
{
    ASSERT_EQ(rtnl_bridge_create(h, "br0", 1, 61440, 0, 1), 0);
    const Bytes data = attr32(IFLA_BR_FORWARD_DELAY, 0) + attr32(IFLA_BR_STP_STATE, 1) +
                       attr16(IFLA_BR_PRIORITY, 61440) + attr32(IFLA_BR_NF_CALL_IPTABLES, 1) +
                       attr32(IFLA_BR_NF_CALL_IP6TABLES, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWLINK, kCreate, 1, h->port_id,
                               linkHeader(0xFFFFFFFF) + attr(IFLA_IFNAME, text("br0", true)) +
                                   attr(IFLA_LINKINFO,
                                        attr(IFLA_INFO_KIND, text("bridge", false)) + attr(IFLA_INFO_DATA, data))));
}

// With STP off, no priority attribute appears even though 61440 is passed.
TEST_F(RtnlRequestTest, BridgeWithoutStpSendsNoPriority)
{
    ASSERT_EQ(rtnl_bridge_create(h, "br1", 0, 61440, 0, 1), 0);
    const Bytes data = attr32(IFLA_BR_FORWARD_DELAY, 0) + attr32(IFLA_BR_STP_STATE, 0) +
                       attr32(IFLA_BR_NF_CALL_IPTABLES, 1) + attr32(IFLA_BR_NF_CALL_IP6TABLES, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWLINK, kCreate, 1, h->port_id,
                               linkHeader(0xFFFFFFFF) + attr(IFLA_IFNAME, text("br1", true)) +
                                   attr(IFLA_LINKINFO,
                                        attr(IFLA_INFO_KIND, text("bridge", false)) + attr(IFLA_INFO_DATA, data))));
}

// The parent index attribute comes before the NUL-terminated name, and the 16-bit vlan ID sits
// inside IFLA_INFO_DATA.
TEST_F(RtnlRequestTest, VlanRequestNamesParentAndId)
{
    ASSERT_EQ(rtnl_vlan_create(h, "lo.100", "lo", 100), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              message(RTM_NEWLINK, kCreate, 1, h->port_id,
                      linkHeader(0xFFFFFFFF) + attr32(IFLA_LINK, lo) + attr(IFLA_IFNAME, text("lo.100", true)) +
                          attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, text("vlan", false)) +
                                                  attr(IFLA_INFO_DATA, attr16(IFLA_VLAN_ID, 100)))));
}

// A missing parent gives -2 and a log line; an empty name gives -1 without one, so only one line
// is expected.
TEST_F(RtnlRequestTest, VlanOnMissingParentGivesMinus2AndLogLine)
{
    EXPECT_EQ(rtnl_vlan_create(h, "v0", "nosuch0", 5), -2);
    EXPECT_EQ(rtnl_vlan_create(h, "", "lo", 5), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log.texts(), (std::vector<std::string> {"Cannot find link \"nosuch0\"\n"}));
}

// Unlike vlan, link info comes first and the parent index and unterminated name follow; mode is
// 32-bit, flags 16-bit.
TEST_F(RtnlRequestTest, IpvlanRequestCarriesModeFlagsAndMaster)
{
    ASSERT_EQ(rtnl_ipvlan_create(h, "lo", "ipv0", 1, 2), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWLINK, kCreate, 1, h->port_id,
                               linkHeader(0) +
                                   attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, text("ipvlan", false)) +
                                                           attr(IFLA_INFO_DATA, attr32(IFLA_IPVLAN_MODE, 1) +
                                                                                    attr16(IFLA_IPVLAN_FLAGS, 2))) +
                                   attr32(IFLA_LINK, lo) + attr(IFLA_IFNAME, text("ipv0", false))));
}

// Mode 0 leaves out IFLA_INFO_DATA entirely, leaving only the kind inside link info.
TEST_F(RtnlRequestTest, MacvlanWithModeZeroSendsNoData)
{
    ASSERT_EQ(rtnl_macvlan_create(h, "lo", "mv0", 0), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWLINK, kCreate, 1, h->port_id,
                               linkHeader(0) + attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, text("macvlan", false))) +
                                   attr32(IFLA_LINK, lo) + attr(IFLA_IFNAME, text("mv0", false))));
}

// Both the new name and the master name are checked: one character or sixteen characters give -1
// with no log; only the missing master logs a line.
TEST_F(RtnlRequestTest, MacvlanAndIpvlanRefuseNamesOfOneOrSixteenCharacters)
{
    EXPECT_EQ(rtnl_macvlan_create(h, "lo", "m", 1), -1);
    EXPECT_EQ(rtnl_macvlan_create(h, "lo", "abcdefghijklmnop", 1), -1);
    EXPECT_EQ(rtnl_ipvlan_create(h, "l", "ipv0", 1, 0), -1);
    EXPECT_EQ(rtnl_macvlan_create(h, "nosuch0", "mv0", 1), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(log.texts(), (std::vector<std::string> {"Cannot find master device \"nosuch0\"\n"}));
}

// The peer payload repeats a full ifinfomsg before its own name attribute, all nested under
// VETH_INFO_PEER.
TEST_F(RtnlRequestTest, VethRequestNestsPeerWithItsOwnHeader)
{
    ASSERT_EQ(rtnl_veth_create(h, "va", "vb"), 0);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes peer = linkHeader(0) + attr(IFLA_IFNAME, text("vb", false));
    EXPECT_EQ(sent[0], message(RTM_NEWLINK, kCreate, 1, h->port_id,
                               linkHeader(0) +
                                   attr(IFLA_LINKINFO, attr(IFLA_INFO_KIND, text("veth", false)) +
                                                           attr(IFLA_INFO_DATA, attr(VETH_INFO_PEER, peer))) +
                                   attr(IFLA_IFNAME, text("va", false))));
}

// An empty master name sends master index 0 instead of looking up a device.
TEST_F(RtnlRequestTest, SetMasterWithEmptyMasterDetaches)
{
    ASSERT_EQ(rtnl_link_set_master(h, "lo", ""), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_SETLINK, NLM_F_REQUEST | NLM_F_ACK, 1, h->port_id,
                               linkHeader(0, static_cast<int>(lo)) + attr32(IFLA_MASTER, 0)));
}

TEST_F(RtnlRequestTest, LinkDeleteAsksForAcknowledgement)
{
    ASSERT_EQ(rtnl_link_delete(h, "lo"), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0],
              message(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, 1, h->port_id, linkHeader(0, static_cast<int>(lo))));
    // An unknown name is refused with -1 and one log line before anything is sent.
    EXPECT_EQ(rtnl_link_delete(h, "nosuch0"), -1);
    EXPECT_EQ(log.texts(), (std::vector<std::string> {"Cannot find device \"nosuch0\"\n"}));
}

TEST_F(RtnlRequestTest, SetNetnsOpensNamespaceOrGivesItsCode)
{
    // -2 when the namespace cannot be opened, -3 when the device is unknown, 0 after a successful
    // send.
    EXPECT_EQ(rtnl_link_set_netns(h, "lo", "no-such-namespace"), -2);
    EXPECT_EQ(rtnl_link_set_netns(h, "nosuch0", "/proc/self/ns/net"), -3);
    ASSERT_EQ(rtnl_link_set_netns(h, "lo", "/proc/self/ns/net"), 0);
    ASSERT_EQ(sent.size(), 1u);
    const auto* n = reinterpret_cast<const nlmsghdr*>(sent[0].data());
    EXPECT_EQ(n->nlmsg_type, RTM_SETLINK);
    // One 8-byte attribute follows ifinfomsg: a 4-byte header and a 4-byte descriptor; the
    // descriptor value varies, so only type and length are checked.
    EXPECT_EQ(n->nlmsg_len, NLMSG_LENGTH(sizeof(ifinfomsg)) + 8);
    const auto* rta = reinterpret_cast<const rtattr*>(sent[0].data() + NLMSG_LENGTH(sizeof(ifinfomsg)));
    EXPECT_EQ(rta->rta_type, IFLA_NET_NS_FD);

    // A failed send on an otherwise valid move gives -4.
    result = -1;
    EXPECT_EQ(rtnl_link_set_netns(h, "lo", "/proc/self/ns/net"), -4);
}

// A 60-character name is refused with a negative result and errno ENAMETOOLONG, while a full path
// opens a descriptor.
TEST(RtnlNetnsOpenTest, RefusesNamesThatDoNotFitThePath)
{
    const std::string longName(60, 'n');
    errno = 0;
    EXPECT_LT(rtnl_netns_open(longName.c_str()), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    const int fd = rtnl_netns_open("/proc/self/ns/net");
    EXPECT_GE(fd, 0);
    close(fd);
}

// The flags equal `kCreate`; the destination attribute precedes the link-layer address.
TEST_F(RtnlRequestTest, NeighbourAddSendsDestinationAndLinkLayerAddress)
{
    ASSERT_EQ(rtnl_neighbor_add(h, AF_INET, "00:11:22:33:44:55", "10.0.0.9", NUD_PERMANENT, "lo"), 0);
    ndmsg nd {};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = static_cast<int>(lo);
    nd.ndm_state = NUD_PERMANENT;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], message(RTM_NEWNEIGH, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 1, h->port_id,
                               raw(nd) + attr(NDA_DST, ipv4("10.0.0.9")) +
                                   attr(NDA_LLADDR, Bytes {0x00, 0x11, 0x22, 0x33, 0x44, 0x55})));
}

TEST_F(RtnlRequestTest, NeighbourArgumentErrors)
{
    struct Case {
        int family;
        const char *lladdr, *dst, *ifname;
        int want;
        const char* line;
    } const cases[] = {
        {AF_INET, "", "10.0.0.1", "lo", -1, "Device and lladdr are required arguments.\n"},
        {AF_INET, nullptr, "10.0.0.1", "lo", -1, "Device and lladdr are required arguments.\n"},
        {AF_INET, "00:11:22:33:44:55", "10.0.0.1", "", -1, "Device and lladdr are required arguments.\n"},
        {0, "00:11:22:33:44:55", "10.0.0.1", "lo", -2, "Address family is required.\n"},
        {AF_INET, "00:11:22:33:44:55", "10.0.0.1", "nosuch0", -3, "Cannot find device \"nosuch0\"\n"},
        {AF_INET, "00:11:22:33:44:55", "fe80::1", "lo", -4, nullptr},
        {AF_INET, "zz:11", "10.0.0.1", "lo", -1, "\"zz\" is invalid lladdr.\n"},
        {AF_INET, "00:11:22:33:44:55:66:77:88", "10.0.0.1", "lo", -1,
         "\"00:11:22:33:44:55:66:77:88\" is invalid lladdr.\n"},
    };
    for (const auto& c : cases) {
        // Cleared per case so each case checks only the lines its own call logged.
        log.lines.clear();
        EXPECT_EQ(rtnl_neighbor_add(h, c.family, c.lladdr, c.dst, NUD_PERMANENT, c.ifname), c.want);
        EXPECT_EQ(log.texts(), c.line ? std::vector<std::string> {c.line} : std::vector<std::string> {});
    }
    log.lines.clear();
    // Delete applies the same required-argument rule as add.
    EXPECT_EQ(rtnl_neighbor_delete(h, AF_INET, "", "10.0.0.1", "lo"), -1);
    EXPECT_EQ(log.texts(), (std::vector<std::string> {"Device and lladdr are required arguments.\n"}));
    EXPECT_TRUE(sent.empty());
}

TEST(RtnlAttrTest, AddattrPastBoundLeavesMessageUnchangedAndSaysSo)
{
    // Aligned so the byte buffer can be used as a netlink header.
    alignas(nlmsghdr) uint8_t buf[64] = {};
    auto* n = reinterpret_cast<nlmsghdr*>(buf);
    n->nlmsg_len = NLMSG_LENGTH(0);
    // 16-byte header plus one 8-byte attribute makes nlmsg_len exactly 24, equal to the bound, so
    // this one fits.
    ASSERT_EQ(rtnl_addattr32(n, 24, 1, 7), 0);
    const Bytes before(buf, buf + sizeof(buf));

    testing::internal::CaptureStderr();
    // A second attribute would reach 32, past the bound of 24, so it is refused with a stderr line
    // and no byte changes.
    EXPECT_EQ(rtnl_addattr32(n, 24, 2, 8), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "addattr_l ERROR: message exceeded bound of 24\n");
    EXPECT_EQ(Bytes(buf, buf + sizeof(buf)), before);
    // The raw variant obeys the same bound: 24 + 5 exceeds 24.
    EXPECT_EQ(rtnl_addattr_raw(n, 24, 2, "x", 1), -1);
    EXPECT_EQ(Bytes(buf, buf + sizeof(buf)), before);
}

TEST(RtnlAttrTest, RawAttributeLeavesFillMarkUnpaddedAndNextAttributeAligns)
{
    alignas(nlmsghdr) uint8_t buf[64] = {};
    auto* n = reinterpret_cast<nlmsghdr*>(buf);
    n->nlmsg_len = NLMSG_LENGTH(0);
    // nlmsg_len grows by the unpadded 7 (4 + 3), giving 23.
    ASSERT_EQ(rtnl_addattr_raw(n, sizeof(buf), 5, "abc", 3), 0);
    EXPECT_EQ(n->nlmsg_len, 16u + 7u);
    // The next attribute starts at the aligned offset 24, so the length becomes 24 + 8 = 32; the
    // gap byte stays zero from the buffer's initialisation, matching `attr` padding.
    ASSERT_EQ(rtnl_addattr16(n, sizeof(buf), 6, 0x0102), 0);
    EXPECT_EQ(n->nlmsg_len, 16u + 8u + 8u);
    EXPECT_EQ(Bytes(buf + 16, buf + 32), attr(5, text("abc", false)) + attr16(6, 0x0102));
}

TEST(RtnlAttrTest, ParseKeepsLastOfEachTypeAndReportsDeficit)
{
    // Type 1 appears twice, type 9 is above the maximum of 3, and the last four bytes form a
    // header claiming length 32 on a little-endian host.
    const Bytes attrs = attr32(1, 10) + attr32(3, 30) + attr32(1, 11) + attr32(9, 90) + Bytes {0x20, 0, 1, 0};
    Bytes copy = attrs;
    // Maximum type 3 needs four slots, indices 0 to 3.
    rtattr* tb[4];
    RtnlCapture log;
    // The walk stops at the oversized header, logs the 4 bytes left as the deficit, and still
    // returns 0.
    EXPECT_EQ(rtnl_parse_attrs(tb, 3, reinterpret_cast<rtattr*>(copy.data()), static_cast<int>(copy.size())), 0);
    ASSERT_NE(tb[1], nullptr);
    // The later type-1 attribute replaced the earlier one, so 11 rather than 10.
    EXPECT_EQ(*static_cast<uint32_t*>(RTA_DATA(tb[1])), 11u);
    EXPECT_EQ(*static_cast<uint32_t*>(RTA_DATA(tb[3])), 30u);
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(tb[2], nullptr);
    EXPECT_EQ(log.lines,
              (std::vector<std::pair<int, std::string>> {{LOG_ERR, "NLMSG_ERROR: Deficit 4, rta_len=32\n"}}));

    // An unpadded last attribute is no deficit.
    log.lines.clear();
    // Eight bytes of the first attribute plus a 7-byte last one leave 15 bytes; an attribute
    // ending exactly at the end is accepted without padding.
    Bytes unpadded = attr32(1, 1) + Bytes {7, 0, 2, 0, 'a', 'b', 'c'};
    rtnl_parse_attrs(tb, 3, reinterpret_cast<rtattr*>(unpadded.data()), static_cast<int>(unpadded.size()));
    EXPECT_NE(tb[2], nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST(RtnlTextTest, LinkLayerAddressParse)
{
    struct Case {
        const char* in;
        int n;
        int want;
        Bytes bytes;
        const char* line;
    } const cases[] = {
        {"00:11:22:33:44:55", 32, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, nullptr},
        {"10.1.2.3", 32, 4, {10, 1, 2, 3}, nullptr},
        {"a:B:0c", 32, 3, {0x0a, 0x0b, 0x0c}, nullptr},
        {"zz:11", 32, -1, {}, "\"zz\" is invalid lladdr.\n"},
        {"11:100", 32, -1, {}, "\"100\" is invalid lladdr.\n"},
        {"11::22", 32, -1, {}, "\"\" is invalid lladdr.\n"},
        {"10.1.2.x", 32, -1, {}, "\"10.1.2.x\" is invalid lladdr.\n"},
        {"10.1.2.3", 3, -1, {}, nullptr},
        {"01:02:03", 2, -1, {}, "\"03\" is invalid lladdr.\n"},
    };
    for (const auto& c : cases) {
        RtnlCapture log;
        // The parser takes a non-const char*, so it gets a writable copy.
        std::string copy = c.in;
        uint8_t out[34];
        // 0xEE marks untouched bytes, so writes past `n` show up.
        memset(out, 0xEE, sizeof(out));
        EXPECT_EQ(rtnl_lladdr_parse(out, c.n, copy.data()), c.want) << c.in;
        if (c.want > 0) {
            EXPECT_EQ(Bytes(out, out + c.want), c.bytes) << c.in;
        }
        // Nothing is stored beyond n bytes.
        for (int i = c.n; i < static_cast<int>(sizeof(out)); ++i)
            EXPECT_EQ(out[i], 0xEE) << c.in;
        EXPECT_EQ(log.texts(), c.line ? std::vector<std::string> {c.line} : std::vector<std::string> {}) << c.in;
    }
}

TEST(RtnlTextTest, LinkLayerAddressTextByLength)
{
    const uint8_t v4[4] = {10, 0, 0, 1};
    const uint8_t mac[6] = {0x00, 0x1a, 0x2b, 0xc3, 0xd4, 0xef};
    uint8_t v6[16] = {0xfe, 0x80};
    v6[15] = 1;
    char out[46];
    // The length picks the format: 4 bytes dotted decimal, 6 colon hex, 16 IPv6 text, 0 an empty
    // string.
    EXPECT_STREQ(rtnl_lladdr_to_str(v4, 4, 0, out, sizeof(out)), "10.0.0.1");
    EXPECT_STREQ(rtnl_lladdr_to_str(mac, 6, 0, out, sizeof(out)), "00:1a:2b:c3:d4:ef");
    EXPECT_STREQ(rtnl_lladdr_to_str(v6, 16, 0, out, sizeof(out)), "fe80::1");
    EXPECT_STREQ(rtnl_lladdr_to_str(mac, 0, 0, out, sizeof(out)), "");

    // 20 bytes need 59 characters: only whole bytes that fit are written.
    uint8_t longAddr[20];
    for (int i = 0; i < 20; ++i)
        longAddr[i] = static_cast<uint8_t>(i);
    // Eight guard bytes after the 46 the call may use show that nothing is written past the given
    // size.
    char guarded[46 + 8];
    memset(guarded, 'G', sizeof(guarded));
    rtnl_lladdr_to_str(longAddr, 20, 0, guarded, 46);
    // Fifteen bytes take 44 characters plus a terminator, 45 in all; a sixteenth would need 48, so
    // output stops at 0e.
    EXPECT_STREQ(guarded, "00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e");
    EXPECT_EQ(std::string(guarded + 46, 8), std::string(8, 'G'));
}

TEST(RtnlTextTest, AddressToTextRefusesOtherFamiliesAndShortOutput)
{
    const uint8_t v4[4] = {192, 168, 1, 20};
    char out[46];
    EXPECT_EQ(rtnl_addr_to_str(out, sizeof(out), AF_INET, v4), 0);
    EXPECT_STREQ(out, "192.168.1.20");
    // AF_PACKET is not an address family the helper formats, so -1.
    EXPECT_EQ(rtnl_addr_to_str(out, sizeof(out), AF_PACKET, v4), -1);
    EXPECT_EQ(rtnl_addr_to_str(out, 8, AF_INET, v4), -1);
}

TEST(RtnlListTest, KeepsOrderAndFreesWithDestructors)
{
    // Static so the capture-free lambda, which must convert to a plain destructor pointer, can
    // still reach it.
    static std::vector<int> freed;
    freed.clear();
    rtnl_list* head = nullptr;
    static int values[3] = {1, 2, 3};
    for (int& v : values)
        ASSERT_EQ(rtnl_list_append(&head, &v, [](void* d) { freed.push_back(*static_cast<int*>(d)); }), 0);
    // The same data pointer may be appended again; with no destructor its node is freed without a
    // callback.
    ASSERT_EQ(rtnl_list_append(&head, &values[0], nullptr), 0);
    std::vector<int> seen;
    for (rtnl_list* n = head; n; n = n->next)
        seen.push_back(*static_cast<int*>(n->data));
    EXPECT_EQ(seen, (std::vector<int> {1, 2, 3, 1}));
    rtnl_list_free(head);
    // Destructors run in list order for the first three nodes only, so freeing the fourth node
    // adds nothing to `freed`.
    EXPECT_EQ(freed, (std::vector<int> {1, 2, 3}));
}

TEST(RtnlMessageWalkTest, StopsAtMessageLongerThanWhatRemains)
{
    // A 5-byte body gives length 21, padded to 24 in the buffer so the next message starts
    // aligned.
    Bytes buf = message(RTM_NEWLINK, 0, 1, 0, Bytes(5, 0));
    buf.resize(24, 0);
    buf = buf + message(NLMSG_DONE, 0, 1, 0, {});
    Bytes third = message(RTM_NEWLINK, 0, 1, 0, Bytes(8, 0));
    // The third header claims 24 bytes but only 20 are present.
    buf = buf + Bytes(third.begin(), third.begin() + 20);

    std::vector<int> types;
    int remaining = static_cast<int>(buf.size());
    for (auto* m = reinterpret_cast<nlmsghdr*>(buf.data()); rtnl_msg_ok(m, remaining); m = rtnl_msg_next(m, &remaining))
        types.push_back(m->nlmsg_type);
    EXPECT_EQ(types, (std::vector<int> {RTM_NEWLINK, NLMSG_DONE}));
    // 60 bytes remain at the start; stepping by the aligned 24 leaves 36, the 16-byte done message
    // leaves 20, and the truncated third message stops the walk there.
    EXPECT_EQ(remaining, 20);
}

// Collectors fed with messages as the kernel would send them.
class RtnlCollectTest : public ::testing::Test {
protected:
    void TearDown() override { rtnl_list_free(list); }
    // Each message is kept in `stored` before the collector sees it, and the collector appends to
    // `list` only when it keeps the entry.
    int collect(rtnl_collector c, Bytes msg, const void* filter = nullptr)
    {
        stored.push_back(std::move(msg));
        return c(reinterpret_cast<nlmsghdr*>(stored.back().data()), &list, filter);
    }
    size_t count() const
    {
        size_t n = 0;
        for (rtnl_list* l = list; l; l = l->next)
            ++n;
        return n;
    }
    // Moving a vector into `stored` keeps its heap buffer, so pointers passed to collectors stay
    // valid for the whole test.
    std::vector<Bytes> stored;
    rtnl_list* list = nullptr;
};

TEST_F(RtnlCollectTest, RouteKeepsTableAboveByteAndSkipsVanishedInterface)
{
    const Bytes route = routeHeader(16, RT_TABLE_UNSPEC, 139, RT_SCOPE_UNIVERSE) + attr32(RTA_TABLE, 1000) +
                        attr(RTA_DST, ipv4("10.9.0.0")) + attr(RTA_GATEWAY, ipv4("10.0.0.1")) +
                        attr32(RTA_PRIORITY, 50) + attr32(RTA_OIF, lo);
    // RTA_TABLE 1000 replaces the unspecified header table, and the output index is turned back
    // into the name lo.
    ASSERT_EQ(collect(rtnl_route_collect, message(RTM_NEWROUTE, NLM_F_MULTI, 1, 0, route)), 0);
    ASSERT_EQ(count(), 1u);
    const auto* r = static_cast<rtnl_route_info*>(list->data);
    EXPECT_EQ(r->table, 1000u);
    EXPECT_STREQ(r->dst, "10.9.0.0");
    EXPECT_STREQ(r->gateway, "10.0.0.1");
    EXPECT_EQ(r->prefsrc, nullptr);
    EXPECT_STREQ(r->dev, "lo");
    EXPECT_EQ(r->priority, 50u);
    EXPECT_EQ(r->protocol, 139);

    const Bytes gone =
        routeHeader(16, RT_TABLE_MAIN, 139, RT_SCOPE_LINK) + attr(RTA_DST, ipv4("10.8.0.0")) + attr32(RTA_OIF, 999999);
    // An index with no device returns 0 and adds no entry.
    EXPECT_EQ(collect(rtnl_route_collect, message(RTM_NEWROUTE, NLM_F_MULTI, 1, 0, gone)), 0);
    EXPECT_EQ(count(), 1u);
}

TEST_F(RtnlCollectTest, RouteFilterByInterfaceDropsRoutesWithoutOne)
{
    // Filtering by device drops a route that has no output interface at all.
    const rtnl_route_filter filter {"lo", 0};
    const Bytes noDev = routeHeader(0, RT_TABLE_MAIN, 139, RT_SCOPE_UNIVERSE) + attr(RTA_GATEWAY, ipv4("10.0.0.1"));
    EXPECT_EQ(collect(rtnl_route_collect, message(RTM_NEWROUTE, 0, 1, 0, noDev), &filter), 0);
    EXPECT_EQ(count(), 0u);
    // Filtering by protocol 4 drops a route whose protocol is 139.
    const rtnl_route_filter protocol {nullptr, 4};
    EXPECT_EQ(collect(rtnl_route_collect, message(RTM_NEWROUTE, 0, 1, 0, noDev), &protocol), 0);
    EXPECT_EQ(count(), 0u);
    // A message that is not a route returns 0 and adds nothing.
    EXPECT_EQ(collect(rtnl_route_collect, message(RTM_NEWLINK, 0, 1, 0, linkHeader(0))), 0);
    EXPECT_EQ(count(), 0u);
}

TEST_F(RtnlCollectTest, LinkCopiesOnlyWhatShortAttributesHold)
{
    Bytes stats;
    // Only 23 counters are present, so the collector copies those and leaves the rest at zero.
    for (uint64_t i = 1; i <= 23; ++i) // 184 bytes, as older kernels send
        stats = stats + raw(i);
    const Bytes link = linkHeader(0, static_cast<int>(lo)) + attr(IFLA_ADDRESS, Bytes {1, 2, 3, 4}) +
                       attr32(IFLA_MTU, 1500) + attr(IFLA_STATS64, stats);
    // No name attribute is sent; the name comes from the index, while the 4-byte address attribute
    // is not copied and stays null.
    ASSERT_EQ(collect(rtnl_link_collect, message(RTM_NEWLINK, 0, 1, 0, link)), 0);
    ASSERT_EQ(count(), 1u);
    const auto* l = static_cast<rtnl_link_info*>(list->data);
    EXPECT_STREQ(l->ifname, "lo");
    EXPECT_EQ(l->address, nullptr);
    EXPECT_EQ(l->mtu, 1500);
    EXPECT_EQ(l->stats[0], 1u);
    EXPECT_EQ(l->stats[22], 23u);
    EXPECT_EQ(l->stats[23], 0u);

    // Skipping a vanished index still returns 0 and leaves the count at one.
    EXPECT_EQ(collect(rtnl_link_collect, message(RTM_NEWLINK, 0, 1, 0, linkHeader(0, 999999))), 0);
    EXPECT_EQ(count(), 1u);
}

TEST_F(RtnlCollectTest, AddressAndNeighbourOfVanishedInterfaceAreSkipped)
{
    ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 8;
    ifa.ifa_index = 999999;
    EXPECT_EQ(collect(rtnl_addr_collect, message(RTM_NEWADDR, 0, 1, 0, raw(ifa) + attr(IFA_ADDRESS, ipv4("10.0.0.1")))),
              0);
    EXPECT_EQ(count(), 0u);
    ifa.ifa_index = lo;
    // A 2-byte address for an AF_INET entry makes the collector fail with -1.
    EXPECT_EQ(collect(rtnl_addr_collect, message(RTM_NEWADDR, 0, 1, 0, raw(ifa) + attr(IFA_ADDRESS, Bytes {1, 2}))),
              -1);

    // Catches any lines the neighbour collector logs; they are not compared.
    RtnlCapture log;
    ndmsg nd {};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = 999999;
    EXPECT_EQ(collect(rtnl_neighbor_collect, message(RTM_NEWNEIGH, 0, 1, 0, raw(nd) + attr(NDA_DST, ipv4("10.0.0.2")))),
              0);
    EXPECT_EQ(count(), 0u);
}

TEST(RtnlPrintTest, NeighbourEventLogsEachFieldAndNamedBits)
{
    ndmsg nd {};
    nd.ndm_family = AF_INET;
    nd.ndm_ifindex = static_cast<int>(lo);
    nd.ndm_state = NUD_REACHABLE;
    // NTF_ROUTER plus an unnamed 0x40 bit prints as hex c0, but only ROUTER gets a name line.
    nd.ndm_flags = NTF_ROUTER | 0x40;
    nda_cacheinfo ci {};
    ci.ndm_confirmed = 300;
    ci.ndm_used = 200;
    ci.ndm_updated = 100;
    ci.ndm_refcnt = 2;
    Bytes msg =
        message(RTM_NEWNEIGH, 0, 0, 0,
                raw(nd) + attr(NDA_DST, ipv4("10.0.0.2")) + attr(NDA_LLADDR, Bytes {0, 0x11, 0x22, 0x33, 0x44, 0x55}) +
                    attr(NDA_CACHEINFO, raw(ci)) + attr32(NDA_PROBES, 3));
    RtnlCapture log;
    EXPECT_EQ(rtnl_print_neighbor_event(reinterpret_cast<nlmsghdr*>(msg.data())), 0);
    const long hz = sysconf(_SC_CLK_TCK);
    // The second cache line divides the tick counts by the clock rate, in the order used,
    // confirmed, updated; with 100 ticks a second that reads 2/3/1.
    const std::string used = "NDA_CACHEINFO: used " + std::to_string(200 / hz) + "/" + std::to_string(300 / hz) + "/" +
                             std::to_string(100 / hz);
    // Order matters: each entry is one log call, and entries without a newline are fragments of
    // one printed record.
    EXPECT_EQ(log.texts(), (std::vector<std::string> {
                               "**Family: 2, interface: " + std::to_string(lo) + ", state: 2, flags: c0, type: 0\n",
                               "NDA_DST: 10.0.0.2\n",
                               "NDA_CACHEINFO:  Confirm: 300, used: 200, updated: 100, refcnt: 2\n",
                               "NDA_CACHEINFO: ref 2",
                               used,
                               "Device lo ",
                               "NDA_LLADDR:  00:11:22:33:44:55 (len = 6)",
                               "NDA_PROBES: probes 3",
                               "ROUTER,",
                               "REACHABLE",
                               "Adding lladdr 00:11:22:33:44:55 to destination 10.0.0.2\n",
                           }));
    // Every line of a neighbour event is logged at info priority.
    for (const auto& line : log.lines)
        EXPECT_EQ(line.first, LOG_INFO);
}

TEST(RtnlPrintTest, NeighbourEventRejectsOtherTypesAndShortMessages)
{
    RtnlCapture log;
    Bytes other = message(RTM_NEWLINK, 0x2, 0, 0, linkHeader(0));
    // Another message type returns 0 but logs its length, type and flags in hex: 0x20 is 16 + 16
    // for the header and ifinfomsg.
    EXPECT_EQ(rtnl_print_neighbor_event(reinterpret_cast<nlmsghdr*>(other.data())), 0);
    Bytes shortMsg = message(RTM_DELNEIGH, 0, 0, 0, Bytes(8, 0));
    // An 8-byte body is 4 bytes short of ndmsg, reported as length -4 and returned as -1.
    EXPECT_EQ(rtnl_print_neighbor_event(reinterpret_cast<nlmsghdr*>(shortMsg.data())), -1);
    EXPECT_EQ(log.lines,
              (std::vector<std::pair<int, std::string>> {{LOG_ERR, "Not RTM_NEWNEIGH: 00000020 00000010 00000002\n"},
                                                         {LOG_ERR, "NLMSG_ERROR: wrong nlmsg len -4\n"}}));
}

TEST(RtnlPrintTest, RouteAddressAndLinkEventLines)
{
    RtnlCapture log;
    Bytes added = message(RTM_NEWROUTE, 0, 0, 0,
                          routeHeader(16, RT_TABLE_MAIN, 139, 0) + attr(RTA_DST, ipv4("10.1.0.0")) +
                              attr(RTA_GATEWAY, ipv4("10.0.0.1")));
    // Without attributes the destination prints empty and the gateway as "*".
    Bytes deleted = message(RTM_DELROUTE, 0, 0, 0, routeHeader(0, RT_TABLE_MAIN, 139, 0));
    Bytes notRoute = message(RTM_NEWADDR, 0, 0, 0, Bytes(8, 0));
    EXPECT_EQ(rtnl_print_route_event(reinterpret_cast<nlmsghdr*>(added.data())), 0);
    EXPECT_EQ(rtnl_print_route_event(reinterpret_cast<nlmsghdr*>(deleted.data())), 0);
    // A non-route message handed to the route printer gives -1.
    EXPECT_EQ(rtnl_print_route_event(reinterpret_cast<nlmsghdr*>(notRoute.data())), -1);

    ifaddrmsg ifa {};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = 8;
    ifa.ifa_index = lo;
    Bytes addr = message(RTM_DELADDR, 0, 0, 0, raw(ifa) + attr(IFA_ADDRESS, ipv4("127.0.0.1")));
    EXPECT_EQ(rtnl_print_addr_event(reinterpret_cast<nlmsghdr*>(addr.data())), 0);
    ifa.ifa_index = 999999;
    Bytes gone = message(RTM_NEWADDR, 0, 0, 0, raw(ifa));
    // An unknown interface index makes the address printer return -1 and log nothing.
    EXPECT_EQ(rtnl_print_addr_event(reinterpret_cast<nlmsghdr*>(gone.data())), -1);

    ifinfomsg ifi {};
    ifi.ifi_flags = IFF_UP; // up but not running
    Bytes link = message(RTM_NEWLINK, 0, 0, 0,
                         raw(ifi) + attr(IFLA_IFNAME, text("averyveryverylongname", false)) +
                             attr(IFLA_ADDRESS, Bytes {0, 0x11, 0x22, 0x33, 0x44, 0x55}) + attr32(IFLA_MTU, 1500));
    // Adding or deleting follows IFF_RUNNING, not the message type: this new-link message prints
    // as deleting, and the name is cut to 15 characters.
    EXPECT_EQ(rtnl_print_link_event(reinterpret_cast<nlmsghdr*>(link.data())), 0);
    ifi.ifi_flags = IFF_UP | IFF_RUNNING;
    Bytes running = message(RTM_DELLINK, 0, 0, 0, raw(ifi) + attr(IFLA_IFNAME, text("eth0", true)));
    // Missing address and MTU attributes print as empty and 0.
    EXPECT_EQ(rtnl_print_link_event(reinterpret_cast<nlmsghdr*>(running.data())), 0);

    EXPECT_EQ(log.texts(), (std::vector<std::string> {
                               "Adding route to destination 10.1.0.0/16, gateway 10.0.0.1\n",
                               "Deleting route from destination , gateway *\n",
                               "Deleting address from interface lo: addr=127.0.0.1/8\n",
                               "Deleting link from interface averyveryverylo: hwaddr=00:11:22:33:44:55, mtu=1500\n",
                               "Adding link to interface eth0: hwaddr=, mtu=0\n",
                           }));
}

TEST(RtnlLogTest, CutsLongTextsTo499Characters)
{
    RtnlCapture log;
    const std::string longText(700, 'x');
    // A 700-character message is logged as a single line holding only its first 499 characters.
    rtnl_log(LOG_WARNING, "%s", longText.c_str());
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].second, std::string(499, 'x'));
}

} // namespace
