/*
 * Drives peeradm's service and support commands through runPeeradm and checks two things: which
 * init program each command runs and with which words, read from the call log kept by StandInInit,
 * and which status lines appear when that program fails, is missing, or the caller is not a
 * superuser. Before each test the fixture installs a superuser probe that always answers true, and
 * it removes the probe afterwards, so a test that needs an ordinary user replaces the probe inside
 * its body. Each test gets its own StandInInit, whose constructor points every service program at
 * its logged script.
 */
#include <gtest/gtest.h>

#include "PeeradmSandbox.h"
#include "peeradm/InitSystem.h"
#include "peeradm/Privileges.h"

using peeradmtest::runPeeradm;
using peeradmtest::StandInInit;

namespace {

// Expected output when the init program reports failure; several tests share it because a nonzero
// exit, the null and launchd systems, and a missing systemctl all end with these same two lines.
const char* kNonzeroExit = "status_text: child process returned nonzero exit code\n"
                           "status_code: 0x16001001\n";

class InitSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        setSuperuserProbe([] { return true; });
    }
    void TearDown() override { setSuperuserProbe(nullptr); }

    StandInInit init;
};

TEST_F(InitSystem, EachInitSystemRunsItsOwnCommandLine)
{
    struct Case {
        std::vector<std::string> words;
        std::string calls;
    };
    const Case cases[] = {
        {{"service", "start", "sys=systemd"}, "systemctl start hip\n"},
        {{"service", "stop", "sys=systemd"}, "systemctl stop hip\n"},
        {{"service", "restart", "sys=systemd", "full"}, "systemctl restart hip\n"},
        {{"service", "start", "sys=initd"}, "hip start\n"},
        {{"service", "stop", "sys=initd"}, "killall /usr/sbin/hip\n"},
        {{"service", "bounce", "sys=initd"}, "hip restart\n"},
        {{"service", "start", "sys=upstart"}, "initctl start hip\n"},
        {{"service", "stop", "sys=upstart"}, "initctl stop hip\n"},
        {{"service", "restart", "sys=upstart"}, "initctl restart hip\n"},
        // A name that selects no init system leaves systemd in charge.
        {{"service", "start", "sys=openrc"}, "systemctl start hip\n"},
    };
    for (const Case& c : cases) {
        // The log file keeps every call from earlier runs, so removing it before each case leaves
        // only the calls of that case's run.
        init.clearCalls();
        const auto result = runPeeradm(c.words);
        EXPECT_EQ(0, result.exitStatus) << c.calls;
        EXPECT_EQ("", result.out) << c.calls;
        EXPECT_EQ(c.calls, init.calls());
    }
}

TEST_F(InitSystem, NullAndLaunchdRunNothingAndFail)
{
    // Four commands run in all, and the single empty-log check after the loop shows that none of
    // them reached an init program.
    for (const char* sys : {"sys=null", "sys=launchd"}) {
        EXPECT_EQ(kNonzeroExit, runPeeradm({"service", "start", sys}).out) << sys;
        EXPECT_EQ(kNonzeroExit, runPeeradm({"service", "restart", sys}).out) << sys;
    }
    EXPECT_EQ("", init.calls());
}

TEST_F(InitSystem, ReportsHowTheInitProgramEnded)
{
    // exitWith writes the file the script reads its exit status from, so every later call in this
    // test exits with 3 until the file changes.
    init.exitWith("3");
    EXPECT_EQ(kNonzeroExit, runPeeradm({"service", "start", "sys=systemd"}).out);
    // The value signal makes the script kill itself, which is reported with a different text and
    // code than a nonzero exit.
    init.exitWith("signal");
    EXPECT_EQ("status_text: child process terminated by a signal\n"
              "status_code: 0x16001002\n",
              runPeeradm({"service", "stop", "sys=systemd"}).out);
}

TEST_F(InitSystem, AMissingInitProgramIsANonzeroExit)
{
    // Only the systemctl path changes; the other programs stay as StandInInit set them, and its
    // destructor resets them all.
    ServicePrograms programs = servicePrograms();
    programs.systemctl = "/nonexistent/systemctl";
    setServicePrograms(programs);
    EXPECT_EQ(kNonzeroExit, runPeeradm({"service", "start", "sys=systemd"}).out);
}

TEST_F(InitSystem, OrdinaryUserStartsNothing)
{
    // Overrides the fixture's probe for this test only; TearDown clears it.
    setSuperuserProbe([] { return false; });
    for (const char* action : {"start", "stop", "restart"})
        EXPECT_EQ("status_text: authentication error (peeradm requires sudo for this command)\n"
                  "status_code: 0x12000002\n",
                  runPeeradm({"service", action, "sys=systemd"}).out);
    EXPECT_EQ("", init.calls());
}

TEST_F(InitSystem, SupportBundleRunsTheScriptWithoutArguments)
{
    // The support script is logged as its name followed by an empty word list, hence the space
    // before the newline.
    EXPECT_EQ("", runPeeradm({"support", "bundle"}).out);
    EXPECT_EQ("qvr-sendbundle.sh \n", init.calls());

    init.exitWith("2");
    // A failing support script is reported as an application error, not with the child-process
    // status that the service commands give.
    EXPECT_EQ("status_text: application error\nstatus_code: 0x12000001\n", runPeeradm({"support", "bundle"}).out);

    ServicePrograms programs = servicePrograms();
    programs.supportBundle = "/nonexistent/qvr-sendbundle.sh";
    setServicePrograms(programs);
    // A missing support script gives yet another status, unlike the missing systemctl above, which
    // reads as a nonzero exit.
    EXPECT_EQ("status_text: stdlib error: system\nstatus_code: 0x14000013\n", runPeeradm({"support", "bundle"}).out);
}

TEST(ChildOutcome, WaitForChildWithoutAChildIsItsOwnValue)
{
    // Neither 0 nor 999999 names a child of the test process, and each gives its own fixed result
    // rather than a status from a real child.
    EXPECT_EQ(3002, waitForChild(0));
    EXPECT_EQ(3001, waitForChild(999999));
}

} // namespace
