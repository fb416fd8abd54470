/*
 * Pins down IpAddr and SockAddr: parsing and printing text, equality, ordering, hashing, netmask
 * and prefix-length helpers, classification, IPv4-mapped conversion and conversion to and from
 * socket address structures. Failures are written to standard error, so tests capture it and
 * compare the exact lines. The static assertions keep both types copyable as plain bytes, and keep
 * SockAddr as large as sockaddr_in6 so that either family fits in it.
 */
#include "netlink/IpAddr.h"
#include "netlink/SockAddr.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <type_traits>
#include <unordered_set>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

static_assert(std::is_trivially_copyable_v<IpAddr>);
static_assert(std::is_trivially_copyable_v<SockAddr>);
static_assert(sizeof(SockAddr) == sizeof(sockaddr_in6));

namespace {

struct ParseCase {
    const char* text;
    uint16_t family; // 0: refused
    const char* printed;
};

// Every refused text leaves the address unset, prints as "invalid" and writes exactly one stderr
// line naming it. Accepted IPv6 text prints in lower-case compressed form, so 2001:DB8:0:0::1
// becomes 2001:db8::1.
TEST(IpAddrTest, ParsesFamilyFromTheFirstFiveCharacters)
{
    const ParseCase cases[] = {
        {"10.0.0.1", AF_INET, "10.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"fe80::1", AF_INET6, "fe80::1"},
        {"2001:DB8:0:0::1", AF_INET6, "2001:db8::1"},
        {"::ffff:1.2.3.4", AF_INET6, "::ffff:1.2.3.4"},
        {"12345.6", 0, "invalid"},
        {"abcde::1", 0, "invalid"},
        {"", 0, "invalid"},
        {"fe80::1%eth0", 0, "invalid"},
        {" 10.0.0.1", 0, "invalid"},
        {"10.0.0.300", 0, "invalid"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        IpAddr a = IpAddr::fromString(c.text);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(a.family(), c.family) << c.text;
        EXPECT_EQ(a.isSet(), c.family != 0) << c.text;
        EXPECT_EQ(a.toString(), c.printed) << c.text;
        EXPECT_EQ(err, c.family ? "" : std::string("Address conversion failed for ") + c.text + "\n") << c.text;
    }
}

TEST(IpAddrTest, RefusesTextWithEmbeddedNul)
{
    CaptureStderr();
    // The view is 10 bytes long, so the NUL and the trailing x are part of the text and must make
    // it invalid rather than be cut off at the NUL.
    IpAddr a = IpAddr::fromString(std::string_view("10.0.0.1\0x", 10));
    GetCapturedStderr();
    EXPECT_FALSE(a.isSet());
}

TEST(IpAddrTest, InvalidAddressesAreEqualAndFamiliesNeverMix)
{
    CaptureStderr();
    IpAddr bad1 = IpAddr::fromString("12345.6");
    IpAddr bad2 = IpAddr::fromString("nonsense");
    GetCapturedStderr();
    // Two refused texts compare equal to each other and to none, while the unspecified v4 and v6
    // addresses differ by family.
    EXPECT_EQ(bad1, bad2);
    EXPECT_EQ(bad1, IpAddr::none);
    EXPECT_NE(bad1, IpAddr::anyV4);
    EXPECT_NE(IpAddr::anyV4, IpAddr::anyV6);
    IpAddr mapped = IpAddr::fromString("10.0.0.1");
    // The v4-mapped IPv6 form is a different address from the plain IPv4 one, since the families
    // differ.
    mapped.toV4Mapped();
    EXPECT_NE(mapped, IpAddr::fromString("10.0.0.1"));
    EXPECT_TRUE(IpAddr::fromString("10.0.0.1").equals("10.0.0.1"));
}

TEST(IpAddrTest, OrdersIpv4ByLittleEndianWordAndBeforeIpv6)
{
    IpAddr a = IpAddr::fromString("10.0.0.2");
    IpAddr b = IpAddr::fromString("11.0.0.1");
    IpAddr v6 = IpAddr::fromString("::1");
    EXPECT_TRUE(b < a);
    EXPECT_FALSE(a < b);
    EXPECT_TRUE(a < v6);
    EXPECT_TRUE(b < v6);
    EXPECT_TRUE(IpAddr::none < a);
    std::set<IpAddr> s {a, b, v6, IpAddr::fromString("10.0.0.2")};
    EXPECT_EQ(s.size(), 3u);
}

TEST(IpAddrTest, HashesLikeEquality)
{
    IpAddrHash h;
    EXPECT_EQ(h(IpAddr::fromString("10.0.0.1")), 0x0100000au);
    EXPECT_EQ(h(IpAddr::fromString("2001:db8::1")), 0x58a8ef40145e1u);
    // Unset addresses compare equal whatever bytes they carry.
    const uint8_t junk[4] = {1, 2, 3, 4};
    // Family 0 marks the address unset, so its four junk bytes play no part in equality or
    // hashing.
    IpAddr unsetWithBytes(junk, 0);
    EXPECT_EQ(unsetWithBytes, IpAddr::none);
    EXPECT_EQ(h(unsetWithBytes), h(IpAddr::none));
    std::unordered_set<IpAddr, IpAddrHash> set {IpAddr::fromString("10.0.0.1"), IpAddr::fromString("10.0.0.1")};
    EXPECT_EQ(set.size(), 1u);
}

TEST(IpAddrTest, NetmaskForBuildsMaskOrRefusesOversizedLength)
{
    IpAddr m;
    // Twenty bits give 255.255 and then 240 (binary 11110000) in the third byte. For IPv6, 65 bits
    // give four full ffff groups and 8000 in the fifth.
    EXPECT_TRUE(IpAddr::netmaskFor(AF_INET, 20, m));
    EXPECT_EQ(m.toString(), "255.255.240.0");
    EXPECT_TRUE(IpAddr::netmaskFor(AF_INET6, 65, m));
    EXPECT_EQ(m.toString(), "ffff:ffff:ffff:ffff:8000::");

    IpAddr untouched = IpAddr::fromString("1.2.3.4");
    CaptureStderr();
    // A length above 32 or 128 returns false, logs one line each time and leaves the output
    // address as it was.
    EXPECT_FALSE(IpAddr::netmaskFor(AF_INET, 33, untouched));
    EXPECT_FALSE(IpAddr::netmaskFor(AF_INET6, 129, untouched));
    EXPECT_EQ(GetCapturedStderr(), "illegal netmask size for addr_fam = AF_INET, size = 33\n"
                                   "illegal netmask size for addr_fam = AF_INET6, size = 129\n");
    EXPECT_EQ(untouched.toString(), "1.2.3.4");
}

TEST(IpAddrTest, MaskingWithOversizedLengthReportsAndChangesNothing)
{
    IpAddr a = IpAddr::fromString("10.1.2.3");
    a.applyPrefixLength(16);
    EXPECT_EQ(a.toString(), "10.1.0.0");
    CaptureStderr();
    a = IpAddr::fromString("10.1.2.3");
    // Length 33 gives no valid mask, so two lines are logged, one for the mask and one for the
    // family mismatch, and the address keeps its host bits.
    a.applyPrefixLength(33);
    EXPECT_EQ(GetCapturedStderr(), "illegal netmask size for addr_fam = AF_INET, size = 33\n"
                                   "applyNetmask - address family mismatch: addr = 10.1.2.3, netmask = invalid\n");
    EXPECT_EQ(a.toString(), "10.1.2.3");
}

TEST(IpAddrTest, PrefixLengthOfNetmaskScansUpToFirstNonFullByte)
{
    const std::pair<const char*, uint16_t> cases[] = {
        {"255.255.255.0", 24},         {"255.255.255.255", 32}, {"0.0.0.0", 0},
        {"255.255.0.255", 16},         {"255.255.254.1", 23},   {"255.255.255.7", ADDR_UNKNOWN},
        {"ffff:ffff:ffff:ffff::", 64}, {"mask", ADDR_UNKNOWN},
    };
    for (const auto& [text, length] : cases)
        EXPECT_EQ(prefixLengthOfNetmask(text), length) << text;
}

TEST(IpAddrTest, PrefixLengthOfTextReadsNumberAfterLastSlash)
{
    // Without a slash the full length of the family is returned. Otherwise the number after the
    // last slash is read, with leading space allowed and trailing text ignored, and it is not
    // checked against the family, so /33 stands. A non-address before the slash, no digits, a
    // negative value or one beyond 16 bits gives ADDR_UNKNOWN.
    const std::pair<const char*, uint16_t> cases[] = {
        {"10.0.0.0", 32},
        {"2001:db8::", 128},
        {"10.1.2.3/24", 24},
        {"10.0.0.0/33", 33},
        {"10.0.0.0/8/16", 16},
        {"10.0.0.0/ 7x", 7},
        {"host/24", ADDR_UNKNOWN},
        {"10.0.0.0/abc", ADDR_UNKNOWN},
        {"10.0.0.0/", ADDR_UNKNOWN},
        // 16 bits would wrap these into plausible lengths.
        {"10.0.0.0/65560", ADDR_UNKNOWN},
        {"10.0.0.0/-1", ADDR_UNKNOWN},
        {"10.0.0.0/99999999999999999999999", ADDR_UNKNOWN},
    };
    for (const auto& [text, length] : cases)
        EXPECT_EQ(prefixLengthOfText(text), length) << text;
}

TEST(IpAddrTest, PrefixSuffixHelpers)
{
    EXPECT_TRUE(hasPrefixSuffix("10.0.0.0/8"));
    EXPECT_TRUE(hasPrefixSuffix("::/128"));
    // "/24" has nothing before the slash, so it has no suffix.
    EXPECT_FALSE(hasPrefixSuffix("/24"));
    EXPECT_FALSE(hasPrefixSuffix("1/2345"));
    // stripPrefixSuffix removes only the last slash and what follows it; text without a slash
    // comes back unchanged.
    EXPECT_EQ(stripPrefixSuffix("10.0.0.0/8/9"), "10.0.0.0/8");
    EXPECT_EQ(stripPrefixSuffix("10.0.0.0"), "10.0.0.0");
    // An unknown family number is named AF_UNSPEC.
    EXPECT_STREQ(addrFamilyName(7), "AF_UNSPEC");
}

TEST(IpAddrTest, ClassifiesAddresses)
{
    struct Case {
        const char* text;
        bool unicast, linkLocal;
    } cases[] = {
        {"10.0.0.1", true, false},         {"224.0.0.1", false, false}, {"239.255.255.255", false, false},
        {"255.255.255.255", false, false}, {"fe80::1", true, true},     {"febf::1", true, true},
        {"fec0::1", true, false},          {"ff02::1", false, false},
    };
    for (const auto& c : cases) {
        IpAddr a = IpAddr::fromString(c.text);
        EXPECT_EQ(a.isUnicast(), c.unicast) << c.text;
        EXPECT_EQ(a.isLinkLocal(), c.linkLocal) << c.text;
    }
    // An unset address is not unicast.
    EXPECT_FALSE(IpAddr::none.isUnicast());
    EXPECT_TRUE(IpAddr::fromString("7f00::1").isV6FirstByte7f());
}

TEST(IpAddrTest, V4MappedRoundTrip)
{
    IpAddr a = IpAddr::fromString("192.0.2.7");
    // The IPv4 address is rewritten in place as ::ffff:a.b.c.d. fromV4Mapped reverses this and
    // gives back an address equal in value and in hash.
    a.toV4Mapped();
    EXPECT_EQ(a.toString(), "::ffff:192.0.2.7");
    EXPECT_TRUE(a.isV4Mapped());
    a.fromV4Mapped();
    EXPECT_EQ(a, IpAddr::fromString("192.0.2.7"));
    EXPECT_EQ(IpAddrHash()(a), IpAddrHash()(IpAddr::fromString("192.0.2.7")));
    EXPECT_FALSE(a.isV4Mapped());
}

TEST(IpAddrTest, ConvertsToAndFromSocketAddresses)
{
    sockaddr_in6 out;
    // Filling with 0xAB shows that toSockaddr writes the family and clears the port and scope id
    // instead of leaving old bytes in them.
    std::memset(&out, 0xAB, sizeof out);
    IpAddr::fromString("2001:db8::5").toSockaddr(reinterpret_cast<sockaddr*>(&out));
    EXPECT_EQ(out.sin6_family, AF_INET6);
    EXPECT_EQ(out.sin6_port, 0);
    EXPECT_EQ(out.sin6_scope_id, 0u);
    EXPECT_EQ(IpAddr(reinterpret_cast<sockaddr*>(&out)).toString(), "2001:db8::5");
    // A null sockaddr gives an unset address.
    EXPECT_FALSE(IpAddr(static_cast<const sockaddr*>(nullptr)).isSet());

    sockaddr other {};
    other.sa_family = AF_UNIX;
    // A family other than IPv4 or IPv6 is kept as given but prints as an empty string.
    IpAddr foreign(&other);
    EXPECT_EQ(foreign.family(), AF_UNIX);
    EXPECT_EQ(foreign.toString(), "");
}

// --- SockAddr ---

TEST(SockAddrTest, TextConstructorReportsByFamily)
{
    struct Case {
        const char* text;
        int family;
        const char* err;
    } cases[] = {
        {"192.0.2.1", AF_INET, ""},
        {"abc", 0, "Invalid IP address abc\n"},
        {"10.0.0.300", AF_INET, "IPv4 Address conversion failed for 10.0.0.300\n"},
        {"fe80::g", AF_INET6, "IPv6 Address conversion failed for fe80::g\n"},
    };
    // Text of neither family logs "Invalid IP address" and keeps family 0. Text that looks IPv4 or
    // IPv6 but fails to convert logs a family-specific line and keeps that family, with an empty
    // address equal to SockAddr(family).
    for (const auto& c : cases) {
        CaptureStderr();
        SockAddr sa(c.text);
        EXPECT_EQ(GetCapturedStderr(), c.err) << c.text;
        EXPECT_EQ(sa.family(), c.family) << c.text;
        if (*c.err && c.family) {
            EXPECT_EQ(sa, SockAddr(c.family)) << c.text;
        }
    }
    // fromPrefixText drops the /16 and keeps the address part.
    EXPECT_EQ(SockAddr::fromPrefixText("10.1.0.0/16").toString(), "10.1.0.0");
}

TEST(SockAddrTest, ComparesAddressBytesOnlyAndMaskingClearsPort)
{
    SockAddr a("10.1.2.3");
    // The port is set only on a, yet a and b compare equal because only the address bytes are
    // compared.
    reinterpret_cast<sockaddr_in*>(a.sa())->sin_port = htons(10500);
    SockAddr b("10.1.2.3");
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a.equals(b.sockaddrConst()));
    EXPECT_TRUE(SockAddr("10.1.2.3") < SockAddr("10.1.2.4"));
    EXPECT_TRUE(SockAddr("255.0.0.0") < SockAddr("::"));

    // Masking zeroes the port set above as well as the host bits.
    a.applyPrefixLength(16);
    EXPECT_EQ(a.toString(), "10.1.0.0");
    EXPECT_EQ(reinterpret_cast<const sockaddr_in*>(a.sockaddrConst())->sin_port, 0);
    EXPECT_EQ(IpAddr(a), IpAddr::fromString("10.1.0.0"));
}

TEST(SockAddrTest, NetmaskAndMismatch)
{
    SockAddr m;
    // 48 bits are three full ffff groups, and prefixLength reads the same 48 back from the mask.
    EXPECT_TRUE(SockAddr::netmaskFor(AF_INET6, 48, m));
    EXPECT_EQ(m.toString(), "ffff:ffff:ffff::");
    EXPECT_EQ(m.prefixLength(), 48);

    SockAddr a("10.1.2.3");
    a.applyNetmask(SockAddr("255.255.0.0"));
    EXPECT_EQ(a.toString(), "10.1.0.0");
    CaptureStderr();
    // An IPv6 mask applied to an IPv4 address logs the mismatch with both addresses.
    a.applyNetmask(m);
    EXPECT_EQ(GetCapturedStderr(),
              "SockAddr::applyNetmask() - address family mismatch: addr = 10.1.0.0, netmask = ffff:ffff:ffff::\n");
    // A default-constructed SockAddr prints as an empty string.
    EXPECT_EQ(SockAddr().toString(), "");
}

} // namespace
