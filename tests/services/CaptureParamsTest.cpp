// The capture settings read from a start request's options, and the filter
// text made of them.
#include "services/PacketCapture.h"

#include <string>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"

namespace {

// Parses the JSON text into a local hash and builds the parameters under the key "k1". A text that
// fails to parse is reported as a test failure, but the parameters are still built from whatever
// the hash holds.
CaptureParams paramsOf(const std::string& options)
{
    JsonHash parsed;
    EXPECT_TRUE(JsonUtil::parseInto(options, parsed)) << options;
    return CaptureParams("k1", &parsed);
}

TEST(CaptureParamsTest, NoOptionsGiveTheDefaults)
{
    const CaptureParams params("k1", nullptr);
    EXPECT_EQ("k1", params.key);
    EXPECT_EQ("any", params.interfaceName());
    EXPECT_EQ("", params.filterText());
    EXPECT_EQ(60'000'000, params.max_time);
    EXPECT_EQ(2000, params.max_size);
    EXPECT_EQ(1'000'000, params.max_bandwidth);
    EXPECT_EQ(0, params.port);
}

TEST(CaptureParamsTest, NumbersAreDecimalTextsKeptInTheirRanges)
{
    struct Case {
        const char* options;
        int32_t port;
        int32_t maxSize;
        int64_t maxTimeMinutes;
        int32_t maxBandwidth;
    };
    // Only string values are read. Surrounding spaces are allowed, but trailing text such as "53x"
    // or a value beyond 32 bits gives the default. Values that parse are clamped to a range: port
    // 70000 becomes 0, max_time 0 becomes 1 minute and 20000 becomes 10080, max_size -5 becomes 1
    // and 60000 becomes 50000, and max_bandwidth 0 becomes 1 and 2000000 becomes 1'000'000.
    const Case cases[] = {
        {R"({"port":"0"})", 0, 2000, 1, 1'000'000},
        {R"({"port":"70000"})", 0, 2000, 1, 1'000'000},
        {R"({"port":443})", 0, 2000, 1, 1'000'000}, // a JSON number counts for nothing
        {R"({"port":" 443 "})", 443, 2000, 1, 1'000'000},
        {R"({"port":"65535"})", 65535, 2000, 1, 1'000'000},
        {R"({"port":"53x"})", 0, 2000, 1, 1'000'000},
        {R"({"max_time":"0"})", 0, 2000, 1, 1'000'000},
        {R"({"max_time":"20000"})", 0, 2000, 10080, 1'000'000},
        {R"({"max_time":"90"})", 0, 2000, 90, 1'000'000},
        {R"({"max_size":"-5"})", 0, 1, 1, 1'000'000},
        {R"({"max_size":"60000"})", 0, 50000, 1, 1'000'000},
        {R"({"max_size":"99999999999"})", 0, 2000, 1, 1'000'000}, // beyond 32 bits: not a number
        {R"({"max_bandwidth":"abc"})", 0, 2000, 1, 1'000'000},
        {R"({"max_bandwidth":"0"})", 0, 2000, 1, 1},
        {R"({"max_bandwidth":"2000000"})", 0, 2000, 1, 1'000'000},
        {R"({"max_bandwidth":""})", 0, 2000, 1, 1'000'000},
    };
    for (const Case& c : cases) {
        const CaptureParams params = paramsOf(c.options);
        EXPECT_EQ(c.port, params.port) << c.options;
        EXPECT_EQ(c.maxSize, params.max_size) << c.options;
        // The minutes are held as int64_t, because the largest case, 10080 * 60'000'000 =
        // 604'800'000'000, does not fit in 32 bits.
        EXPECT_EQ(c.maxTimeMinutes * 60'000'000, params.max_time) << c.options;
        EXPECT_EQ(c.maxBandwidth, params.max_bandwidth) << c.options;
    }
}

TEST(CaptureParamsTest, InterfaceAndFilterText)
{
    struct Case {
        const char* options;
        const char* interface;
        const char* filter;
    };
    // An interface that is "hipbr", empty or not a string stays "any", and spaces around a name
    // are trimmed. The filter joins the protocol, host and port terms with " and ". A protocol of
    // "any", a port of "0" and non-string values add no term.
    const Case cases[] = {
        {R"({"capture_interface":"hipbr"})", "any", ""},
        {R"({"capture_interface":""})", "any", ""},
        {R"({"capture_interface":" eth1\t"})", "eth1", ""},
        {R"({"protocol":"udp","port":"0"})", "any", "udp"},
        {R"({"protocol":"any","ip_address":"10.1.2.3"})", "any", "host 10.1.2.3"},
        {R"({"port":"53"})", "any", "port 53"},
        {R"({"protocol":" tcp ","ip_address":"fd00::1","port":"443"})", "any", "tcp and host fd00::1 and port 443"},
        {R"({"protocol":7,"ip_address":true})", "any", ""},
    };
    for (const Case& c : cases) {
        const CaptureParams params = paramsOf(c.options);
        EXPECT_EQ(c.interface, params.interfaceName()) << c.options;
        EXPECT_EQ(c.filter, params.filterText()) << c.options;
    }
}

TEST(CaptureParamsTest, GetIntOptionStoresZeroWhenItFails)
{
    JsonHash options;
    JsonUtil::parseInto(R"({"a":"-12","b":" ","c":"1.5"})", options);
    int32_t value = 99;
    // On success the parsed number replaces the earlier 99. On each failure below (whitespace
    // only, a fraction, a missing key), 0 is stored instead of leaving the old value.
    EXPECT_TRUE(getIntOption(value, &options, "a"));
    EXPECT_EQ(-12, value);
    for (const char* name : {"b", "c", "missing"}) {
        value = 99;
        EXPECT_FALSE(getIntOption(value, &options, name)) << name;
        EXPECT_EQ(0, value) << name;
    }
    EXPECT_FALSE(getIntOption(value, nullptr, "a"));
}

} // namespace
