/*
 * Checks the exact JSON text of each message MapClientFifoWriter sends, as captured by
 * RecordingDispatcher. The JSON passed in for options and device events is written out again with
 * its members sorted and no spaces. The second test feeds values that hold double quotes and
 * checks that each message still parses as one object, gains no injected member and keeps a single
 * newline at its end.
 */
#include "hipcfg/MapClientMsgDirectWriter.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RecordingDispatcher.h"
#include "common/JsonUtil.h"

namespace {

using Texts = std::vector<std::string>;

TEST(MapClientWriterMessages, EachMessageKeepsItsExactForm)
{
    hipcfgtest::RecordingDispatcher dispatcher;
    MapClientFifoWriter* writer = MapClientFifoWriter::getInstance();
    std::unique_ptr<JsonNode> options(JsonUtil::parse(R"({"b": 2, "a": "x"})"));
    writer->requestUnderlayInfo();
    writer->sendStatus("up", "connect", "hip");
    writer->sendSupportStatus("k1", *options);
    writer->sendDeviceEvents(R"({"nkuid":"u","devices":[]})");
    EXPECT_EQ(
        dispatcher.texts(4),
        (Texts {"{\"msg\": \"get_underlay_info\", \"client\":\"hip\"}\n",
                "{\"msg\": \"status\", \"status\": \"up\", \"op\": \"connect\", \"source\": \"hip\"}\n",
                "{\"msg\": \"support\",\"request\": \"status\",\"key\": \"k1\",\"options\": {\"a\":\"x\",\"b\":2}}\n",
                "{ \"msg\": \"device_events\", \"json\": {\"devices\":[],\"nkuid\":\"u\"}}\n"}));
}

// A value that holds a double quote must not add members or break the line.
TEST(MapClientWriterMessages, QuotedValuesStayOneValidObject)
{
    hipcfgtest::RecordingDispatcher dispatcher;
    MapClientFifoWriter* writer = MapClientFifoWriter::getInstance();
    // Every value here tries to close its string and add a "reboot" member.
    writer->publishUnderlayIpAddress("10.1.2.3\", \"reboot\": true, \"x\": \"");
    writer->sendStatus("a\"b", "\", \"reboot\": true", "hip");
    writer->sendHello("h\"i");
    for (const std::string& text : dispatcher.texts(3)) {
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(text));
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->get("reboot"), nullptr) << text;
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    }
}

} // namespace
