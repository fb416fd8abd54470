/*
 * Tests how log records become text. The standard output and error emitters write "[LEVEL
 * local-time] text: key=value ..." lines, the syslog prefix is the level alone, and the JSON
 * prefix and text are checked, as is sanitizeLogLine on its own. The fixture sets TZ to UTC and
 * restores the earlier value, or its absence, afterwards. message() builds records at a fixed
 * microsecond time with the given key and value pairs.
 */
#include "common/Emitters.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "support/ChildProcess.h"

namespace {

class EmittersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        savedTz_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library reread TZ; without it, the change to the environment would not
        // affect local-time conversion.
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", savedTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static BasicLog::LogMessage message(const char* text,
                                        std::initializer_list<std::pair<const char*, const char*>> params,
                                        const BasicLog::LogLevel* level = BasicLog::INFO)
    {
        BasicLog::LogMessage m;
        m.level = level;
        // This fixed time in microseconds is the one the expected lines show, ending in .123456.
        m.time = 1614780187123456;
        strncpy(m.text, text, sizeof m.text - 1);
        for (const auto& [name, value] : params) {
            m.keys.add(name);
            m.values.add(value);
        }
        return m;
    }

private:
    std::string savedTz_;
    bool hadTz_ = false;
};

TEST_F(EmittersTest, StdoutLineIsPrefixBlankAndText)
{
    auto m = message("connected", {{"peer", "10.0.0.1"}, {"port", "10500"}});
    // The emitter runs in a child process so its stdout and stderr are captured separately from
    // the test's own.
    auto result = testsupport::runInChild([&] { BasicLog::StdoutEmitter().emit(m); });
    EXPECT_EQ("[INFO 2021-03-03 14:03:07.123456] connected: peer=10.0.0.1 port=10500\n", result.out);
    EXPECT_EQ("", result.err);

    auto warning = message("disk full", {}, BasicLog::WARNING);
    result = testsupport::runInChild([&] { BasicLog::StderrEmitter().emit(warning); });
    EXPECT_EQ("[WARNING 2021-03-03 14:03:07.123456] disk full\n", result.err);
    EXPECT_EQ("", result.out);
}

TEST_F(EmittersTest, TextCarriesParametersUnquoted)
{
    struct Case {
        BasicLog::LogMessage m;
        const char* text;
    };
    const Case cases[] = {
        {message("plain", {}), "plain"},
        {message("one", {{"k", "v"}}), "one: k=v"},
        {message("odd", {{"k", "a b=c"}, {"k", ""}}), "odd: k=a b=c k="},
        {message("utf8", {{"name", "caf\xC3\xA9"}}), "utf8: name=caf\xC3\xA9"},
    };
    BasicLog::StdoutEmitter emitter;
    for (const Case& c : cases) {
        std::string out;
        emitter.text(out, c.m);
        EXPECT_EQ(c.text, out);
    }
}

TEST_F(EmittersTest, ControlCharactersCannotForgeALine)
{
    auto m = message("peer said\r\nhello", {{"id\n[ERROR x] y", "a\nb\tc\x7f"}});
    auto result = testsupport::runInChild([&] { BasicLog::StdoutEmitter().emit(m); });
    // CR, LF, tab and DEL in the text, key and value each become a blank, so the injected "[ERROR
    // x]" stays inside one line.
    EXPECT_EQ("[INFO 2021-03-03 14:03:07.123456] peer said  hello: id [ERROR x] y=a b c \n", result.out);
}

TEST_F(EmittersTest, TimestampIsLocalStandardTime)
{
    // Berlin is UTC+1 in standard time; summer time is never applied.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    auto m = message("x", {});
    // At this instant Berlin observes summer time, yet the expected 13:03 reflects only the
    // one-hour standard offset.
    m.time = 1625313787000000; // 2021-07-03 12:03:07 UTC
    std::string out;
    BasicLog::StdoutEmitter().prefix(out, m);
    EXPECT_EQ("[INFO 2021-07-03 13:03:07.000000]", out);
}

TEST_F(EmittersTest, SyslogPrefixIsTheLevelAlone)
{
    BasicLog::SyslogEmitter emitter("test-app");
    std::string out;
    emitter.prefix(out, message("x", {}, BasicLog::FATAL));
    EXPECT_EQ("[FATAL]", out);
    EXPECT_STREQ("SyslogEmitter", emitter.name());
}

TEST_F(EmittersTest, JsonPrefixAndText)
{
    auto m = message("a\"b", {{"k\"", "v\n"}});
    std::string prefix, text;
    jsonLogPrefix(prefix, m);
    jsonLogText(text, m);
    EXPECT_EQ("{ \"level\":\"INFO\", \"ticks\":1614780187123456.000000, \"time\":\"2021-03-03 14:03:07.123456\" }",
              prefix);
    // Quotes and newlines are escaped in the message, keys and values, and the parameters form a
    // list of one-pair objects.
    EXPECT_EQ("{ \"msg\":\"a\\\"b\", \"params\":[ { \"k\\\"\":\"v\\n\" } ] }", text);

    std::string bare;
    jsonLogText(bare, message("m", {}));
    // With no parameters the params field is left out entirely.
    EXPECT_EQ("{ \"msg\":\"m\" }", bare);
}

TEST(SanitizeLogLineTest, ReplacesControlAndHighBytes)
{
    std::string line("a\tb\x01\x7e\x7f\xC3\xA9 ok");
    sanitizeLogLine(line);
    // Tab and 0x01 become blanks, '~' (0x7e) is kept, and DEL and each byte of the two-byte UTF-8
    // character become '?'.
    EXPECT_EQ("a b ~??? ok", line);
}

} // namespace
