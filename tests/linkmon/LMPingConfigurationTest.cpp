// The link ping monitor's configuration, its targets, its errors and the
// window of results it folds into a link's score.
#include "linkmon/LMPingConfiguration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linkmon/LinkManagerTestWorld.h"
#include "support/MonitorTestWorld.h"

namespace {

using namespace testsupport;

std::unique_ptr<JsonHash> parseHash(const std::string& text)
{
    // Keeps the parsed node only when it is a hash; otherwise the unique_ptr frees it and null is
    // returned.
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    return std::unique_ptr<JsonHash>(node && node->asHash() ? node.release()->asHash() : nullptr);
}

// A run whose outcome the test sets instead of a ping.
class ScriptedPing : public LMPingConfiguration {
public:
    using LMPingConfiguration::LMPingConfiguration;
    // Sets the outcome a ping would leave: 2 when some target answered, 1 when none did.
    void answer(bool any) { pingStatus = any ? 2 : 1; }
};

class LMPingFixture : public LinkManagerFixture {
protected:
    void SetUp() override
    {
        start();
        Monitorable& eth1 = manager.bringUp("eth1", {"10.0.0.5/24", "2001:db8:1::5/64"});
        for (const char* server : {"192.0.2.53", "192.0.2.54", "2001:db8::53"}) {
            const IpAddr address = IpAddr::fromString(server);
            eth1.dnsServersOf(address.family()).push_back(address);
        }
        eth1.gatewayOf(AF_INET) = IpAddr::fromString("10.0.0.1");
    }

    // A run built from the configuration (its text).
    std::unique_ptr<ScriptedPing> run(const std::string& config)
    {
        // The fixture owns the monitor, so it outlives the returned run and can also be passed to
        // updateMonitorResults; each call replaces the previous one.
        monitor = std::make_unique<Monitor>("lm_ping_eth1", *parseHash(config));
        return std::make_unique<ScriptedPing>(*monitor, manager);
    }

    std::unique_ptr<Monitor> monitor;
};

TEST_F(LMPingFixture, ConfigurationFromDefaultsGroupAndSettings)
{
    // createConfig starts from fixed defaults, takes iface from the link, and sets enabled false
    // when the link is not up. In the third row the group's values win and are copied as they are
    // (freq_s stays the string "45"), settings fill only what the group lacks and are read as
    // numbers ("5s" gives timeout 5), and debug true is added. In the last row the group's
    // non-string ips still shadows the setting and yields an empty ips.
    struct Row {
        std::string link;
        std::string group;
        KeyValueMap settings;
        std::string expected;
    };
    const Row rows[] = {
        {"eth1",
         "",
         {},
         R"({"ident":"lm_ping","internal":true,"params":{"count":3,"freq_s":30,"iface":"eth1","ips":"","min_fail":2,)"
         R"("timeout":10,"ttl":255}})"},
        // Not up: the monitor starts disabled.
        {"eth0",
         "",
         {},
         R"({"enabled":false,"ident":"lm_ping","internal":true,"params":{"count":3,"freq_s":30,"iface":"eth0",)"
         R"("ips":"","min_fail":2,"timeout":10,"ttl":255}})"},
        // The group's values are copied as they are; settings are read as numbers.
        {"eth1",
         R"({"freq_s":"45","ips":"dns","ttl":64})",
         {{"lm_ping.freq_s", "20"},
          {"lm_ping.timeout", "5s"},
          {"lm_ping.ips", "gateway"},
          {"lm_ping.required_ips", "192.0.2.1"},
          {"debug", "true"}},
         R"({"debug":true,"ident":"lm_ping","internal":true,"params":{"count":3,"freq_s":"45","iface":"eth1",)"
         R"("ips":"dns","min_fail":2,"required_ips":"192.0.2.1","timeout":5,"ttl":64}})"},
        {"eth1",
         R"({"ips":7})",
         {{"lm_ping.ips", "gateway"}},
         R"({"ident":"lm_ping","internal":true,"params":{"count":3,"freq_s":30,"iface":"eth1","ips":"","min_fail":2,)"
         R"("timeout":10,"ttl":255}})"},
    };
    for (const Row& row : rows) {
        std::unique_ptr<JsonHash> group = row.group.empty() ? nullptr : parseHash(row.group);
        EXPECT_EQ(row.expected,
                  LMPingConfiguration::createConfig(manager.link(row.link), group.get(), row.settings)->toJson())
            << row.group;
    }
}

TEST_F(LMPingFixture, ParametersThatAreNoNumbersMakeTheRunNotRunnable)
{
    struct Row {
        std::string params;
        std::string error;
    };
    // Each bad parameter logs exactly one ERROR and clears runnable; a string count is quoted in
    // its message. A negative timeout and ttl 300 are numbers and pass without error.
    const Row rows[] = {
        {R"({})", "ERROR LMPingConfiguration: missing iface"},
        {R"({"iface":"eth1","ttl":"x"})", "ERROR LMPingConfiguration: invalid ping ttl value"},
        {R"({"iface":"eth1","count":"3"})", "ERROR LMPingConfiguration: invalid ping count value: cfg=\"3\""},
        {R"({"iface":"eth1","timeout":true})", "ERROR LMPingConfiguration: invalid ping timeout value"},
        {R"({"iface":"eth1","count":1,"timeout":-1,"ttl":300})", ""},
    };
    for (const Row& row : rows) {
        LogCapture errors;
        auto ping = run(R"({"ident":"lm_ping","params":)" + row.params + "}");
        EXPECT_EQ(row.error.empty(), ping->runnable) << row.params;
        std::vector<std::string> expected;
        if (!row.error.empty())
            expected.push_back(row.error);
        EXPECT_EQ(expected, errors.lines()) << row.params;
    }
}

TEST_F(LMPingFixture, KeywordsExpandAfterLowerCasing)
{
    // The ips list is lower-cased and split on commas without trimming, and a trailing empty
    // element is dropped. dns and gateway give the link's servers and gateway of the family, IPv4
    // by default. Each ostrel gives the map_uri hosts once each, a.test before b.test. peer:<id>
    // gives the cached underlay_ips of that family, skipping non-objects and counting entries
    // without ipv6 as IPv4, or else the single underlay_ip; an unknown peer gives nothing.
    ConfigDir config;
    config.write("mapconfig.static",
                 "map_uri=https://b.test:8096\nmap_uri2=https://a.test:8096\nmap_uri3=https://b.test:443\n");
    services.cache["peer:abc:attributes|underlay_ips"] =
        R"([{"ip":"198.51.100.1"},{"ip":"2001:db8::1","ipv6":true},7,{"ip":"198.51.100.3","ipv6":false}])";
    services.cache["peer:old:attributes|underlay_ip"] = R"("198.51.100.2")";
    struct Row {
        std::string ips;
        std::string addrfam;
        std::vector<std::string> targets;
    };
    const Row rows[] = {
        // A keyword behind a blank is a host name.
        {"DNS,Gateway, ostrel", "", {"192.0.2.53", "192.0.2.54", "10.0.0.1", " ostrel"}},
        {"dns,gateway", "ipv6", {"2001:db8::53"}},
        {"Host.Example,,192.0.2.9,", "", {"host.example", "", "192.0.2.9"}},
        {"ostrel,OSTREL", "", {"a.test", "b.test", "a.test", "b.test"}},
        {"peer:AbC", "", {"198.51.100.1", "198.51.100.3"}},
        {"peer:abc", "ipv6", {"2001:db8::1"}},
        {"peer:old", "", {"198.51.100.2"}},
        {"peer:old,peer:none", "ipv6", {}},
    };
    for (const Row& row : rows) {
        const std::string family = row.addrfam.empty() ? "" : R"("addrfam":")" + row.addrfam + R"(",)";
        auto ping = run(R"({"ident":"lm_ping",)" + family + R"("params":{"iface":"eth1","ips":")" + row.ips + "\"}}");
        EXPECT_EQ(row.targets, ping->getTargets()) << row.ips << " " << row.addrfam;
    }
}

