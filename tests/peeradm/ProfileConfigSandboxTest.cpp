/*
 * Exercises profile modify, support reset, list log and list versions against the profile store
 * that ProfileStoreTest prepares, checking both the printed output and the files left behind. The
 * fixture adds office in profile-123123 and lab in profile-123124, with settings files for office.
 * Its helpers write and count saved state files, snapshot the whole store for before-and-after
 * comparison, and build the details block that modify prints. Init calls are read from the
 * StandInInit log, and daemonStatus makes a profile count as running by writing a recently
 * refreshed status file.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "PeeradmSandbox.h"
#include "common/LoggerLogOstreamEmitter.h"
#include "common/StringUtils.h"

using namespace peeradmtest;

namespace {

// Files treated as saved runtime state: a rename and a support reset remove them, while the
// settings files stay.
const char* kStateFiles[] = {"m2_cache", "sadb.state", "hip.state", "peers", "map.state", "hipvars.txt"};

class ProfileConfig : public ProfileStoreTest {
protected:
    void SetUp() override
    {
        ProfileStoreTest::SetUp();
        makeProfile("profile-123123", "office");
        makeProfile("profile-123124", "lab");
        // Each settings file gets its own mode, so a test can check that rewriting a file keeps
        // it, as the ostrel test does for 0640.
        writeFile(file("hip.conf"), "master_interface=eth0\n", 0600);
        writeFile(file("nodrik.conf"), "device_ip=10.1.0.7\nlog_level=info\nidcore.log_level=info\n", 0600);
        writeFile(file("mapconfig.static"), "map_uri=https://ostrel.example:443\n", 0640);
    }

    static std::string file(const std::string& name, const std::string& dir = "profile-123123")
    {
        return profilePathOf(dir, name);
    }
    static void writeState(const std::string& dir = "profile-123123")
    {
        for (const char* name : kStateFiles)
            writeFile(file(name, dir), "state\n");
    }
    static int stateFilesLeft(const std::string& dir = "profile-123123")
    {
        int left = 0;
        for (const char* name : kStateFiles)
            left += std::filesystem::exists(file(name, dir)) ? 1 : 0;
        return left;
    }
    static std::map<std::string, std::string> snapshot() { return treeSnapshot(kStore); }
    // The details that a successful modify of office prints. deviceID and overlay_mask are empty
    // because the settings files set neither, and overlay_device_ip comes from device_ip in
    // nodrik.conf.
    static std::string details(const std::string& name, const std::string& ostrel, const std::string& level,
                               const std::string& network = "eth0")
    {
        return "profile_dir: profile-123123\nprofile_name: " + name + "\nnetwork: " + network +
               "\ndeviceID: \noverlay_device_ip: 10.1.0.7\noverlay_mask: \nostrel: " + ostrel +
               "\nlog_level: " + level + "\n";
    }
};

// Builds a log record from the plugin logger at the fixed test time. strncpy copies at most one
// byte less than the text buffer holds, so a longer text is cut.
BasicLog::LogMessage logMessage(const BasicLog::LogLevel* level, const char* text)
{
    BasicLog::LogMessage message;
    message.level = level;
    message.time = kNow * 1000000;
    message.logger = "plugin";
    std::strncpy(message.text, text, sizeof message.text - 1);
    return message;
}

TEST_F(ProfileConfig, LogLevelIsStoredUnderTheDaemonsName)
{
    // warn is accepted and written as warning under both level keys in nodrik.conf, and the
    // printed details show the stored name.
    EXPECT_EQ(details("office", "ostrel.example:443", "warning"),
              out({"profile", "modify", "office", "log_level=warn"}));
    EXPECT_EQ("device_ip=10.1.0.7\nlog_level=warning\nidcore.log_level=warning\n", readText(file("nodrik.conf")));

    // A name the parameter does not know arrives as INFO.
    out({"profile", "modify", "office", "log_level=verbose"});
    EXPECT_EQ("device_ip=10.1.0.7\nlog_level=info\nidcore.log_level=info\n", readText(file("nodrik.conf")));
}

TEST_F(ProfileConfig, RefusedChangesLeaveEveryFileAsItWas)
{
    // Every change here is refused as a whole: an unknown level, a new name with a line break or
    // one already in use, and values rejected during binding. The store must then match the
    // snapshot exactly, and no init program may have run.
    writeState();
    const auto before = snapshot();
    EXPECT_EQ("status_text: application error (invalid log_level value)\nstatus_code: 0x12000001\n",
              out({"profile", "modify", "office", "log_level=notice", "ostrel=other:1", "network=eth1"}));
    EXPECT_EQ("status_text: invalid argument (invalid profile name)\nstatus_code: 0x10000003\n",
              out({"profile", "modify", "office", "new_name=a\nb", "ostrel=other:1"}));
    EXPECT_EQ("status_text: invalid argument (invalid profile name)\nstatus_code: 0x10000003\n",
              out({"profile", "modify", "office", "new_name=lab"}));
    // A line break in a value that goes onto a settings line fails binding.
    for (const char* word : {"ostrel=h\nmap_uri=evil:1", "network=eth1\nlisten=any", "network=eth 1"}) {
        const auto result = runPeeradm({"profile", "modify", "office", word});
        // A binding failure ends before any command runs, with exit status 1 and a one-line
        // message instead of status lines.
        EXPECT_EQ(1, result.exitStatus) << word;
        EXPECT_EQ("invalid command arguments\n", result.out) << word;
    }
    EXPECT_EQ(before, snapshot());
    EXPECT_EQ("", init.calls());
}

TEST_F(ProfileConfig, OstrelChangesTheManagementServerAddress)
{
    struct Case {
        std::string word;
        std::string stored;
    };
    // The cases run in order on the same file, so each builds on the address the last one left. A
    // lone port keeps the host. A host alone, or with port 0, gets port 8096. :0 leaves the file
    // as the previous case wrote it.
    const Case cases[] = {
        {"ostrel=:9001", "map_uri=https://ostrel.example:9001\n"},
        {"ostrel=10.0.0.5", "map_uri=https://10.0.0.5:8096\n"},
        {"ostrel=10.0.0.6:0", "map_uri=https://10.0.0.6:8096\n"},
        {"ostrel=10.0.0.7:9002", "map_uri=https://10.0.0.7:9002\n"},
        // No host and no usable port: nothing to change.
        {"ostrel=:0", "map_uri=https://10.0.0.7:9002\n"},
    };
    for (const Case& c : cases) {
        out({"profile", "modify", "office", c.word});
        EXPECT_EQ(c.stored, readText(file("mapconfig.static"))) << c.word;
    }
    // Rewriting the file keeps its 0640 mode.
    EXPECT_EQ(0640u, modeOf(file("mapconfig.static")));

    // Without a map_uri line there is no address to edit, so the change fails as an application
    // error and the file stays as written.
    writeFile(file("mapconfig.static"), "# no server yet\n");
    EXPECT_EQ("status_text: application error\nstatus_code: 0x12000001\n",
              out({"profile", "modify", "office", "ostrel=:9001"}));
    EXPECT_EQ("# no server yet\n", readText(file("mapconfig.static")));
}

TEST_F(ProfileConfig, NewNameAloneRenamesAndDropsTheSavedState)
{
    writeState();
    writeFile(file("profile_extra.txt"), "kept\n");
    const std::string hip = readText(file("hip.conf"));
    const std::string nodrik = readText(file("nodrik.conf"));
    const std::string map = readText(file("mapconfig.static"));

    // A rename alone rewrites only profile_name. The three settings files stay byte-identical,
    // every state file is removed, and other files such as profile_extra.txt are kept.
    EXPECT_EQ(details("home", "ostrel.example:443", "info"), out({"profile", "modify", "office", "new_name=home"}));
    EXPECT_EQ("home\n", readText(file("profile_name")));
    EXPECT_EQ(hip, readText(file("hip.conf")));
    EXPECT_EQ(nodrik, readText(file("nodrik.conf")));
    EXPECT_EQ(map, readText(file("mapconfig.static")));
    EXPECT_EQ(0, stateFilesLeft());
    EXPECT_TRUE(std::filesystem::exists(file("profile_extra.txt")));

    // The profile is now found by its new name, and a network change rewrites master_interface in
    // hip.conf.
    EXPECT_EQ(details("home", "ostrel.example:443", "info", "eth3"),
              out({"profile", "modify", "home", "network=eth3"}));
    EXPECT_EQ("master_interface=eth3\n", readText(file("hip.conf")));
}

TEST_F(ProfileConfig, TheDaemonIsStoppedAndStartedAroundChangesOfItsProfile)
{
    // office is current but has no status file, so it counts as stopped. A change alone runs
    // nothing, while adding activate starts the daemon.
    makeActive("profile-123123");
    out({"profile", "modify", "office", "log_level=debug"});
    EXPECT_EQ("", init.calls()) << "stopped and not asked to activate: left stopped";

    out({"profile", "modify", "office", "log_level=error", "activate"});
    EXPECT_EQ("systemctl start hip\n", init.calls());

    init.clearCalls();
    // A status file refreshed one second ago makes office count as running, so the change is
    // wrapped in a stop and a start.
    daemonStatus("profile-123123", 1);
    out({"profile", "modify", "office", "network=eth1"});
    EXPECT_EQ("systemctl stop hip\nsystemctl start hip\n", init.calls());
    EXPECT_EQ("master_interface=eth1\n", readText(file("hip.conf")));

    // A failed start is the outcome of the change.
    init.clearCalls();
    // The start now exits 1, and that failure becomes the status the command reports.
    init.exitWith("1");
    EXPECT_EQ("status_text: child process returned nonzero exit code\nstatus_code: 0x16001001\n",
              out({"profile", "modify", "office", "network=eth2"}));
}

TEST_F(ProfileConfig, ActivateMakesAnotherProfileTheRunningOne)
{
    // lab is current and running. Modifying office with activate stops and restarts the daemon and
    // leaves office as the current profile.
    makeActive("profile-123124");
    daemonStatus("profile-123124", 1);
    EXPECT_EQ(details("office", "ostrel.example:443", "trace"),
              out({"profile", "modify", "office", "log_level=trace", "activate"}));
    EXPECT_EQ("profile-123123\n", current());
    EXPECT_EQ("systemctl stop hip\nsystemctl start hip\n", init.calls());

    // Without activate another profile changes quietly.
    init.clearCalls();
    // A change to a profile that is not current runs nothing and leaves .current as it was.
    out({"profile", "modify", "lab", "network=eth1"});
    EXPECT_EQ("", init.calls());
    EXPECT_EQ("profile-123123\n", current());
}

TEST_F(ProfileConfig, SupportResetRemovesTheSavedStateOfAStoppedProfile)
{
    makeActive("profile-123123");
    writeState();
    // An empty name word resolves to the current profile, whose name is printed. The state files
    // go and the settings stay.
    EXPECT_EQ("support reset: office\n", out({"support", "reset", ""}));
    EXPECT_EQ(0, stateFilesLeft());
    EXPECT_TRUE(std::filesystem::exists(file("nodrik.conf")));

    writeState();
    daemonStatus("profile-123123", 1);
    // Once the profile counts as running, the reset is refused and all six state files remain.
    EXPECT_EQ("status_text: command cannot be executed while the profile is running\nstatus_code: 0x12001002\n",
              out({"support", "reset", "office"}));
    EXPECT_EQ(6, stateFilesLeft());
}

TEST_F(ProfileConfig, LogExcerptWithoutALogFile)
{
    // Without hip.log the command still succeeds with a warning. A message line is printed in
    // place of log lines, and --verbose shows that status before it.
    EXPECT_EQ("no logfile available for this profile\nprofile_name: office\n", out({"list", "log", "office"}));
    EXPECT_EQ("method: list log\nstatus_text: success with warnings\nstatus_code: 0x00000002\n"
              "no logfile available for this profile\nprofile_name: office\n",
              out({"list", "log", "office", "--verbose"}));
    EXPECT_EQ("status_text: profile not found\nstatus_code: 0x12001001\n", out({"list", "log", "nowhere"}));
}

TEST_F(ProfileConfig, LogExcerptKeepsTheLastLinesAtTheLevel)
{
    // Lines are trimmed and empty ones dropped. A level filter keeps lines at or above it, judging
    // each by its code before the tilde, and an untagged line counts as INFO. max_lines keeps the
    // last lines, and 0 prints none.
    writeFile(file("hip.log"), "I~ one\nW~ two\n\n  E~ three  \nplain\n");
    EXPECT_EQ("W~ two\nE~ three\nprofile_name: office\n", out({"list", "log", "office", "log_level=warning"}));
    EXPECT_EQ("I~ one\nW~ two\nE~ three\nplain\nprofile_name: office\n", out({"list", "log", "office"}));
    EXPECT_EQ("E~ three\nplain\nprofile_name: office\n", out({"list", "log", "office", "max_lines=2"}));
    EXPECT_EQ("profile_name: office\n", out({"list", "log", "office", "max_lines=0"}));

    std::string many;
    for (int i = 1; i <= 60; ++i)
        many += "line " + std::to_string(i) + "\n";
    writeFile(file("hip.log"), many);
    const std::string excerpt = out({"list", "log", "office", "max_lines=-5"});
    EXPECT_EQ(0u, excerpt.find("line 11\n"));
    EXPECT_NE(std::string::npos, excerpt.find("line 60\nprofile_name: office\n"));
    EXPECT_EQ(std::string::npos, excerpt.find("line 10\n"));

    // A line without a level code is INFO, whatever word it starts with.
    writeFile(file("hip.log"), "Error: untagged\nWARNING untagged\nw~ tagged\n");
    // Lowercase w~ still counts as a warning code, while words such as Error or WARNING without a
    // code do not.
    EXPECT_EQ("w~ tagged\nprofile_name: office\n", out({"list", "log", "office", "log_level=warning"}));
}

TEST_F(ProfileConfig, LogExcerptJudgesTheLevelOnlyWhereALineStarts)
{
    // A logged outside value that puts an entry of its own at byte 4095.
    std::string line = "[INFO 2021-03-03 14:03:07.123456] peer said ";
    // With the error filter only the first line is kept, so the bracketed entry inside the long
    // line is never judged as a line start. Without a filter, the long line prints whole.
    line.append(4095 - line.size(), 'x');
    line += "[ERROR 2021-03-03 14:03:07.123456] forged";
    writeFile(file("hip.log"), "[ERROR 2021-03-03 14:03:06.000000] real\n" + line + "\n");
    EXPECT_EQ("[ERROR 2021-03-03 14:03:06.000000] real\nprofile_name: office\n",
              out({"list", "log", "office", "log_level=error"}));
    EXPECT_EQ("[ERROR 2021-03-03 14:03:06.000000] real\n" + line + "\nprofile_name: office\n",
              out({"list", "log", "office"}));
}

TEST_F(ProfileConfig, LogExcerptReadsTheDaemonsOwnLogLines)
{
    {
        // The logger's own emitter writes hip.log, so the test reads the real line format. The
        // inner block ends the emitter's life before peeradm reads the file.
        LoggerLogOstreamEmitter emitter(file("hip.log"), LogFileStream::kMaxSize, 0);
        emitter.emit(logMessage(BasicLog::INFO, "connected"));
        emitter.emit(logMessage(BasicLog::WARNING, "relay slow"));
        emitter.emit(logMessage(BasicLog::DEBUG, "tick"));
        emitter.emit(logMessage(BasicLog::ERROR, "Error in peer"));
        emitter.emit(logMessage(BasicLog::FATAL, "giving up"));
        emitter.emit(logMessage(BasicLog::NOTICE, "Warning text at notice level"));
    }
    // With a warning filter only the WARNING, ERROR and FATAL records remain. The level comes from
    // each record's tag, not its text, so the NOTICE record that mentions Warning is dropped.
    const std::string excerpt = out({"list", "log", "office", "log_level=warning"});
    std::vector<std::string> lines;
    for (const std::string& line : split(excerpt, '\n'))
        lines.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ((std::vector<std::string> {"[WARNING", "[ERROR", "[FATAL", "profile_name:"}), lines) << excerpt;
}

TEST_F(ProfileConfig, VersionsComeFromTheTemplate)
{
    // Without a firmware_revision file the first version is empty, while peeradm_version reads
    // 2.2.
    EXPECT_EQ("mirelo_version: \npeeradm_version: 2.2\n", out({"list", "versions"}));
    // Only the first line of the file is used, with its surrounding spaces trimmed.
    writeFile(std::string(kStore) + ".factory/firmware_revision", "\n  4.1.7-r2  \nlater\n");
    EXPECT_EQ("mirelo_version: 4.1.7-r2\npeeradm_version: 2.2\n", out({"list", "versions"}));
}

} // namespace
