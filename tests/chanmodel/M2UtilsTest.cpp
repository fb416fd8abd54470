/*
 * Tests the M2Utils helpers that build, split, match and query channel names of the form
 * kind:id:suffix, and the helpers that validate peer ids. Every test is table-driven and traces
 * each case, so a failure names its input. The peer-id test holds three entry points to one rule:
 * parsing text, taking the id from a built peer channel name, and reading the id from a JSON node.
 * The query test shows that results come back ordered by name text, not by numeric id.
 */
#include "chanmodel/M2Utils.h"

#include "common/JsonUtil.h"
#include "support/ChannelConfig.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(M2UtilsTest, BuildsNamesFromKindIdAndSuffix)
{
    const std::string& own = testsupport::useTestDeviceIdentity();
    EXPECT_EQ("peer:12:attributes", M2Utils::makeChannel("peer", "12", "attributes"));
    EXPECT_EQ("peer:12:attributes", M2Utils::peerChannel("12"));
    EXPECT_EQ("overlay:7:attributes", M2Utils::overlayChannel("7"));
    // Without a uid, deviceChannel uses the identity set by useTestDeviceIdentity. With a uid it
    // inserts that text unchanged, including the @ and # characters.
    EXPECT_EQ("nodrik:" + own + ":policy", M2Utils::deviceChannel("policy"));
    EXPECT_EQ("nodrik:BHI@1#x:ha", M2Utils::deviceChannel("ha", "BHI@1#x"));
}

// One rule for every peer id: the plain decimal text that names the peer's
// channel, from 0 to 2147483647, sent as a JSON integer or as a string.
TEST(M2UtilsTest, PeerIdsArePlainDecimalDigitsInRange)
{
    const struct {
        const char* text;
        bool valid;
        int64_t value;
    } texts[] = {
        {"17", true, 17},         {"0", true, 0},     {"2147483647", true, 2147483647},
        {"2147483648", false, 0}, {"017", false, 0},  {"+17", false, 0},
        {" 17", false, 0},        {"17 ", false, 0},  {"", false, 0},
        {"1.7e1", false, 0},      {"abc", false, 0},  {"4294967313", false, 0},
        {"1 7", false, 0},        {"-0", false, 0},   {"-5", false, 0},
        {"99999999999999999999", false, 0},
    };
    // Each text is checked both directly and after being wrapped into peer:<text>:attributes, so
    // both paths must reject the same texts. The -99 sentinel shows that a rejected parse leaves
    // its output untouched. 2147483648 fails as one past the limit, and 4294967313 (2^32 plus 17)
    // fails as well.
    for (const auto& c : texts) {
        SCOPED_TRACE(c.text);
        int64_t value = -99;
        EXPECT_EQ(c.valid, M2Utils::parsePeerId(c.text, value));
        EXPECT_EQ(c.valid ? c.value : -99, value);
        int64_t ofChannel = -99;
        EXPECT_EQ(c.valid, M2Utils::peerIdOfChannel(M2Utils::peerChannel(c.text), ofChannel));
        EXPECT_EQ(c.valid ? c.value : -99, ofChannel);
    }
    const struct {
        const char* json;
        const char* text;
    } values[] = {
        {"17", "17"},   {R"("17")", "17"}, {"0", "0"},        {R"("0")", "0"},   {"-0", ""},
        {R"("-0")", ""}, {"+2", ""},        {R"("+2")", ""},   {R"(" 2")", ""},   {"17.0", ""},
        {"1e1", ""},    {"true", ""},      {"null", ""},      {"[17]", ""},      {R"({"id":17})", ""},
    };
    // peerIdText accepts a JSON integer, or a string holding the same plain digits, and returns
    // the digit text. Signs, fractions, exponents, padding, booleans, null, arrays and objects all
    // give an empty string, and so does a null node.
    for (const auto& c : values) {
        SCOPED_TRACE(c.json);
        std::unique_ptr<JsonNode> node(JsonUtil::parse(c.json));
        ASSERT_NE(nullptr, node);
        EXPECT_EQ(c.text, M2Utils::peerIdText(node.get()));
    }
    EXPECT_EQ("", M2Utils::peerIdText(nullptr));
}

