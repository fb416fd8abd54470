/*
 * Checks the NetworkUtils address helpers. StrToAddr turns numeric text into a sockaddr without
 * writing any byte past that address's size, and logs a warning when it fails. dns_resolve, lookup
 * and their network_utils_* C forms return loopback results for local names and nothing for an
 * empty host. Buffers are pre-filled with 0xAB, so a stray write shows up as a changed byte.
 */
#include "netlink/NetworkUtils.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace {

TEST(NetworkUtilsTest, StrToAddrFillsOnlyTheAddressLength)
{
    sockaddr_storage out;
    // The byte just past sockaddr_in must keep the 0xAB fill, which shows that only an IPv4
    // address's worth of bytes was written.
    std::memset(&out, 0xAB, sizeof out);
    ASSERT_EQ(NetworkUtils::StrToAddr("192.0.2.1", &out), 0);
    auto* sin = reinterpret_cast<sockaddr_in*>(&out);
    EXPECT_EQ(sin->sin_family, AF_INET);
    EXPECT_EQ(sin->sin_port, 0);
    EXPECT_EQ(sin->sin_addr.s_addr, inet_addr("192.0.2.1"));
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&out)[sizeof(sockaddr_in)], 0xAB);

    std::memset(&out, 0xAB, sizeof out);
    ASSERT_EQ(network_utils_str_to_addr("fe80::1", &out), 0);
    EXPECT_EQ(out.ss_family, AF_INET6);
    EXPECT_EQ(NetworkUtils::addrToString(reinterpret_cast<sockaddr*>(&out)), "fe80::1");
    EXPECT_EQ(reinterpret_cast<uint8_t*>(&out)[sizeof(sockaddr_in6)], 0xAB);
}

TEST(NetworkUtilsTest, StrToAddrNeverWritesPastTheGivenSize)
{
    testsupport::LogCapture cap;
    sockaddr_in small;
    std::memset(&small, 0xAB, sizeof small);
    // A sockaddr_in is too small for an IPv6 address, so the sized overload returns EAI_OVERFLOW
    // and even the family field keeps the fill.
    int rc = NetworkUtils::StrToAddr("2001:db8::1", reinterpret_cast<sockaddr*>(&small), sizeof small);
    EXPECT_EQ(rc, EAI_OVERFLOW);
    EXPECT_EQ(small.sin_family, 0xABAB);
    EXPECT_EQ(NetworkUtils::StrToAddr("192.0.2.1", reinterpret_cast<sockaddr*>(&small), sizeof small), 0);
    // Only the failed call logged a warning; the successful one that follows adds none.
    EXPECT_EQ(cap.count("WARNING", "NetworkUtils::StrToAddr failed"), 1);
}

TEST(NetworkUtilsTest, StrToAddrRefusesNamesAndLogsWarning)
{
    testsupport::LogCapture cap;
    sockaddr_storage out {};
    int rc = NetworkUtils::StrToAddr("example.invalid", &out);
    EXPECT_EQ(rc, EAI_NONAME);
    EXPECT_EQ(out.ss_family, 0);
    EXPECT_EQ(cap.lines(),
              std::vector<std::string> {"WARNING NetworkUtils::StrToAddr failed: query=example.invalid rc=" +
                                        std::to_string(EAI_NONAME) + " msg=" + gai_strerror(EAI_NONAME)});

    cap.clear();
    // The explicit length keeps the embedded NUL, and the text is rejected as a whole rather than
    // read up to the NUL as 10.0.0.1.
    std::string withNul("10.0.0.1\0.evil", 14);
    EXPECT_EQ(NetworkUtils::StrToAddr(withNul, &out), EAI_NONAME);
    EXPECT_EQ(out.ss_family, 0);

    cap.clear();
    out.ss_family = AF_UNIX;
    // Empty input is no error: 0 is returned, the preset AF_UNIX family stays in place and nothing
    // is logged.
    EXPECT_EQ(NetworkUtils::StrToAddr("", &out), 0);
    EXPECT_EQ(out.ss_family, AF_UNIX);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(NetworkUtilsTest, ResolvesLocalhost)
{
    // The three presized entries have family 0, so the per-record family check below passes only
    // if dns_resolve replaces the vector's contents rather than filling in its front.
    std::vector<sockaddr_storage> records(3);
    ASSERT_TRUE(dns_resolve(records, "localhost"));
    bool sawLoopback = false;
    for (const sockaddr_storage& r : records) {
        ASSERT_TRUE(r.ss_family == AF_INET || r.ss_family == AF_INET6);
        if (r.ss_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(&r);
            EXPECT_EQ(sin->sin_port, 0);
            sawLoopback |= sin->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        }
    }
    EXPECT_TRUE(sawLoopback);

    int calls = 0;
    EXPECT_EQ(network_utils_lookup("127.0.0.1", &calls,
                                   [](const sockaddr* a, void* ctx) {
                                       EXPECT_EQ(NetworkUtils::addrToString(a), "127.0.0.1");
                                       ++*static_cast<int*>(ctx);
                                   }),
              0);
    EXPECT_GE(calls, 1);

    sockaddr_storage first;
    EXPECT_EQ(network_utils_dns_resolve(&first, "127.0.0.1"), 1);
    EXPECT_EQ(NetworkUtils::addrToString(reinterpret_cast<sockaddr*>(&first)), "127.0.0.1");
}

TEST(NetworkUtilsTest, EmptyHostsResolveNothing)
{
    std::vector<sockaddr_storage> records(2);
    EXPECT_FALSE(dns_resolve(records, ""));
    EXPECT_TRUE(records.empty());
    int calls = 0;
    EXPECT_EQ(NetworkUtils::lookup("", [&](const sockaddr*) { ++calls; }), 0);
    EXPECT_EQ(calls, 0);
    sockaddr_storage out;
    std::memset(&out, 0xAB, sizeof out);
    // Even with no result, the C form writes family 0 over the 0xAB fill.
    EXPECT_EQ(network_utils_dns_resolve(&out, ""), 0);
    EXPECT_EQ(out.ss_family, 0);
}

} // namespace
