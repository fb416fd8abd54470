/*
 * Checks helpers that need no profile store: splitting a map_uri line into host and port, the
 * control tool's log config path, trimming and ASCII filtering of text, which setting values and
 * profile names are accepted, and how log level names map to the names stored.
 */
#include <gtest/gtest.h>

#include "peeradm/ConfigControl.h"
#include "peeradm/ProfileControl.h"
#include "peeradm/ProfileSettings.h"

TEST(MapUriLine, ReadsHostAndPort)
{
    struct Case {
        const char* line;
        bool accepted;
        const char* host;
        const char* port;
    };
    // A missing port becomes 8096, the scheme and any path after the host are dropped, blanks and
    // CRLF are trimmed, and the port is kept as text without a digit check; another key or a blank
    // line is refused and leaves host and port empty.
    const Case cases[] = {
        {"map_uri=https://10.0.0.5/base", true, "10.0.0.5", "8096"},
        {"map_uri=10.0.0.5:9001", true, "10.0.0.5", "9001"},
        {"map_uri=http://ostrel.example:443/x/y", true, "ostrel.example", "443"},
        {"  map_uri=h:12ab\r\n", true, "h", "12ab"},
        {"map_uri=", true, "", "8096"},
        {"map_url=h:1", false, "", ""},
        {" \t\n", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string host, port;
        EXPECT_EQ(c.accepted, parseMapUriLine(c.line, "map_uri=", host, port)) << c.line;
        EXPECT_EQ(c.host, host) << c.line;
        EXPECT_EQ(c.port, port) << c.line;
    }
}

TEST(SettingsPaths, ControlToolLogConfiguration)
{
    EXPECT_EQ("/etc/qvr/logs/qvr-ctld.conf", controlToolLogConfigPath());
}

TEST(SettingsText, TrimGraphDropsEverythingButPrintableAsciiAtTheEnds)
{
    // Only printable ASCII counts at either end, so the DEL byte and the two bytes of a UTF-8 é
    // are stripped while the inner space stays.
    EXPECT_EQ("a b", trimGraph(" \t\x7f"
                               "a b\xc3\xa9\r\n"));
    EXPECT_EQ("", trimGraph("\x01 \x80"));
    std::string text = "caf\xc3\xa9";
    asciiOnly(text);
    EXPECT_EQ("caf??", text);
}

TEST(SettingsText, SettingValuesCannotChangeTheFilesLines)
{
    EXPECT_TRUE(isSettingValue("eth0"));
    EXPECT_TRUE(isSettingValue("10.0.0.5"));
    for (const char* bad : {"", "eth0\nmaster_interface=x", "a b", "tab\there", "del\x7f"})
        EXPECT_FALSE(isSettingValue(bad)) << bad;
}

TEST(ProfileNames, RefusesNamesThatCouldNotBeFoundAgain)
{
    // Inner spaces, '#' and UTF-8 are allowed; a name may not be empty, hold control bytes, start
    // or end with a space, or equal a selector such as '.current', '--active', '.factory' or a
    // 'dir=' form.
    for (const char* good : {"office", "office#2", "my office", "caf\xc3\xa9"})
        EXPECT_TRUE(isUsableProfileName(good)) << good;
    for (const char* bad :
         {"", "office\nx", "tab\t", " lead", "trail ", ".current", "--active", ".factory", "dir=profile-123123"})
        EXPECT_FALSE(isUsableProfileName(bad)) << bad;
}

TEST(LogLevelNames, StoresTheDaemonsNames)
{
    // Case is ignored and short forms expand, so 'warn' is stored as 'warning' and 'err' as
    // 'error'.
    const std::pair<const char*, const char*> accepted[] = {
        {"warn", "warning"}, {"WARNING", "warning"}, {"err", "error"},   {"Error", "error"},
        {"INFO", "info"},    {"debug", "debug"},     {"TRACE", "trace"}, {"fatal", "fatal"},
    };
    for (const auto& [given, stored] : accepted) {
        std::string value;
        EXPECT_TRUE(storedLogLevel(given, value)) << given;
        EXPECT_EQ(stored, value) << given;
    }
    std::string value;
    // Names outside the accepted set, such as 'NOTICE' or 'verbose', are refused.
    EXPECT_FALSE(storedLogLevel("NOTICE", value));
    EXPECT_FALSE(storedLogLevel("verbose", value));
}
