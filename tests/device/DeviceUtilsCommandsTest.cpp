/*
 * Runs shell commands, direct program launches, the pid-file daemon stopper, the restart call and
 * the descriptor closer, then checks exit statuses, captured log lines and what forked children
 * print. runCmd goes through a shell: a signal death is reported as 128 plus the signal number,
 * and a command past its deadline is killed together with the processes it started. execCmd splits
 * the command on spaces and runs the program under its base name with no shell, and only the
 * standard descriptors are passed on. Tests that exit, log through their own handler or read their
 * own output run inside runInChild, so the process running the tests stays intact.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogInput.h"
#include "device/DeviceUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Each case goes through both overloads. The expected statuses are the shell's own: "exit 3" gives
// 3, an unknown command gives 127, and a shell killed by SIGKILL gives 128 + 9 = 137 with a false
// result.
TEST(RunCmd, ReportsTheShellsExitStatus)
{
    struct Case {
        const char* command;
        bool ok;
        int status;
    };
    const Case cases[] = {
        {"true", true, 0},
        {"exit 3", false, 3},
        {"no-such-command-anywhere 2>/dev/null", false, 127},
        // The shell itself ended by a signal is a failure, not exit code 0.
        {"kill -KILL $$", false, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        // No case expects -99, so a status that runCmd left unwritten would fail the next check.
        int status = -99;
        EXPECT_EQ(DeviceUtils::runCmd(c.command, status, false), c.ok) << c.command;
        EXPECT_EQ(status, c.status) << c.command;
        EXPECT_EQ(DeviceUtils::runCmd(c.command, false), c.ok) << c.command;
    }
}

// Only the verbose call logs. For "exit 3" it logs the command and, because the exit code is not
// zero, an rc line as well. The quiet "exit 4" adds nothing, so exactly two lines are expected.
TEST(RunCmd, VerboseLogsTheCommandAndAFailingExitCode)
{
    testsupport::LogCapture capture(BasicLog::DEBUG);
    DeviceUtils::runCmd("exit 3", true);
    DeviceUtils::runCmd("exit 4", false);
    EXPECT_EQ(capture.lines(),
              (Lines {"DEBUG running shell command: cmd=exit 3", "DEBUG DeviceUtils::runCmd: cmd=exit 3 rc=3"}));
}

// The shell starts a background sleep, writes its pid to a file and waits for it. After the 1 s
// deadline runCmd must end that sleep as well as the shell, which the last check confirms through
// the recorded pid.
TEST(RunCmd, CommandPastItsDeadlineIsKilledWithWhatItStarted)
{
    testsupport::TempDir dir;
    testsupport::LogCapture capture;
    const std::string command = "sleep 60 & echo $! > " + dir.file("pid") + "; wait";
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(DeviceUtils::runCmd(command, status, false, std::chrono::seconds(1)));
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows the deadline was honoured. The upper bound of one extra second shows
    // runCmd did not wait for the 60 s sleep.
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LE(took, std::chrono::seconds(2));
    EXPECT_EQ(128 + SIGKILL, status);
    // The deadline is logged in milliseconds, so 1 s appears as deadline_ms=1000.
    EXPECT_EQ(capture.lines(), Lines {"WARNING command stopped at its deadline: cmd=" + command + " deadline_ms=1000"});
    pid_t child = 0;
    // Polls until the pid file holds a number that parses, because the write may still be in
    // progress.
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::ifstream in(dir.file("pid"));
        return static_cast<bool>(in >> child);
    }));
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(child); }));
}

// The output is appended to the existing text, and then the combined text is trimmed at both ends.
// For example, " x" followed by "  a b \n" is trimmed to "x  a b". A command that fails ("false")
// still returns true and leaves "kept" unchanged. The seq case checks that a 111-character line
// with no line end arrives whole.
TEST(RunCmdOutput, AppendsTheOutputAndTrimsTheWholeText)
{
    struct Case {
        std::string before;
        const char* command;
        std::string after;
    };
    const Case cases[] = {
        {"", "printf '  a b \\n'", "a b"},
        {" x", "printf '  a b \\n'", "x  a b"},
        {"kept", "false", "kept"},
        {"", "seq 1 60 | tr -d '\\n'",
         "123456789101112131415161718192021222324252627282930313233343536373839404142434"
         "4454647484950515253545556575859"
         "60"},
    };
    for (const Case& c : cases) {
        std::string output = c.before;
        EXPECT_TRUE(DeviceUtils::runCmdOutput(c.command, output, false)) << c.command;
        EXPECT_EQ(output, c.after) << c.command;
    }
}

// cat prints its own /proc/self/cmdline to the child's captured output. That file holds
// NUL-separated arguments: argv[0] is only the base name "cat", and the run of spaces produces no
// empty argument.
TEST(ExecCmd, RunsTheProgramWithoutAShellUnderItsBaseName)
{
    auto result = testsupport::runInChild([] {
        pid_t pid = DeviceUtils::execCmd("/bin/cat   /proc/self/cmdline", true);
        _exit(pid > 0 ? 0 : 1);
    });
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "cat\0/proc/self/cmdline\0"s);
}

// The descriptor opened before the launch must not appear in the listing. Only 0 to 2 are
// expected, plus the descriptor ls itself holds open on the directory it lists.
TEST(ExecCmd, ChildInheritsOnlyTheStandardDescriptors)
{
    auto result = testsupport::runInChild([] {
        int inherited = open("/dev/null", O_RDONLY);
        pid_t pid = DeviceUtils::execCmd("/bin/ls /proc/self/fd", true);
        close(inherited);
        _exit(pid > 0 ? 0 : 1);
    });
    EXPECT_EQ(result.exitStatus, 0);
    // 3 is the listing's own descriptor.
    EXPECT_EQ(result.out, "0\n1\n2\n3\n");
}

// The program plus 32 added " w" words gives 33 words, which is accepted without a log line. One
// more word makes execCmd refuse with -1. The error message reports max=34.
TEST(ExecCmd, AcceptsAtMost33Words)
{
    std::string command = "/bin/true";
    for (int word = 2; word <= 33; ++word)
        command += " w";
    testsupport::LogCapture capture;
    EXPECT_GT(DeviceUtils::execCmd(command, true), 0);
    EXPECT_EQ(capture.lines(), Lines {});

    // The 34th word, which execCmd refuses without starting anything.
    command += " w";
    EXPECT_EQ(DeviceUtils::execCmd(command, true), -1);
    EXPECT_EQ(capture.lines(), Lines {"ERROR Max argument count limit exceeded for execCmd: max=34 cmd=" + command});
}

// Without waiting, execCmd returns the child's pid at once. WNOHANG returning 0 shows the child is
// still running. The test then kills and reaps it so no stray sleep or zombie remains.
TEST(ExecCmd, WithoutWaitReturnsTheRunningChild)
{
    pid_t pid = DeviceUtils::execCmd("/bin/sleep 5", false);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Four ways to get -1: a program that cannot be started, a program exiting with 1, a shell killed
// by SIGKILL, and a command of only spaces. The logged statuses are 101, 1 and -1 in that order,
// and the blank command gets its own error line instead.
TEST(ExecCmd, ReportsAChildThatFailsOrIsKilled)
{
    testsupport::LogCapture capture;
    EXPECT_EQ(DeviceUtils::execCmd("/no/such/program x", true), -1);
    EXPECT_EQ(DeviceUtils::execCmd("/bin/false", true), -1);
    // ${IFS} keeps "kill -9 $$" as a single word through execCmd's space splitting. The inner sh
    // expands it and kills itself.
    EXPECT_EQ(DeviceUtils::execCmd("/bin/sh -c kill${IFS}-9${IFS}$$", true), -1);
    EXPECT_EQ(DeviceUtils::execCmd("   ", true), -1);
    EXPECT_EQ(capture.lines(),
              (Lines {"WARNING child process exited abnormally: status=101",
                      "WARNING child process exited abnormally: status=1",
                      "WARNING child process exited abnormally: status=-1", "ERROR execCmd called without a command"}));
}

TEST(ExecCmd, ChildMakesNoLoggingCall)
{
    // Every record is written the moment it is made, by the thread that makes
    // it; a record made in the forked child would show up here too.
    auto result = testsupport::runInChild([] {
        // Each record is printed with the pid that made it. Exactly one line is expected, the
        // parent's warning about the abnormal exit, and no line may mention execv.
        LogSystem::instance().input().setSyncHandler([](const BasicLog::LogMessage& m) {
            std::string line = std::to_string(getpid()) + " " + m.text + "\n";
            (void)!write(STDOUT_FILENO, line.data(), line.size());
        });
        DeviceUtils::execCmd("/no/such/program", true);
    });
    EXPECT_EQ(result.out.find("execv"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(" child process exited abnormally\n"), std::string::npos) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
}

// ---- Stopping the daemon named in a pid file ----

class StopHip : public ::testing::Test {
protected:
    // Kills and reaps any child still tracked, so a failing test leaves no sleep behind.
    // endingSignal sets child_ to 0 after reaping, so a reaped pid is never signalled here.
    void TearDown() override
    {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
    }

    // A process whose command name is `name`, optionally deaf to SIGTERM.
    pid_t spawn(const std::string& name, bool ignoreTerm)
    {
        std::string program = dir_.file(name);
        // Starting sleep through a link called name makes the kernel's command name for the
        // process equal name.
        EXPECT_EQ(symlink("/bin/sleep", program.c_str()), 0);
        child_ = fork();
        if (child_ == 0) {
            // An ignored SIGTERM stays ignored across execl, so the sleep will not die from
            // SIGTERM.
            if (ignoreTerm)
                signal(SIGTERM, SIG_IGN);
            execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string comm;
        // Right after fork the child still has the test program's name. The loop polls
        // /proc/<pid>/comm up to 200 times at 5 ms, about one second, until it reads name plus a
        // newline.
        for (int wait = 0; wait < 200 && comm != name + "\n"; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            comm = testsupport::readFile("/proc/" + std::to_string(child_) + "/comm");
        }
        EXPECT_EQ(comm, name + "\n");
        return child_;
    }

    // Writes hip.pid with the given text and then sets its mode. Passing 0666 makes the file
    // writable by others.
    std::string pidFile(const std::string& text, mode_t mode = 0644)
    {
        std::string path = dir_.write("hip.pid", text);
        chmod(path.c_str(), mode);
        return path;
    }

    // The signal that ended the child, or 0 when it still runs after a moment.
    int endingSignal()
    {
        // Polls 40 times at 5 ms, about 200 ms. It returns the signal that ended the child, -1 if
        // the child exited normally, or 0 if it is still running.
        int status = 0;
        for (int wait = 0; wait < 40; ++wait) {
            if (waitpid(child_, &status, WNOHANG) == child_) {
                // Clearing child_ keeps TearDown from signalling a reaped pid, which the system
                // may already have given to another process.
                child_ = 0;
                return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }

    testsupport::TempDir dir_;
    pid_t child_ = 0;
};

// The wait callback removes the pid file on its first call. The stopper therefore waits once and
// ends the daemon with SIGTERM alone.
TEST_F(StopHip, DaemonThatRemovesItsPidFileGetsOnlySigterm)
{
    pid_t pid = spawn("hip", false);
    std::string path = pidFile(std::to_string(pid) + "\n");
    int waits = 0;
    DeviceUtils::stopHipFromPidFile(path, [&] {
        ++waits;
        unlink(path.c_str());
    });
    EXPECT_EQ(waits, 1);
    EXPECT_EQ(endingSignal(), SIGTERM);
}

// The child ignores SIGTERM and the pid file stays. The callback runs three times, and then
// SIGKILL ends the child.
TEST_F(StopHip, DaemonThatKeepsItsPidFileIsKilledAfterThreeSeconds)
{
    pid_t pid = spawn("hip", true);
    std::string path = pidFile(std::to_string(pid) + "\n");
    int waits = 0;
    DeviceUtils::stopHipFromPidFile(path, [&] { ++waits; });
    EXPECT_EQ(waits, 3);
    EXPECT_EQ(endingSignal(), SIGKILL);
}

// The pid names a live process whose command name is sleep, not hip. That process is not
// signalled, no wait happens and a warning is logged.
TEST_F(StopHip, ProcessWithAnotherNameIsLeftAlone)
{
    pid_t pid = spawn("sleep", false);
    std::string path = pidFile(std::to_string(pid));
    testsupport::LogCapture capture;
    int waits = 0;
    DeviceUtils::stopHipFromPidFile(path, [&] { ++waits; });
    EXPECT_EQ(waits, 0);
    EXPECT_EQ(endingSignal(), 0);
    EXPECT_EQ(capture.lines(), Lines {"WARNING no running hip daemon found to restart: path=" + path});
}

// A mode of 0666 makes the stopper ignore the file's pid and log that first. It then falls through
// to the same "no running hip daemon" warning as a missing daemon.
TEST_F(StopHip, PidFileWritableByOthersIsNotTrusted)
{
    pid_t pid = spawn("hip", false);
    std::string path = pidFile(std::to_string(pid), 0666);
    testsupport::LogCapture capture;
    DeviceUtils::stopHipFromPidFile(path, [] {});
    EXPECT_EQ(endingSignal(), 0);
    EXPECT_EQ(capture.lines(), (Lines {"WARNING ignoring pid file writable by others: path=" + path,
                                       "WARNING no running hip daemon found to restart: path=" + path}));
}

// None of these pid texts may lead to a wait or to running killall: empty, 0, 1, -1, non-numeric,
// trailing letters and too large. The same holds for a file that does not exist. The marker file
// would show a killall run.
TEST_F(StopHip, UnusablePidFileSignalsNothingAndRunsNoKillall)
{
    // A killall on the PATH that leaves a mark, should anything run it.
    std::string marker = dir_.file("killall-ran");
    std::string killall = dir_.write("bin/killall", "#!/bin/sh\ntouch " + marker + "\n");
    chmod(killall.c_str(), 0755);
    // A colon is appended so the original PATH can follow the fake bin directory. The later substr
    // removes that colon to restore the exact original value.
    std::string path = std::string(getenv("PATH")) + ":";
    setenv("PATH", (dir_.file("bin") + ":" + path).c_str(), 1);

    for (const char* text : {"", "0", "1", "-1", "abc", "12ab", "99999999999"}) {
        std::string file = pidFile(text);
        int waits = 0;
        DeviceUtils::stopHipFromPidFile(file, [&] { ++waits; });
        EXPECT_EQ(waits, 0) << text;
    }
    DeviceUtils::stopHipFromPidFile(dir_.file("missing.pid"), [] {});
    setenv("PATH", path.substr(0, path.size() - 1).c_str(), 1);
    EXPECT_FALSE(access(marker.c_str(), F_OK) == 0);
}

// Inside a child renamed hip, a missing pid file and a stale one naming the sleep process both
// lead the stopper to send SIGTERM to its own process. That signal ends the child before _exit(3),
// while the sleep is left running.
TEST_F(StopHip, DaemonWithoutUsablePidFileStopsItself)
{
    std::string missing = dir_.file("missing.pid");
    std::string stale = pidFile(std::to_string(spawn("sleep", false)));
    for (const std::string& path : {missing, stale}) {
        auto result = testsupport::runInChild([&path] {
            prctl(PR_SET_NAME, "hip");
            DeviceUtils::stopHipFromPidFile(path, [] {});
            _exit(3);
        });
        EXPECT_FALSE(result.exited) << path;
        EXPECT_EQ(result.signal, SIGTERM) << path;
    }
    EXPECT_EQ(endingSignal(), 0);
}

TEST_F(StopHip, DaemonAskingForItsOwnRestartIsOnlySentSigterm)
{
    // Inside the daemon, waiting for its own pid file to go would hold up the
    // orderly stop (it joins the asking thread) until the SIGKILL.
    auto result = testsupport::runInChild([this] {
        // The child is named hip, ignores SIGTERM and writes its own pid to the file. The stopper
        // must return without calling the wait callback, which would exit with 4, so the child
        // ends with 3.
        prctl(PR_SET_NAME, "hip");
        signal(SIGTERM, SIG_IGN);
        std::string path = pidFile(std::to_string(getpid()) + "\n");
        DeviceUtils::stopHipFromPidFile(path, [] { _exit(4); });
        _exit(3);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 3);
}

// The handler prints level, logger name and text. restartDaemon must log two INFO lines under
// nkcommon and end the process with 0 before _exit(7) is reached.
TEST(RestartDaemon, LogsAndEndsTheProcessWithStatusZero)
{
    auto result = testsupport::runInChild([] {
        LogSystem::instance().input().setSyncHandler([](const BasicLog::LogMessage& m) {
            std::string line = std::string(m.level->fullName) + " " + m.logger + " " + m.text + "\n";
            (void)!write(STDOUT_FILENO, line.data(), line.size());
        });
        restartDaemon();
        _exit(7);
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "INFO nkcommon Restarting HIP daemon\n"
                          "INFO nkcommon No OS implementation for restart, simply terminating now\n");
}

// A second close of the same descriptor returns -1 and leaves EBADF for getLastError.
TEST(CloseFd, ClosesTheDescriptorAndReportsErrors)
{
    int fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(closeFd(fd), 0);
    EXPECT_EQ(closeFd(fd), -1);
    EXPECT_EQ(getLastError(), EBADF);
}

} // namespace
