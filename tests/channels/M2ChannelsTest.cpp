/*
 * Checks how M2Channels collects the channel names a record relates to. Each table case parses a
 * JSON record and passes it to the policy or the device collector, together with a result set that
 * already holds one name. The case then checks the final set and the ERROR lines logged. A second
 * test checks that the member visitor walks a hash in sorted key order, not insertion order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channels/M2Channels.h"
#include "common/JsonUtil.h"
#include "support/LogCapture.h"

namespace {

// A parse failure is reported with the text but not fatal, so callers must still check for null.
std::unique_ptr<JsonNode> parseChannelData(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    EXPECT_NE(nullptr, node) << text;
    return node;
}

TEST(M2ChannelsTest, PolicyAndDeviceRelations)
{
    struct Case {
        const char* data;
        // channels are the names a case expects beyond the preseeded one; error is its one
        // expected log line, empty for none.
        bool policy; // collectPolicyRelations, else collectDeviceRelations
        std::set<std::string> channels;
        const char* error;
    } cases[] = {
        {R"({"overlay":7,"device_groups":[3,9]})",
         true,
         {"overlay:7:attributes", "device_group:3:attributes", "device_group:9:attributes"},
         ""},
        {R"({"overlay":7,"device_groups":["3",4]})",
         true,
         {"overlay:7:attributes", "device_group:4:attributes"},
         "ERROR collectPolicyRelations() - unexpected value in policy tuple: value=\"3\""},
        {R"({"device_groups":[]})", true, {"overlay:-1:attributes"}, ""},
        {R"([{"overlay":7}])", true, {}, ""},
        {R"({"peer_id":12})", false, {"peer:12:attributes"}, ""},
        // A peer id as every other record takes it: digits in a string too.
        {R"({"peer_id":"12"})", false, {"peer:12:attributes"}, ""},
        {R"({"peer_id":-0})", false, {}, "ERROR collectDeviceRelations() - unexpected peer_id in channel data: peer_id=-0"},
        {R"({"peer_id":"+2"})",
         false,
         {},
         "ERROR collectDeviceRelations() - unexpected peer_id in channel data: peer_id=\"+2\""},
        {R"({"lsi":"1.0.0.1"})", false, {}, ""},
    };
    M2::M2Channels relations;
    for (const Case& c : cases) {
        // Created per case so each case sees only its own log lines.
        testsupport::LogCapture logs;
        std::unique_ptr<JsonNode> data = parseChannelData(c.data);
        ASSERT_NE(nullptr, data);
        // Adding never removes: a name already present stays once.
        std::set<std::string> out = {"overlay:7:attributes"};
        if (c.policy)
            relations.collectPolicyRelations(*data, out);
        else
            relations.collectDeviceRelations(*data->asHash(), out);
        std::set<std::string> expected = c.channels;
        // For example, the first case adds device groups 3 and 9, and overlay 7 is already
        // present, so the set holds three names. The fourth case, a top-level array, adds nothing
        // and logs nothing.
        expected.insert("overlay:7:attributes");
        EXPECT_EQ(expected, out) << c.data;
        std::vector<std::string> errors;
        if (*c.error != '\0')
            errors.push_back(c.error);
        EXPECT_EQ(errors, logs.lines()) << c.data;
    }
}

TEST(M2ChannelsTest, ForEachMemberVisitsInKeyOrder)
{
    // Keys are inserted as b, a, c, and the expectation lists them a, b, c.
    std::unique_ptr<JsonNode> data = parseChannelData(R"({"b":1,"a":null,"c":{"x":2}})");
    std::vector<std::string> seen;
    M2::M2Channels().forEachMember(*data->asHash(), [&](const std::string& key, const JsonNode& value) {
        seen.push_back(key + "=" + value.toJson());
    });
    EXPECT_EQ((std::vector<std::string> {"a=null", "b=1", "c={\"x\":2}"}), seen);
}

} // namespace
