// The L3 domain: the packet path's domain built from the own LSI, the ARP
// answer for the own address, the address set, routes and their resolution.

#include "datapath/L3Domain.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "datapath/pkt_path.h"
#include "datapath/pktbuf.h"
#include "support/PktPathTestThread.h"

namespace {

// The requester's MAC: arpRequest always uses it as the Ethernet source, and also as the sender
// hardware address unless another sha is passed.
const uint8_t kRequester[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kOwnMac[6] = {0x4a, 0x06, 0x6a, 0x01, 0x02, 0x03};

// Writes a dotted IPv4 address at byte offset at, in network order as inet_pton gives it, into an
// already sized frame.
void putIp(std::vector<uint8_t>& f, size_t at, const char* text)
{
    in_addr a {};
    inet_pton(AF_INET, text, &a);
    memcpy(f.data() + at, &a, 4);
}

// A 42-byte Ethernet ARP request, written out byte by byte.
std::vector<uint8_t> arpRequest(const char* sender, const char* target, const uint8_t* dst = kBroadcast,
                                const uint8_t* sha = kRequester)
{
    // Layout: destination at 0, source at 6, EtherType at 12, then the 28-byte ARP body: sender
    // hardware at 22, sender IP at 28, target hardware at 32 (left zero), target IP at 38; 14 + 28
    // = 42 bytes.
    std::vector<uint8_t> f(42, 0);
    memcpy(f.data(), dst, 6);
    // The Ethernet source stays kRequester even when sha differs, which is how the test builds a
    // frame whose sender MAC does not match its source.
    memcpy(f.data() + 6, kRequester, 6);
    // EtherType ARP, hardware type Ethernet, protocol IPv4, address lengths 6 and 4, then the
    // operation, whose low byte lands at offset 21 (1 = request).
    const uint8_t hdr[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01};
    memcpy(f.data() + 12, hdr, sizeof hdr);
    memcpy(f.data() + 22, sha, 6);
    putIp(f, 28, sender);
    putIp(f, 38, target);
    return f;
}

// Takes the frame by value so the caller's copy stays whole; cutting a 42-byte request to 41 drops
// the last byte of the target IP.
std::vector<uint8_t> truncated(std::vector<uint8_t> frame, size_t length)
{
    frame.resize(length);
    return frame;
}

// Collects l3domain_dump's output in an open_memstream buffer; text and size are only final after
// fclose, so the string is built after it and the buffer freed last.
std::string dumpText(const L3Domain* domain)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    l3domain_dump(domain, out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

class L3DomainTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        in_addr lsi {};
        inet_pton(AF_INET, "10.1.2.3", &lsi);
        pkt_path_set_lsi(lsi.s_addr);
        // Must come after pkt_path_set_lsi, since the domain is built from the LSI set there.
        domain = setup_lsi_l3_domain();
        ASSERT_NE(nullptr, domain);
        pkt = thread.alloc();
        ASSERT_NE(nullptr, pkt);
    }
    void TearDown() override
    {
        thread.free(pkt);
        l3domain_free(domain);
    }
    // Loads the frame into the buffer and sets the port group to -1, so each test can see whether
    // l3domain_arp_reply claimed the frame (0) or left it alone.
    bool answer(const std::vector<uint8_t>& frame)
    {
        memcpy(pkt->data + pkt->offset, frame.data(), frame.size());
        pkt->len = int(frame.size());
        pkt->in_port_group_id = -1;
        return l3domain_arp_reply(domain, pkt);
    }
    // The buffer's bytes as they are now, including any rewrite done in place.
    std::vector<uint8_t> frame() const
    {
        return std::vector<uint8_t>(pkt->data + pkt->offset, pkt->data + pkt->offset + pkt->len);
    }

    testsupport::PktPathTestThread thread {64};
    L3Domain* domain = nullptr;
    pkt_buf* pkt = nullptr;
};

TEST_F(L3DomainTest, OwnLsiGivesTheDomainWithItsOverlayMac)
{
    EXPECT_STREQ("4a:06:6a:01:02:03", pkt_path_own_mac_text());
    EXPECT_EQ(0, memcmp(kOwnMac, domain->mac.bytes(), 6));
    // The dump shows the MAC, the single address as a /8 prefix and an empty route section; a null
    // domain prints nothing.
    EXPECT_EQ("MAC Address:\n    4a:06:6a:01:02:03\n\nIP Addresses:\n    10.1.2.3/8\n\nRoutes:\n", dumpText(domain));
    EXPECT_EQ("", dumpText(nullptr));
}

TEST_F(L3DomainTest, AnswersArpRequestForTheOwnLsiInPlace)
{
    ASSERT_TRUE(answer(arpRequest("10.200.0.9", "10.1.2.3")));

    std::vector<uint8_t> expect(42, 0);
    memcpy(expect.data(), kRequester, 6);
    memcpy(expect.data() + 6, kOwnMac, 6);
    const uint8_t hdr[] = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02};
    memcpy(expect.data() + 12, hdr, sizeof hdr);
    memcpy(expect.data() + 22, kOwnMac, 6);
    putIp(expect, 28, "10.1.2.3");
    memcpy(expect.data() + 32, kRequester, 6);
    putIp(expect, 38, "10.200.0.9");
    EXPECT_EQ(expect, frame());
    // A reply is marked with port group 0.
    EXPECT_EQ(0, pkt->in_port_group_id);
}