TEST_F(LMPingFixture, AnAddressOfTheOtherFamilyIsSkipped)
{
    LogCapture log(BasicLog::DEBUG);
    auto ping = run(R"({"ident":"lm_ping","debug":true,"addrfam":"ipv6","params":{"iface":"eth1","ips":"192.0.2.1"}})");
    // Drops what construction logged, so only exec's lines are compared.
    log.clear();
    ping->exec();
    // The IPv6 run cannot use the IPv4 literal, so it has no targets and ends with status 1.
    EXPECT_EQ(1, ping->getPingStatus());
    std::vector<std::string> lines;
    for (const CapturedLog& record : log.messages())
        if (record.text.rfind("LMPingConfiguration", 0) == 0)
            lines.push_back(record.line());
    EXPECT_EQ((std::vector<std::string> {
                  "DEBUG LMPingConfiguration::exec: monitorID=lm_ping_eth1 target=192.0.2.1 interface=eth1 timeout=10 "
                  "TTL=255",
                  "DEBUG LMPingConfiguration skipping target: monitorID=lm_ping_eth1 host=192.0.2.1 "
                  "addr=(failed to resolve) #dns_srv=1",
                  "DEBUG LMPingConfiguration: no ping targets: monitorID=lm_ping_eth1",
                  "DEBUG LMPingConfiguration: lm_ping: monitorID=lm_ping_eth1 status=1 interface=eth1"}),
              lines);
}

TEST_F(LMPingFixture, TheScoreIsTheBestOfTheLastMinFailRuns)
{
    // The score is the best status of the last min_fail runs, so it falls to 1 only after min_fail
    // runs in a row without an answer. While the window fills, fewer runs count. With min_fail 0
    // or the string "3", the current run alone decides.
    struct Step {
        bool answered;
        bool changed;
        int32_t score;
    };
    struct Row {
        std::string minFail;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"3",
         {{true, true, 2},
          {true, true, 2},
          {true, true, 2}, // filling: the current run alone
          {false, true, 2},
          {false, true, 2},
          {false, true, 1}, // a third run without answer
          {true, true, 2},
          {true, true, 2},
          {true, true, 2},
          {true, false, 2}}},
        {"0", {{true, true, 2}, {false, true, 1}, {true, true, 2}, {true, false, 2}}},
        {"\"3\"", {{true, true, 2}, {false, true, 1}, {false, true, 1}, {true, true, 2}}},
    };
    for (const Row& row : rows) {
        Monitorable& eth1 = manager.link("eth1");
        // Clears the IPv4 scores, so each row starts with an empty window.
        eth1.scoresOf(AF_INET).clear();
        int step = 0;
        for (const Step& s : row.steps) {
            // A new run every step; the window carries over in eth1's score entry, not in the run.
            auto ping = run(R"({"ident":"lm_ping","params":{"iface":"eth1","min_fail":)" + row.minFail + "}}");
            ping->answer(s.answered);
            EXPECT_EQ(s.changed, ping->updateMonitorResults(eth1, *monitor)) << row.minFail << " step " << step;
            EXPECT_EQ(s.score, eth1.scoresOf(AF_INET).at("lm_ping").getScore()) << row.minFail << " step " << step;
            ++step;
        }
    }
}

} // namespace
