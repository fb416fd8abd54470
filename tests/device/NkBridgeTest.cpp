#include "device/nk_bridge.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceDirectory.h"
#include "common/HostServices.h"
#include "device/DeviceUtils.h"
#include "support/LogCapture.h"
#include "support/PrivateLockDir.h"

namespace {

using Lines = std::vector<std::string>;

// What the bridge hands to the "idcore" logger, whole.
Lines handed;
void recordText(const BasicLog::LogLevel* level, const char* text, const char* function)
{
    handed.push_back(std::string(level->fullName) + "|" + function + "|" + text);
}

class NkClog : public ::testing::Test {
protected:
    void SetUp() override
    {
        handed.clear();
        nk_set_log_sink(recordText);
        setDefaultLogLevel(BasicLog::TRACE);
    }
    void TearDown() override
    {
        nk_set_log_sink(nullptr);
        setDefaultLogLevel(BasicLog::INFO);
    }
};

TEST_F(NkClog, RewritesALeadingAndATrailingNewline)
{
    struct Case {
        const char* argument;
        const char* logged;
    };
    const Case cases[] = {
        {"\nabc\n", "\tabc "}, {"abc", "abc"}, {"a\nb", "a\nb"}, {"\n", "\t"}, {"", ""},
    };
    for (const Case& c : cases) {
        handed.clear();
        nk_clog(BasicLog::NOTICE, "%s", c.argument);
        EXPECT_EQ(handed, Lines {std::string("NOTICE|nk_clog|") + c.logged}) << c.argument;
    }
}

TEST_F(NkClog, NullOrEmptyFormatLogsNothing)
{
    nk_clog(BasicLog::ERROR, nullptr);
    nk_clog(BasicLog::ERROR, "%s", "");
    nk_clog_error(nullptr);
    EXPECT_EQ(handed, Lines {"ERROR|nk_clog|"});
    handed.clear();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    nk_clog(BasicLog::ERROR, "");
    nk_clog_error("");
#pragma GCC diagnostic pop
    EXPECT_EQ(handed, Lines {});
}

TEST_F(NkClog, CutsAtItsBufferSize)
{
    std::string text(2000, 'x');
    nk_clog(BasicLog::INFO, "%s", text.c_str());
    nk_clog_error("%s", text.c_str());
    EXPECT_EQ(handed, (Lines {"INFO|nk_clog|" + text.substr(0, 1023), "ERROR|logger_nk_logCore|" + text}));

    handed.clear();
    std::string longer(5000, 'y');
    nk_clog_warning("%s", longer.c_str());
    EXPECT_EQ(handed, Lines {"WARNING|logger_nk_logCore|" + longer.substr(0, 4095)});
}

TEST_F(NkClog, LevelEntriesLogAtTheirOwnLevel)
{
    nk_clog_trace("t%d", 1);
    nk_clog_debug("d%d", 2);
    nk_clog_info("i%d", 3);
    nk_clog_notice("n%d", 4);
    nk_clog_warning("w%d", 5);
    nk_clog_error("\ne%d\n", 6);
    nk_clog_fatal("f%d", 7);
    EXPECT_EQ(handed, (Lines {"TRACE|logger_nk_logCore|t1", "DEBUG|logger_nk_logCore|d2", "INFO|logger_nk_logCore|i3",
                              "NOTICE|logger_nk_logCore|n4", "WARNING|logger_nk_logCore|w5",
                              "ERROR|logger_nk_logCore|\te6 ", "FATAL|logger_nk_logCore|f7"}));
}

TEST_F(NkClog, CommonLoggerDecidesFormattingAndEngineLoggerDecidesOutput)
{
    getLogger("nkcommon")->setDefaultLevel(BasicLog::ERROR);
    nk_clog(BasicLog::WARNING, "filtered %s", "before formatting");
    nk_clog_warning("filtered %s", "before formatting");
    EXPECT_EQ(nk_log_enabled(BasicLog::WARNING), 0);
    EXPECT_EQ(nk_log_enabled(BasicLog::ERROR), 1);

    getLogger("nkcommon")->setDefaultLevel(BasicLog::TRACE);
    getLogger("idcore")->setDefaultLevel(BasicLog::ERROR);
    nk_clog(BasicLog::WARNING, "formatted but %s", "not emitted");
    char text[] = "\nhanded over\n";
    logger_nk_logCore(BasicLog::WARNING, text);
    // The caller's text is rewritten in place even when nothing is emitted.
    EXPECT_STREQ(text, "\thanded over ");
    EXPECT_EQ(handed, Lines {});

    // logger_nk_logCore does not consult "nkcommon".
    getLogger("nkcommon")->setDefaultLevel(BasicLog::FATAL);
    char error[] = "engine error";
    logger_nk_logCore(BasicLog::ERROR, error);
    EXPECT_EQ(handed, Lines {"ERROR|logger_nk_logCore|engine error"});
}

TEST(NkClogRecord, IsARecordOfTheEngineLogger)
{
    testsupport::LogCapture capture;
    nk_clog(BasicLog::WARNING, "%s: bad packet from %d\n", "hip_handle_i1", 7);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].logger, "idcore");
    EXPECT_EQ(messages[0].function, "nk_clog");
    EXPECT_EQ(messages[0].line(), "WARNING hip_handle_i1: bad packet from 7 ");
}