// One table row holds the name to split, the expected return of parseChannel, the three parts it
// should write, and the result expected from channelId.
struct ParseCase {
    const char* name;
    bool ok;
    const char* kind;
    const char* id;
    const char* suffix;
    const char* channelId;
};

// Names are split only at the first two colons, so any later colons stay in the suffix: a:b:c:d
// gives the suffix c:d. An empty id or an empty suffix is allowed. With a single colon,
// parseChannel fails but has already written the kind, and channelId still returns the text after
// the first colon.
TEST(M2UtilsTest, SplitsNamesAtTheFirstTwoColons)
{
    const ParseCase cases[] = {
        {"peer:12:attributes", true, "peer", "12", "attributes", "12"},
        {"system::attributes", true, "system", "", "attributes", ""},
        {"certificates::attributes/ab:cd", true, "certificates", "", "attributes/ab:cd", ""},
        {"a:b:c:d", true, "a", "b", "c:d", "b"},
        {"nodrik:x:", true, "nodrik", "x", "", "x"},
        {"peer:12", false, "peer", "-", "-", "12"},
        {"peer:", false, "peer", "-", "-", ""},
        {"plain", false, "-", "-", "-", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string kind = "-", id = "-", suffix = "-";
        EXPECT_EQ(c.ok, M2Utils::parseChannel(c.name, kind, id, suffix));
        EXPECT_EQ(c.kind, kind);
        EXPECT_EQ(c.id, id);
        EXPECT_EQ(c.suffix, suffix);
        EXPECT_EQ(c.channelId, M2Utils::channelId(c.name));
    }
}

// An empty prefix, id or suffix matches anything. The id must equal the whole middle part, which
// is why id 1 fails against peer:12. Prefix and suffix match with or without their colon.
TEST(M2UtilsTest, MatchesPrefixIdAndSuffix)
{
    struct {
        const char* name;
        const char* prefix;
        const char* id;
        const char* suffix;
        bool match;
    } cases[] = {
        {"peer:12:attributes", "", "", "", true},
        {"peer:12:attributes", "peer:", "", ":attributes", true},
        {"peer:12:attributes", "peer", "12", "attributes", true},
        {"peer:12:attributes", "peer", "1", "attributes", false},
        {"peer:12:attributes", "overlay:", "", "", false},
        {"peer:12:attributes", "", "", ":policy", false},
        {"a:b:c", "", "", "longer-than-the-name", false},
        {"device_group:3:attributes", "device_group:", "3", ":attributes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.prefix + " " + c.id + " " + c.suffix);
        EXPECT_EQ(c.match, M2Utils::matchChannel(c.name, c.prefix, c.id, c.suffix));
    }
}

// Only names with the given prefix and suffix are returned, so overlay:10:policy is left out. The
// results are ordered as text, which puts overlay:10 before overlay:7.
TEST(M2UtilsTest, QueriesMatchingChannelsInNameOrder)
{
    std::unique_ptr<JsonNode> config(JsonUtil::parse(R"({"overlay:9:attributes":{"n":9},"peer:1:attributes":{},
        "overlay:10:attributes":{"n":10},"overlay:10:policy":{},"overlay:7:attributes":{"n":7}})"));
    const JsonNode& constConfig = *config;
    JsonNode::ConstSelection found = M2Utils::queryChannels(constConfig, "overlay:", "", ":attributes");
    std::vector<std::string> names;
    for (const auto& [name, data] : found)
        names.push_back(name + "=" + data->getAsString("n"));
    EXPECT_EQ(
        (std::vector<std::string> {"overlay:10:attributes=10", "overlay:7:attributes=7", "overlay:9:attributes=9"}),
        names);

    // The modifiable overload hands out the channel's own nodes.
    JsonNode::Selection mutableFound = M2Utils::queryChannels(*config, "overlay:", "7", "");
    ASSERT_EQ(1u, mutableFound.size());
    // The pointer handed out is the very node stored in config.
    EXPECT_EQ(config->get("overlay:7:attributes"), mutableFound.begin()->second);

    std::unique_ptr<JsonNode> array(JsonUtil::parse(R"(["overlay:7:attributes"])"));
    // A configuration that is an array rather than an object yields no channels.
    EXPECT_TRUE(M2Utils::queryChannels(*array, "", "", "").empty());
}

} // namespace