TEST_F(L3DomainTest, LeavesOtherFramesUntouched)
{
    const uint8_t otherMac[6] = {0x02, 0, 0, 0, 0, 9};
    // Each case must be refused with its bytes and its port group of -1 unchanged.
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"sender outside the /8", arpRequest("11.0.0.1", "10.1.2.3")},
        {"target not an own address", arpRequest("10.200.0.9", "10.9.9.9")},
        {"sender MAC differs from Ethernet source", arpRequest("10.200.0.9", "10.1.2.3", kBroadcast, otherMac)},
        {"unicast to another MAC", arpRequest("10.200.0.9", "10.1.2.3", otherMac)},
        {"41 bytes", truncated(arpRequest("10.200.0.9", "10.1.2.3"), 41)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(answer(c.frame)) << c.name;
        EXPECT_EQ(c.frame, frame()) << c.name;
        EXPECT_EQ(-1, pkt->in_port_group_id) << c.name;
    }
    // Unicast to the own MAC is answered; a reply (operation 2) is not.
    EXPECT_TRUE(answer(arpRequest("10.200.0.9", "10.1.2.3", kOwnMac)));
    auto reply = arpRequest("10.200.0.9", "10.1.2.3");
    // Offset 21 holds the low byte of the ARP operation; 2 turns the request into a reply.
    reply[21] = 2;
    EXPECT_FALSE(answer(reply));
    EXPECT_FALSE(l3domain_arp_reply(nullptr, pkt));
}

TEST_F(L3DomainTest, HoldsOneEntryPerAddress)
{
    EXPECT_FALSE(l3domain_add_addr(domain, "10.1.2.3/16"));
    EXPECT_FALSE(l3domain_del_addr(domain, IpPrefix("10.1.2.3", 16u)));
    // An address without a prefix length is stored as /32.
    EXPECT_TRUE(l3domain_add_addr(domain, "192.168.5.1"));
    EXPECT_EQ(32, domain->addresses.at(IpAddr::fromString("192.168.5.1")).length());
    EXPECT_TRUE(l3domain_del_addr(domain, IpPrefix("192.168.5.1", 32u)));
    EXPECT_FALSE(l3domain_add_addr(nullptr, "10.0.0.1/8"));
    EXPECT_FALSE(l3domain_add_addr(domain, "not an address"));
}

TEST_F(L3DomainTest, RoutesNeedAnOnLinkGatewayAndResolveThroughIt)
{
    EXPECT_FALSE(l3domain_add_route(domain, "172.16.0.0/12", "192.168.1.1")); // gateway off-link
    ASSERT_TRUE(l3domain_add_route(domain, "172.16.0.0/12", "10.0.0.254"));
    EXPECT_FALSE(l3domain_add_route(domain, "172.16.0.0/12", "10.0.0.253")); // destination present
    EXPECT_TRUE(l3domain_add_route(domain, "172.17.0.1/16", "10.0.0.2")); // host bits: matches nothing
    EXPECT_EQ(IpAddr::fromString("10.4.4.4"), l3domain_next_hop(domain, IpAddr::fromString("10.4.4.4")));
    EXPECT_EQ(IpAddr::fromString("10.0.0.254"), l3domain_next_hop(domain, IpAddr::fromString("172.17.9.9")));
    EXPECT_FALSE(l3domain_next_hop(domain, IpAddr::fromString("8.8.8.8")).isSet());
    // Routes are taken shortest prefix first, so the default route comes first.
    ASSERT_TRUE(l3domain_add_route(domain, "0.0.0.0/0", "10.0.0.1"));
    EXPECT_EQ(IpAddr::fromString("10.0.0.1"), l3domain_next_hop(domain, IpAddr::fromString("8.8.8.8")));
    // The IPv4 default route does not cover an IPv6 destination.
    EXPECT_FALSE(l3domain_next_hop(domain, IpAddr::fromString("2001:db8::1")).isSet());

    const IpPrefix* via = l3domain_resolve(domain, IpAddr::fromString("172.20.0.1"));
    ASSERT_NE(nullptr, via);
    EXPECT_EQ("10.1.2.3/8", via->toString());
    EXPECT_EQ(nullptr, l3domain_resolve(domain, IpAddr::fromString("2001:db8::1")));

    // Dump order follows prefix length: /0, then /12, then /16, each with its gateway.
    EXPECT_EQ("MAC Address:\n    4a:06:6a:01:02:03\n\nIP Addresses:\n    10.1.2.3/8\n\nRoutes:\n"
              "    0.0.0.0/0 via 10.0.0.1\n    172.16.0.0/12 via 10.0.0.254\n    172.17.0.1/16 via 10.0.0.2\n",
              dumpText(domain));
    EXPECT_TRUE(l3domain_del_route(domain, IpPrefix("172.16.0.0", 12u)));
    // The route is already gone, so a second delete reports failure.
    EXPECT_FALSE(l3domain_del_route(domain, IpPrefix("172.16.0.0", 12u)));
}

TEST_F(L3DomainTest, ResolveEndsOnAGatewayReachedOnlyThroughItself)
{
    // 20.0.0.1 is on-link when the route is added, then the address goes.
    ASSERT_TRUE(l3domain_add_addr(domain, "20.0.0.9/24"));
    ASSERT_TRUE(l3domain_add_route(domain, "20.0.0.0/24", "20.0.0.1"));
    ASSERT_TRUE(l3domain_del_addr(domain, IpPrefix("20.0.0.9", 24u)));
    EXPECT_EQ(nullptr, l3domain_resolve(domain, IpAddr::fromString("20.0.0.5")));
}

} // namespace
