// The DNS cache of ping targets against a dig that answers from files.
#include "linkmon/DNSCache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linkmon/DigOnPath.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using testsupport::DigOnPath;

// Answers A queries with $DIR/a and AAAA queries with $DIR/aaaa.
const char* const kAnswerFromFiles =
    "case \"$*\" in *'-t AAAA'*) cat \"$DIR/aaaa\" 2>/dev/null ;; *) cat \"$DIR/a\" 2>/dev/null ;; esac";

std::vector<IpAddr> addresses(const std::vector<std::string>& texts)
{
    std::vector<IpAddr> out;
    for (const std::string& text : texts)
        out.push_back(IpAddr::fromString(text));
    return out;
}

// Each row pins the word order of the dig command: one @ word per server, then -b for a set
// source, then the query type, then +short +nocookie and the name. Kind 0 gives ANY with no -t,
// AF_INET gives -t A, and AF_INET6 and the unknown kind 99 both give -t AAAA.
TEST(DNSCacheCommand, PiecesInTheirOrder)
{
    struct Row {
        std::vector<std::string> servers;
        std::string source;
        int kind;
        std::string expected;
    };
    const Row rows[] = {
        {{"192.0.2.53", "192.0.2.54"}, "", AF_INET, "dig @192.0.2.53 @192.0.2.54 -t A +short +nocookie example.test"},
        {{}, "", 0, "dig ANY +short +nocookie example.test"},
        {{"2001:db8::53"}, "", AF_INET6, "dig @2001:db8::53 -t AAAA +short +nocookie example.test"},
        {{}, "192.0.2.7", 99, "dig -b 192.0.2.7 -t AAAA +short +nocookie example.test"},
    };
    for (const Row& row : rows) {
        // An empty source text stands for the unset IpAddr, and rows with it have no -b word.
        const IpAddr source = row.source.empty() ? IpAddr() : IpAddr::fromString(row.source);
        EXPECT_EQ(row.expected, DNSCache::makeDigCommand(addresses(row.servers), source, "example.test", row.kind));
        // The words that run are the words of the logged line.
        EXPECT_EQ(row.expected,
                  join(' ', DNSCache::digArguments(addresses(row.servers), source, "example.test", row.kind)));
    }
}

TEST(DNSCacheCommand, ShortAnswersLastAddressOfEachFamilyWins)
{
    struct Row {
        std::string output;
        bool found;
        std::string addr4;
        std::string addr6;
    };
    const Row rows[] = {
        {"alias.example.test.\n192.0.2.1\n192.0.2.2", true, "192.0.2.2", "invalid"},
        {"2001:db8::1\nalias.test.\n2001:db8::2\n", true, "invalid", "2001:db8::2"},
        {"192.0.2.9\n2001:db8::9", true, "192.0.2.9", "2001:db8::9"},
        {";; connection timed out; no servers could be reached", false, "invalid", "invalid"},
        {"", false, "invalid", "invalid"},
        {"\n\n192.0.2.300\n1.2.3\n", false, "invalid", "invalid"},
    };
    for (const Row& row : rows) {
        // Left unset, so a family without an address prints as "invalid".
        IpAddr addr4;
        IpAddr addr6;
        EXPECT_EQ(row.found, DNSCache::parseDigOutput(row.output, addr4, addr6)) << row.output;
        EXPECT_EQ(row.addr4, addr4.toString()) << row.output;
        EXPECT_EQ(row.addr6, addr6.toString()) << row.output;
    }
}

class DNSCacheFixture : public ::testing::Test {
protected:
    bool resolve(const std::string& name, IpAddr& addr4, IpAddr& addr6)
    {
        return cache.resolve(name, {IpAddr::fromString("192.0.2.53")}, IpAddr(), addr4, addr6);
    }

    DigOnPath dig {kAnswerFromFiles};
    testsupport::FakeClock clock;
    DNSCache cache;
};

TEST_F(DNSCacheFixture, LiteralsComeBackAtOnceWithoutProcessOrEntry)
{
    // Address literals come back from lookup and from resolve without any dig run. lookup sets
    // only the literal's own family and leaves the other output as the caller passed it; resolve,
    // given fresh outputs, leaves the other family unset.
    for (const char* literal : {"192.0.2.1", "2001:db8::1"}) {
        IpAddr addr4 = IpAddr::fromString("198.51.100.1");
        IpAddr addr6 = IpAddr::fromString("2001:db8::ff");
        ASSERT_TRUE(cache.lookup(literal, addr4, addr6));
        IpAddr again4;
        IpAddr again6;
        ASSERT_TRUE(resolve(literal, again4, again6));
        // A dot marks the IPv4 literal; the IPv6 literal here has none.
        const bool v4 = std::string(literal).find('.') != std::string::npos;
        // The other family's output stays as it was.
        EXPECT_EQ(v4 ? literal : "198.51.100.1", addr4.toString());
        EXPECT_EQ(v4 ? "2001:db8::ff" : literal, addr6.toString());
        EXPECT_EQ(v4 ? literal : "invalid", again4.toString());
    }
    EXPECT_TRUE(dig.runs().empty());
}

