/*
 * Checks how logging is configured from nodrik.conf. readLogConfig reads level, destination,
 * syslog use, file size and backup count, lets keys prefixed with the application name override
 * the plain ones, and falls back to defaults on bad values. initLogging then chooses the emitters:
 * stdout, stderr, none, or a file in the profile directory, plus a synchronous syslog emitter.
 * Only its first call in a process takes effect. Each initLogging case runs in a child, since the
 * logging state is process-wide.
 */
#include "common/LogSetup.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogInput.h"
#include "common/LogOutput.h"
#include "support/ChildProcess.h"
#include "support/EnvironmentHostServices.h"
#include "support/PrivateLockDir.h"
#include "support/TempDir.h"

#include "LogTestFiles.h"

using logtest::entriesOf;
using logtest::withoutTimes;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// LogInput has no getter for its handler. The probe swaps in an empty one, checks the old one and
// puts it back, so that probing does not remove the syslog emitter.
bool hasSyncEmitter()
{
    LogInput& input = LogSystem::instance().input();
    LogInput::SyncHandler handler = input.setSyncHandler({});
    bool installed = static_cast<bool>(handler);
    input.setSyncHandler(std::move(handler));
    return installed;
}

// A profile directory that the configuration and state paths point at.
class LogSetupTest : public ::testing::Test {
protected:
    void SetUp() override { testsupport::installEnvironmentHostServices(); }
    void usePaths() const
    {
        // The trailing slash is part of the expected directory value.
        setenv("QVR_CONFIG_DIR", (profile_.path() + "/").c_str(), 1);
        setenv("QVR_STATE_DIR", (profile_.path() + "/").c_str(), 1);
    }

    TempDir profile_;
};

TEST_F(LogSetupTest, ReadsSettingsWithTheApplicationsOverrides)
{
    struct Case {
        std::string conf;
        const BasicLog::LogLevel* level;
        std::string destination;
        bool syslog;
        int32_t size;
        int32_t backups;
    };
    // Defaults are INFO, no destination, no syslog, 50000000 bytes and 30 backups. "idcore." keys
    // beat plain ones, and other applications' keys are ignored. Unreadable values fall back to
    // the default, not to the plain key: "loud" gives INFO, "maybe" gives false. Sizes of 0, -5
    // and "12k" give 50000000. Backups of -1 and "lots" give 30, while 0 is kept. Size and backups
    // take no application override.
    const std::vector<Case> cases = {
        {"", BasicLog::INFO, "", false, 50000000, 30},
        {"log_level=ERROR\nidcore.log_level=DEBUG\nm2c.log_level=TRACE\n", BasicLog::DEBUG, "", false, 50000000, 30},
        {"log_level=ERROR\n", BasicLog::ERROR, "", false, 50000000, 30},
        {"log_level=loud\n", BasicLog::INFO, "", false, 50000000, 30},
        {"log_dest=stdout\nidcore.log_dest=hip.log\nm2c.log_dest=stderr\n", BasicLog::INFO, "hip.log", false, 50000000,
         30},
        {"log_dest=\n", BasicLog::INFO, "", false, 50000000, 30},
        {"use_syslog=yes\n", BasicLog::INFO, "", true, 50000000, 30},
        {"use_syslog=maybe\n", BasicLog::INFO, "", false, 50000000, 30},
        {"use_syslog=on\nidcore.use_syslog=off\n", BasicLog::INFO, "", false, 50000000, 30},
        {"max_log_size=4096\nmax_log_backups=0\n", BasicLog::INFO, "", false, 4096, 0},
        {"max_log_size=0\nmax_log_backups=-1\n", BasicLog::INFO, "", false, 50000000, 30},
        {"max_log_size=-5\nmax_log_backups=lots\n", BasicLog::INFO, "", false, 50000000, 30},
        {"max_log_size=12k\n", BasicLog::INFO, "", false, 50000000, 30},
        {"idcore.max_log_size=4096\nidcore.max_log_backups=2\n", BasicLog::INFO, "", false, 50000000, 30},
    };
    for (const Case& c : cases) {
        std::string path = profile_.write("nodrik.conf", c.conf);
        LogConfig config;
        // A stale destination must be replaced even when the file sets none.
        config.destination = "stale";
        EXPECT_TRUE(readLogConfig(config, path, "idcore")) << c.conf;
        EXPECT_EQ(c.level, config.level) << c.conf;
        EXPECT_EQ(c.destination, config.destination) << c.conf;
        EXPECT_EQ(c.syslog, config.useSyslog) << c.conf;
        EXPECT_EQ(c.size, config.maxLogSize) << c.conf;
        EXPECT_EQ(c.backups, config.maxLogBackups) << c.conf;
    }

    LogConfig config;
    config.useSyslog = true;
    // A missing file, a directory and an empty path all return false and still reset the settings,
    // as useSyslog shows.
    EXPECT_FALSE(readLogConfig(config, profile_.file("missing.conf"), "idcore"));
    EXPECT_FALSE(readLogConfig(config, profile_.path(), "idcore"));
    EXPECT_FALSE(readLogConfig(config, "", "idcore"));
    EXPECT_FALSE(config.useSyslog);
}

