/*
 * Runs peeradm end to end on word lists and checks exit status and printed output: command lookup,
 * argument binding failures, usage and json output, the output switches and the privilege check.
 * The fixture points every service program at a path that does not exist, so no test can touch the
 * host's services. Tests that need a user's privilege replace the superuser probe, and TearDown
 * restores both settings. The last test drops to another user in a child process to check the
 * real-uid refusal.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "PeeradmRun.h"
#include "common/ScopedPtr.h"
#include "peeradm/CommandDispatch.h"
#include "peeradm/InitSystem.h"
#include "peeradm/Privileges.h"
#include "support/ChildProcess.h"

using peeradmtest::runPeeradm;

namespace {

// The exact page printed by usage, also expected when only the program word is given.
const char* kUsageSummary = "peeradm usage:\n"
                            "    <command name> <command-specific params> [--quiet | --verbose]\n"
                            "    help\n"
                            "    help <category>\n"
                            "    help <command name>\n"
                            "    reference\n"
                            "    json <request object>\n";

// A refused privilege check exits 0 and prints this text and code.
const char* kAuthError = "status_text: authentication error (peeradm requires sudo for this command)\n"
                         "status_code: 0x12000002\n";

class CommandDispatch : public ::testing::Test {
protected:
    // No command of these tests may reach the host's init system or scripts.
    void SetUp() override
    {
        ServicePrograms missing;
        missing.systemctl = missing.initdScript = missing.killall = missing.initctl = missing.supportBundle =
            "/nonexistent/program";
        setServicePrograms(missing);
    }
    // Resetting the probe and the programs keeps one test's settings from leaking into tests that
    // run later in the same process.
    void TearDown() override
    {
        setSuperuserProbe(nullptr);
        setServicePrograms(ServicePrograms());
    }
};

// Words that match no command exit 1 with a fixed message.
TEST_F(CommandDispatch, WordsThatNameNoCommandExitOne)
{
    const std::vector<std::vector<std::string>> cases = {
        {"profile", "create"}, // a three-word form without its third word
        {"json"}, // json without its object
        {"Service", "status"}, // case matters
        {"--verbose", "service", "status"}, // a switch spoils the lookup before the words
        {"profiles"},
        {"peeradm", "bogus"},
    };
    for (const auto& words : cases) {
        const auto result = runPeeradm(words);
        EXPECT_EQ(1, result.exitStatus) << words[0];
        EXPECT_EQ("invalid command name\n", result.out) << words[0];
    }
}

// Binding failures exit 1 and print only a fixed line, without the detail text the binding layer
// produces.
TEST_F(CommandDispatch, WordsThatDoNotBindExitOneWithoutDetails)
{
    const std::vector<std::vector<std::string>> cases = {
        {"service", "status", "extra"},
        {"profile", "create", "x"}, // ostrel is required
        {"profile", "rename", "x"}, // new_name is required
        {"list", "log", "x", "max_lines=12abc"},
        {"profile", "modify", "x", "network"}, // a bare word for a valued parameter
        {"service", "restart", "full=maybe"},
    };
    for (const auto& words : cases) {
        const auto result = runPeeradm(words);
        EXPECT_EQ(1, result.exitStatus) << words[0] << " " << words[1];
        EXPECT_EQ("invalid command arguments\n", result.out) << words[0] << " " << words[1];
    }
}

// The usage command ignores extra words, and --verbose puts the method and status lines ahead of
// the page.
TEST_F(CommandDispatch, UsageCommandAndItsVerboseForm)
{
    EXPECT_EQ(kUsageSummary, runPeeradm({"usage"}).out);
    EXPECT_EQ(kUsageSummary, runPeeradm({"peeradm"}).out); // the program word alone
    EXPECT_EQ(kUsageSummary, runPeeradm({"usage", "anything", "else"}).out);

    const auto verbose = runPeeradm({"usage", "--verbose"});
    EXPECT_EQ(0, verbose.exitStatus);
    EXPECT_EQ(std::string("method: usage\nstatus_text: success\nstatus_code: 0x00000001\n") + kUsageSummary,
              verbose.out);
}

// A leading program word and trailing words after the object still give the same output.
TEST_F(CommandDispatch, JsonCommandSucceedsAndPrintsItsEmptyList)
{
    const auto result = runPeeradm({"json", "{\"method\":\"list profiles\"}"});
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ("subcommand:\n", result.out);
    EXPECT_EQ("subcommand:\n", runPeeradm({"peeradm", "json", "x", "--json"}).out);
}

// consumed starts at 99 to prove that lookup always writes it: -1 when no command matches.
// Otherwise it counts the words taken by the command, with show as list and bounce as restart. An
// empty third word still counts, and a leading program word is not counted.
TEST_F(CommandDispatch, LookupConsumesTheCommandWords)
{
    struct Case {
        std::vector<std::string> words;
        int consumed;
        const char* method; // null: no command
    };
    const Case cases[] = {
        {{"profile", "details", "office", "x=1"}, 3, "profile details"},
        {{"show", "log", "office"}, 3, "list log"},
        {{"support", "reset", ""}, 3, "support reset"},
        {{"json", "{}", "more"}, 2, "json <object>"},
        {{"service", "bounce"}, 2, "service restart"},
        {{"show", "versions"}, 2, "list versions"},
        {{"support", "bundle"}, 2, "support bundle"},
        {{"usage", "a", "b"}, 3, "usage"},
        {{"reference", "a"}, 2, "reference"},
        {{"help", "list", "log"}, 3, "help"},
        {{"peeradm"}, 0, "usage"},
        {{"peeradm", "service", "stop"}, 2, "service stop"},
        {{"service"}, -1, nullptr},
        {{"list", "log"}, -1, nullptr},
    };
    for (const Case& c : cases) {
        StringList words;
        for (const auto& w : c.words)
            words.add(w);
        int consumed = 99;
        // The returned command is owned here and freed when the loop iteration ends.
        ScopedPtr<PeeradmCommandInstance> command(lookupCommand(words, consumed));
        EXPECT_EQ(c.consumed, consumed) << c.words[0];
        if (!c.method) {
            EXPECT_EQ(nullptr, command.get()) << c.words[0];
            continue;
        }
        ASSERT_NE(nullptr, command.get()) << c.words[0];
        EXPECT_EQ(c.method, command.get()->methodName()) << c.words[0];
    }
}

// --verbose adds the method line, --quiet leaves only the code, and with no switch the status text
// and code are printed.
TEST_F(CommandDispatch, SwitchesAfterTheCommandWordsWorkAndCommandWordsCountAsSwitches)
{
    setSuperuserProbe([] { return false; });
    EXPECT_EQ(std::string("method: profile rename\n") + kAuthError,
              runPeeradm({"profile", "rename", "x", "new_name=y", "--verbose"}).out);
    EXPECT_EQ("status_code: 0x12000002\n", runPeeradm({"profile", "rename", "x", "new_name=y", "--quiet"}).out);
    // The last of quiet and verbose wins; --json and --text change nothing.
    EXPECT_EQ("status_code: 0x12000002\n",
              runPeeradm({"profile", "rename", "x", "new_name=y", "--verbose", "--json", "--quiet"}).out);
    EXPECT_EQ(kAuthError, runPeeradm({"profile", "rename", "x", "new_name=y", "--json"}).out);

    // The profile word "--verbose" is the profile's name and the switch at once.
    EXPECT_EQ(std::string("method: profile delete\n") + kAuthError, runPeeradm({"profile", "delete", "--verbose"}).out);
}

// Every command that changes state checks privilege after binding, and a refusal still exits 0.
TEST_F(CommandDispatch, ChangingCommandsRefuseAnOrdinaryUserAndStillExitZero)
{
    setSuperuserProbe([] { return false; });
    const std::vector<std::vector<std::string>> changing = {
        {"service", "start"},
        {"service", "stop"},
        {"service", "restart", "full"},
        {"service", "bounce"},
        {"profile", "create", "x", "ostrel=h"},
        {"profile", "activate", "x"},
        {"profile", "delete", "x"},
        {"profile", "rename", "x", "new_name=y"},
        {"profile", "modify", "x"},
        {"support", "reset", "x"},
    };
    for (const auto& words : changing) {
        const auto result = runPeeradm(words);
        EXPECT_EQ(0, result.exitStatus) << words[0] << " " << words[1];
        EXPECT_EQ(kAuthError, result.out) << words[0] << " " << words[1];
    }
    const auto verbose = runPeeradm({"service", "start", "--verbose"});
    EXPECT_EQ(std::string("method: service start\n") + kAuthError, verbose.out);
}

// Commands that only read never print the auth error code, even for an ordinary user.
TEST_F(CommandDispatch, ReadingCommandsNeedNoPrivilege)
{
    setSuperuserProbe([] { return false; });
    const std::vector<std::vector<std::string>> reading = {
        {"service", "status"},
        {"list", "interfaces"},
        {"show", "profiles"},
        {"list", "versions"},
        {"support", "bundle"},
        {"profile", "details", "x"},
        {"list", "log", ".current", "max_lines=3", "log_level=warn"},
    };
    for (const auto& words : reading) {
        const auto result = runPeeradm(words);
        EXPECT_EQ(0, result.exitStatus) << words[0] << " " << words[1];
        EXPECT_EQ(std::string::npos, result.out.find("0x12000002")) << words[0] << " " << words[1];
    }
}

TEST_F(CommandDispatch, SuperuserPassesThePrivilegeCheck)
{
    setSuperuserProbe([] { return true; });
    // An init system whose program is missing: the child exits 101.
    EXPECT_EQ("status_text: child process returned nonzero exit code\nstatus_code: 0x16001001\n",
              runPeeradm({"service", "start", "sys=null"}).out);
    // Activating passes the check; whatever then fails, it is not the auth error.
    EXPECT_EQ(std::string::npos, runPeeradm({"profile", "activate", "x"}).out.find("0x12000002"));
}

// Mode 1 allows every caller and mode 0 refuses every caller. Mode 2 follows the superuser probe
// and ignores an auth token.
TEST_F(CommandDispatch, PrivilegeModesDecideWithoutLookingAtAuth)
{
    setSuperuserProbe([] { return false; });
    setPrivilegeMode(1);
    EXPECT_TRUE(checkPrivileges(""));
    setPrivilegeMode(2);
    EXPECT_FALSE(checkPrivileges("authToken:x"));
    setSuperuserProbe([] { return true; });
    EXPECT_TRUE(checkPrivileges(""));
    setPrivilegeMode(0);
    EXPECT_FALSE(checkPrivileges(""));
    // Restores mode 2, under which the probe decides, as the other tests expect.
    setPrivilegeMode(2);
}

// Only root can switch to uid and gid 65534. Without a probe set, the check sees the child's real
// uid and refuses it.
TEST_F(CommandDispatch, RealUidCheckRefusesAProcessThatDroppedRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to drop to another user";
    const auto child = testsupport::runInChild([] {
        // Exit code 3 marks a failed drop, which the exit-status check then reports.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        const auto result = runPeeradm({"service", "start"});
        fputs(result.out.c_str(), stdout);
        // _exit skips stdio flushing, so the output is flushed first or it would be lost.
        fflush(stdout);
        _exit(result.exitStatus);
    });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(0, child.exitStatus);
    EXPECT_EQ(kAuthError, child.out);
}

} // namespace