TEST_F(DNSCacheFixture, AnEntryIsFreshFor180SecondsOfItsAge)
{
    // The A answer begins with an alias line, which the parser passes over.
    dig.write("a", "alias.target.test.\n192.0.2.10\n");
    dig.write("aaaa", "2001:db8::10\n");
    IpAddr addr4;
    IpAddr addr6;
    ASSERT_TRUE(resolve("target.test", addr4, addr6));
    // One resolve runs dig twice, first for A and then for AAAA, each time naming the given
    // server.
    EXPECT_EQ((std::vector<std::string> {"dig @192.0.2.53 -t A +short +nocookie target.test",
                                         "dig @192.0.2.53 -t AAAA +short +nocookie target.test"}),
              dig.runs());

    // The clock counts microseconds: 180'999'999 is just short of 181 s, so the entry is still
    // fresh.
    clock.advance(180'999'999);
    IpAddr cached4;
    IpAddr cached6;
    ASSERT_TRUE(cache.lookup("target.test", cached4, cached6));
    EXPECT_EQ("192.0.2.10", cached4.toString());
    EXPECT_EQ("2001:db8::10", cached6.toString());

    // At 181 s the entry goes, also for a clock set back afterwards.
    clock.advance(1);
    EXPECT_FALSE(cache.lookup("target.test", cached4, cached6));
    // Going back to an age of 81 s does not bring the entry back once a lookup has found it stale.
    clock.advance(-100'000'000);
    EXPECT_FALSE(cache.lookup("target.test", cached4, cached6));
    // Both lookups were answered without dig; only the first resolve ran it.
    EXPECT_EQ(2u, dig.runs().size());
}

TEST_F(DNSCacheFixture, AnEntryFromTheFutureIsStale)
{
    dig.write("a", "192.0.2.10\n");
    IpAddr addr4;
    IpAddr addr6;
    ASSERT_TRUE(resolve("target.test", addr4, addr6));
    // Moving the wall clock back by one puts the entry's time after now, and lookup treats that as
    // stale.
    clock.shiftWall(-1);
    EXPECT_FALSE(cache.lookup("target.test", addr4, addr6));
}

TEST_F(DNSCacheFixture, ANameWithOnlyAnARecordIsNotAskedAgainForAAAA)
{
    // An empty AAAA answer is kept as "no IPv6 address". lookup then clears a preset addr6 and
    // still succeeds, and dig is not run again.
    dig.write("a", "192.0.2.11\n");
    IpAddr addr4;
    IpAddr addr6;
    ASSERT_TRUE(resolve("v4only.test", addr4, addr6));
    EXPECT_FALSE(addr6.isSet());
    for (int i = 0; i < 3; ++i) {
        // Three steps of 60 s end at 180 s, still inside the entry's freshness.
        clock.advance(60'000'000);
        IpAddr cached4;
        // Preset, so the test sees lookup clear it and not just leave it alone.
        IpAddr cached6 = IpAddr::fromString("2001:db8::99");
        ASSERT_TRUE(cache.lookup("v4only.test", cached4, cached6));
        EXPECT_EQ("192.0.2.11", cached4.toString());
        EXPECT_FALSE(cached6.isSet());
    }
    EXPECT_EQ(2u, dig.runs().size());
}

TEST_F(DNSCacheFixture, ANameThatDoesNotResolveIsAskedAgain)
{
    // Without answer files both queries give empty output. A failed resolve leaves no entry, so
    // the second resolve runs dig again: two runs each, four in all.
    IpAddr addr4;
    IpAddr addr6;
    EXPECT_FALSE(resolve("nowhere.test", addr4, addr6));
    EXPECT_FALSE(cache.lookup("nowhere.test", addr4, addr6));
    EXPECT_FALSE(resolve("nowhere.test", addr4, addr6));
    EXPECT_EQ(4u, dig.runs().size());
}

TEST_F(DNSCacheFixture, TargetsThatAreNoHostNamesNeverReachDig)
{
    dig.write("a", "192.0.2.12\n");
    // Labels of 63, 63, 63 and 61 characters plus three dots make 253 characters, which is
    // accepted; adding "e" makes 254, which is refused.
    const std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    ASSERT_EQ(253u, longest.size());
    // The refused names cover shell text, a blank, a leading dash that dig would read as an
    // option, too great a length, non-ASCII bytes, an empty label, a label ending in a hyphen and
    // command substitution. Each is refused by both resolve and lookup, with one ERROR line for
    // the two calls together and no dig run.
    for (const std::string& bad :
         {std::string("a;reboot"), std::string("x y"), std::string("-b1.2.3.4"), longest + "e",
          std::string("\xc3\xa9.test"), std::string("a..test"), std::string("bad-.test"), std::string("$(reboot)")}) {
        testsupport::LogCapture log;
        IpAddr addr4;
        IpAddr addr6;
        EXPECT_FALSE(resolve(bad, addr4, addr6)) << bad;
        EXPECT_FALSE(cache.lookup(bad, addr4, addr6)) << bad;
        ASSERT_EQ(1u, log.messages().size()) << bad;
        EXPECT_EQ("ERROR DNSCache: ping target is neither a host name nor an address: target=" + bad,
                  log.messages()[0].line());
    }
    EXPECT_TRUE(dig.runs().empty());

    IpAddr addr4;
    IpAddr addr6;
    // The 253-character name and a mixed-case name with a digit are accepted; each resolve runs
    // dig twice, hence four runs.
    EXPECT_TRUE(resolve(longest, addr4, addr6));
    EXPECT_TRUE(resolve("Mixed-Case9.test", addr4, addr6));
    EXPECT_EQ(4u, dig.runs().size());
}

} // namespace