class NkBridgeFiles : public devicetest::DeviceDirectoryTest {};

TEST_F(NkBridgeFiles, PathMustFitWithItsTerminator)
{
    std::string path = dir().path() + "/hip.conf";
    std::vector<char> buffer(path.size() + 8, '#');
    EXPECT_EQ(nk_get_path(3, "hip.conf", buffer.data(), static_cast<unsigned>(path.size())), nullptr);
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), std::string(path.size() + 8, '#'));

    ASSERT_EQ(nk_get_path(3, "hip.conf", buffer.data(), static_cast<unsigned>(path.size() + 1)), buffer.data());
    EXPECT_EQ(std::string(buffer.data()), path);
    EXPECT_EQ(buffer[path.size() + 1], '#');

    char tapmac[4096];
    ASSERT_NE(nk_get_tapmac_path(tapmac, sizeof tapmac), nullptr);
    EXPECT_EQ(std::string(tapmac), dir().path() + "/tapmac");
}

TEST_F(NkBridgeFiles, ConfHandleHoldsTheFilesEntries)
{
    std::string path = dir().write("hip.conf", "hip_port=10500\nempty=\n# note\n");
    nk_conf_handle* handle = nk_conf_open(path.c_str(), '=');
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(nk_conf_get(handle, "hip_port"), "10500");
    EXPECT_STREQ(nk_conf_get(handle, "empty"), "");
    EXPECT_EQ(nk_conf_get(handle, "missing"), nullptr);
    EXPECT_EQ(nk_conf_get(handle, nullptr), nullptr);
    EXPECT_EQ(nk_conf_get(nullptr, "hip_port"), nullptr);

    EXPECT_EQ(nk_conf_set(handle, "hip_port", "10600"), 1);
    EXPECT_EQ(nk_conf_set(handle, nullptr, "x"), 0);
    EXPECT_STREQ(nk_conf_get(handle, "hip_port"), "10600");
    nk_conf_close(handle);
    nk_conf_close(nullptr);
    // Only the handle changed.
    EXPECT_EQ(testsupport::readFile(path), "hip_port=10500\nempty=\n# note\n");

    EXPECT_EQ(nk_conf_open(dir().file("absent.conf").c_str(), '='), nullptr);
}

TEST_F(NkBridgeFiles, AppConfigValuesComeFromTheApplicationFile)
{
    dir().write("nodrik.conf", "log_level=DEBUG\n");
    char* present = nk_get_app_config_value("log_level");
    char* absent = nk_get_app_config_value("nothing");
    EXPECT_STREQ(present, "DEBUG");
    EXPECT_STREQ(absent, "");
    nk_free(present);
    nk_free(absent);

    EXPECT_EQ(nk_set_app_config_value("use_syslog", "true"), 1);
    EXPECT_EQ(nk_set_app_config_value("bad\nkey", "x"), 0);
    char* written = nk_get_app_config_value("use_syslog");
    EXPECT_STREQ(written, "true");
    free(written);
}

TEST_F(NkBridgeFiles, DeviceDataComesFromTheIdentityAndCapabilities)
{
    dir().write("device_id", "A1B2C3\n");
    nk_reload_identity();
    char* id = nk_get_device_id();
    EXPECT_STREQ(id, "A1B2C3");
    nk_free(id);

    EXPECT_EQ(nk_has_capability("esp_gcm"), 1);
    EXPECT_EQ(nk_has_capability("no_such_capability"), 0);
    EXPECT_EQ(nk_has_capability(nullptr), 0);
}

TEST(NkBridgeState, MirrorsTheEngineRunStateAndSleepMode)
{
    EXPECT_EQ(nk_hip_running(), 1);
    nk_set_hip_state(1);
    EXPECT_EQ(nk_hip_running(), 0);
    nk_set_hip_state(0);
    EXPECT_EQ(nk_hip_running(), 1);

    EXPECT_EQ(nk_is_sleep_mode(), 0);
    nk_set_sleep_mode();
    EXPECT_EQ(nk_is_sleep_mode(), 1);
    nk_clear_sleep_mode();
    EXPECT_EQ(nk_is_sleep_mode(), 0);
}

} // namespace