// The first call, for idcore, fixes level DEBUG and the file hip.log. The later call for m2c
// changes neither, although the file now asks for stdout and syslog.
TEST_F(LogSetupTest, FirstCallWinsAndItsFileGetsTheLines)
{
    profile_.write("nodrik.conf", "log_level=ERROR\nidcore.log_level=DEBUG\nlog_dest=hip.log\n");
    auto result = testsupport::runInChild([&] {
        usePaths();
        initLogging("idcore");
        QVR_LOG_DEBUG(getLogger("test"), "hello").addParam("k", "v");
        drainLogOutput();
        printf("level=%s syslog=%d nkcommon-debug=%d\n", getDefaultLogLevel()->fullName, hasSyncEmitter(),
               logEnabled(BasicLog::DEBUG));

        // Neither the file nor another name counts any more.
        profile_.write("nodrik.conf", "log_level=ERROR\nlog_dest=stdout\nuse_syslog=yes\nm2c.log_dest=stderr\n");
        initLogging("m2c");
        QVR_LOG_INFO(getLogger("test"), "again");
        drainLogOutput();
        printf("level=%s syslog=%d\n", getDefaultLogLevel()->fullName, hasSyncEmitter());

        // The first name still picks the overriding keys.
        profile_.write("nodrik.conf", "log_dest=stdout\nidcore.log_dest=mine.log\nm2c.log_dest=theirs.log\n");
        LogConfig config;
        // Without an application name, readLogConfig uses the name from the first initLogging, so
        // idcore's destination wins.
        readLogConfig(config, profile_.file("nodrik.conf"));
        printf("dest=%s\n", config.destination.c_str());
    });
    EXPECT_EQ("level=DEBUG syslog=0 nkcommon-debug=1\nlevel=DEBUG syslog=0\ndest=mine.log\n", result.out);
    EXPECT_EQ("", result.err);
    EXPECT_EQ("\n\n[DEBUG T] hello: k=v\n[INFO T] again\n", withoutTimes(readFile(profile_.file("hip.log"))));
}

TEST_F(LogSetupTest, DestinationChoosesTheEmitters)
{
    struct Case {
        std::optional<std::string> conf;
        std::string out;
        std::string err;
        std::vector<std::string> files;
        bool syslog;
    };
    // With no file or an empty one, nothing is written. "Stdout" is case-sensitive and so taken as
    // a file name. Paths that leave the profile directory are refused with a message, while syslog
    // from the same file is still honored.
    const std::vector<Case> cases = {
        {std::nullopt, "", "", {}, false},
        {"", "", "", {"nodrik.conf"}, false},
        {"log_dest=none\n", "", "", {"nodrik.conf"}, false},
        {"log_dest=stdout\nuse_syslog=yes\n", "[INFO T] hello\n", "", {"nodrik.conf"}, true},
        {"log_dest=stderr\n", "", "[INFO T] hello\n", {"nodrik.conf"}, false},
        {"log_dest=Stdout\n", "", "", {"Stdout", "nodrik.conf"}, false},
        {"log_dest=../x\n",
         "",
         "log_dest must name a file in the profile directory, ignored: ../x\n",
         {"nodrik.conf"},
         false},
        {"log_dest=logs/hip.log\n",
         "",
         "log_dest must name a file in the profile directory, ignored: logs/hip.log\n",
         {"nodrik.conf"},
         false},
        {"log_dest=..\nuse_syslog=1\n",
         "",
         "log_dest must name a file in the profile directory, ignored: ..\n",
         {"nodrik.conf"},
         true},
    };
    for (const Case& c : cases) {
        TempDir parent;
        std::string profile = parent.path() + "/profile";
        if (c.conf)
            parent.write("profile/nodrik.conf", *c.conf);
        else
            parent.write("profile/.keep", "");
        auto result = testsupport::runInChild([&] {
            setenv("QVR_CONFIG_DIR", (profile + "/").c_str(), 1);
            initLogging("idcore");
            QVR_LOG_INFO(getLogger("test"), "hello");
            drainLogOutput();
            if (hasSyncEmitter() != c.syslog)
                printf("syslog emitter %s\n", c.syslog ? "missing" : "installed");
        });
        std::string label = c.conf.value_or("<no file>");
        EXPECT_EQ(c.out, withoutTimes(result.out)) << label;
        EXPECT_EQ(c.err, withoutTimes(result.err)) << label;
        std::vector<std::string> files = entriesOf(profile);
        files.erase(std::remove(files.begin(), files.end(), ".keep"), files.end());
        EXPECT_EQ(c.files, files) << label;
        // Nothing may be written beside the profile directory.
        EXPECT_EQ((std::vector<std::string> {"profile"}), entriesOf(parent.path())) << label;
    }
}

// Twenty lines of more than 100 bytes with a 2048-byte limit and one backup leave exactly the
// current file, one backup and the configuration.
TEST_F(LogSetupTest, LogFileRotatesAtTheConfiguredSize)
{
    profile_.write("nodrik.conf", "log_dest=hip.log\nmax_log_size=2048\nmax_log_backups=1\n");
    auto result = testsupport::runInChild([&] {
        usePaths();
        initLogging("idcore");
        for (int i = 0; i < 20; ++i)
            QVR_LOG_INFO(getLogger("test"), std::string(100, 'x')).addLong("line", i);
        drainLogOutput();
    });
    EXPECT_EQ("", result.err);
    std::vector<std::string> files = entriesOf(profile_.path());
    ASSERT_EQ(3u, files.size());
    EXPECT_EQ("hip.log", files[0]);
    EXPECT_TRUE(std::regex_match(files[1], std::regex(R"(hip_old_\d{8}_\d{6}\.log)"))) << files[1];
    EXPECT_EQ("nodrik.conf", files[2]);
    std::string current = readFile(profile_.file("hip.log"));
    // A file rotates only after passing the limit, so the current file may hold about one line
    // more than 2048 bytes.
    EXPECT_LE(current.size(), 2048u + 200u);
    EXPECT_NE(std::string::npos, current.find(": line=19\n"));
}

} // namespace
