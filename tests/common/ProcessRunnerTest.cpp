#include "common/ProcessRunner.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

struct RunOutcome {
    int result;
    int exitCode; // -1 unless the program exited
};

RunOutcome run(const std::string& program, const std::vector<std::string>& argv, int execFailureStatus = 127)
{
    int raw = 0;
    int result = runProgram(program, argv, raw, execFailureStatus);
    return {result, result == 0 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

TEST(ProcessRunner, WordsReachTheProgramAsTheyAre)
{
    // Each word that a shell would split, expand or run arrives unchanged.
    const std::vector<std::string> words = {"a b", "x;exit 7", "$(false)", "'q'", "*", ""};
    for (const std::string& word : words) {
        RunOutcome r = run("/bin/sh", {"sh", "-c", "[ \"$1\" = \"$2\" ] && [ $# -eq 2 ]", "sh", word, word});
        EXPECT_EQ(r.result, 0) << word;
        EXPECT_EQ(r.exitCode, 0) << word;
    }
}

TEST(ProcessRunner, ReportsExitCodesAndProgramsThatCannotRun)
{
    EXPECT_EQ(run("/bin/sh", {"sh", "-c", "exit 3"}).exitCode, 3);
    EXPECT_EQ(run("/nonexistent/program", {"program"}, 101).exitCode, 101);
    EXPECT_EQ(run("", {"nothing"}, 99).exitCode, 99);

    int raw = 0;
    ASSERT_EQ(runProgram("/bin/sh", {"sh", "-c", "kill -TERM $$"}, raw), 0);
    EXPECT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), SIGTERM);
}

TEST(ProcessRunner, CollectsOutputUpToItsBound)
{
    const std::string sh = findProgram("sh");
    ASSERT_FALSE(sh.empty());
    EXPECT_EQ("", findProgram("no-such-program-here"));

    std::string output;
    int raw = 0;
    ASSERT_EQ(0, runProgramOutput(sh, {"sh", "-c", "printf '%s' \"$1\"; exit 3", "sh", "a b;c"}, output, raw, 100));
    EXPECT_EQ("a b;c", output);
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(3, WEXITSTATUS(raw));

    // Beyond the bound the output is read and dropped: the program still ends.
    std::string bounded;
    ASSERT_EQ(0, runProgramOutput(sh, {"sh", "-c", "head -c 200000 /dev/zero"}, bounded, raw, 10));
    EXPECT_EQ(10u, bounded.size());
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
}

// The three runners alike: 0 and the wait status, or the run's outcome.
enum class Runner { Plain, Input, Output };

int runWith(Runner runner, const std::string& script, const RunLimits& limits, int& raw)
{
    const std::vector<std::string> argv = {"sh", "-c", script};
    std::string output;
    switch (runner) {
    case Runner::Plain:
        return runProgram("/bin/sh", argv, raw, 127, limits);
    case Runner::Input:
        return runProgramInput("/bin/sh", argv, "input\n", raw, 127, limits);
    case Runner::Output:
        break;
    }
    return runProgramOutput("/bin/sh", argv, output, raw, 100, limits);
}

const char* runnerName(Runner runner)
{
    return runner == Runner::Plain ? "runProgram" : runner == Runner::Input ? "runProgramInput" : "runProgramOutput";
}

TEST(ProcessRunner, ProgramsPastTheirDeadlineEndWithEverythingTheyStarted)
{
    using Clock = std::chrono::steady_clock;
    const std::chrono::seconds deadline(3);
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("pid");
    const std::string detachedFile = dir.file("detached");
    struct Case {
        const char* what;
        std::string script; // writes the pid that must be gone afterwards
        std::vector<Runner> runners;
    };
    const Case cases[] = {
        {"sleeps with a child in its group", "sleep 60 & echo $! > " + pidFile + "; wait",
         {Runner::Plain, Runner::Input, Runner::Output}},
        // Its group's kill does not reach it: killed by its pid. The pid is
        // written once it has moved.
        {"moves itself into another group",
         "exec perl -e 'setpgrp(0, getpgrp(getppid())); open(my $f, \">\", \"" + pidFile +
             "\"); print $f $$; close($f); sleep 60'",
         {Runner::Plain, Runner::Output}},
        // The call does not wait for the output of a process it cannot kill.
        {"calls setsid in a child that keeps the output",
         "setsid sh -c 'echo $$ > " + detachedFile + "; exec sleep 60' & sleep 60 & echo $! > " + pidFile + "; wait",
         {Runner::Output}},
    };
    for (const Case& c : cases) {
        for (Runner runner : c.runners) {
            SCOPED_TRACE(std::string(runnerName(runner)) + ": " + c.what);
            std::remove(pidFile.c_str());
            int raw = 0;
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(kRunStopped, runWith(runner, c.script, deadline, raw));
            const Clock::duration took = Clock::now() - start;
            EXPECT_GE(took, deadline);
            EXPECT_LE(took, deadline + std::chrono::seconds(1));
            const pid_t pid = testsupport::pidInFile(pidFile);
            ASSERT_GT(pid, 0);
            // Its new parent reaps it in its own time.
            EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(pid); }));
        }
    }
    // Out of the run's reach by design: not left behind by the test.
    if (const pid_t detached = testsupport::pidInFile(detachedFile); detached > 0)
        kill(detached, SIGKILL);
}

TEST(ProcessRunner, ProgramThatEndsButLeavesItsOutputHeldIsStoppedAtOnce)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* script;
        int result;
        bool childLeft; // the pid it prints is still running afterwards
    };
    // The leftover holding the output is killed with the group; a program
    // that frees its output ends the call, and standard input is empty.
    for (const Case& c : {Case {"sleep 60 & echo $!; exit 0", kRunStopped, false},
                          // Until the forked child has moved its output to /dev/null it
                          // holds the pipe: the script waits for that before it ends.
                          Case {"sleep 60 >/dev/null & echo $!; "
                                "until [ \"$(readlink /proc/$!/fd/1)\" = /dev/null ]; do :; done; cat",
                                0, true}}) {
        SCOPED_TRACE(c.script);
        std::string output;
        int raw = 0;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.result, runProgramOutput("/bin/sh", {"sh", "-c", c.script}, output, raw, 100));
        // The script itself takes no time: far from the 30 s deadline.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
        const pid_t child = static_cast<pid_t>(std::atoi(output.c_str()));
        ASSERT_GT(child, 0);
        if (c.childLeft) {
            EXPECT_FALSE(testsupport::processEnded(child));
            kill(child, SIGKILL);
        } else {
            EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(child); }));
        }
    }
}

TEST(ProcessRunner, CancelEndsTheRunAtOnceAndBeforeItBeganRunsNothing)
{
    using Clock = std::chrono::steady_clock;
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("pid");
    for (Runner runner : {Runner::Plain, Runner::Input, Runner::Output}) {
        SCOPED_TRACE(runnerName(runner));
        std::remove(pidFile.c_str());
        ProgramCancel cancel;
        Clock::time_point cancelled;
        std::thread canceller([&] {
            testsupport::pidInFile(pidFile);
            cancelled = Clock::now();
            cancel.cancel();
        });
        int raw = 0;
        EXPECT_EQ(kRunCancelled, runWith(runner, "sleep 60 & echo $! > " + pidFile + "; wait",
                                         RunLimits(std::chrono::seconds(60), &cancel), raw));
        const Clock::time_point returned = Clock::now();
        canceller.join();
        EXPECT_LT(returned - cancelled, std::chrono::seconds(1));
        const pid_t child = testsupport::pidInFile(pidFile);
        EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(child); }));

        std::remove(pidFile.c_str());
        EXPECT_EQ(kRunCancelled, runWith(runner, "echo $$ > " + pidFile, RunLimits(std::chrono::seconds(5), &cancel), raw));
        EXPECT_FALSE(std::ifstream(pidFile).good());
    }
    EXPECT_STREQ("timed_out", runOutcome(kRunStopped));
    EXPECT_STREQ("cancelled", runOutcome(kRunCancelled));
    EXPECT_STREQ("", runOutcome(0));
}

// With a grace, a program past its deadline or cancelled gets SIGTERM first:
// one that cleans up and ends is not killed, one that ignores it is killed
// with its group once the grace is over.
TEST(ProcessRunner, GraceAfterSigtermLetsAProgramCleanUpBeforeItIsKilled)
{
    using Clock = std::chrono::steady_clock;
    const std::chrono::seconds deadline(1);
    const std::chrono::seconds grace(2);
    testsupport::TempDir dir;
    const std::string pidFile = dir.file("pid");
    const std::string copy = dir.file("copy");
    struct Case {
        const char* what;
        std::string script; // writes the pid of a helper that must be gone afterwards
        bool cleansUp;
        std::vector<Runner> runners;
    };
    const std::string helper = "sleep 60 & echo $! > " + pidFile + "; wait";
    const Case cases[] = {
        {"removes its copy on SIGTERM",
         "touch " + copy + "; trap 'rm -f " + copy + "; exit 0' TERM; " + helper,
         true,
         {Runner::Plain, Runner::Input, Runner::Output}},
        // A full pipe would hold it until the kill: the output is read meanwhile.
        {"writes much while it cleans up",
         "trap 'head -c 200000 /dev/zero; exit 0' TERM; " + helper,
         true,
         {Runner::Output}},
        // Its helper ignores SIGTERM too: only the kill ends it.
        {"ignores SIGTERM", "trap '' TERM; " + helper, false, {Runner::Plain, Runner::Input, Runner::Output}},
    };
    for (const Case& c : cases) {
        for (Runner runner : c.runners) {
            SCOPED_TRACE(std::string(runnerName(runner)) + ": " + c.what);
            std::remove(pidFile.c_str());
            RunLimits limits(deadline);
            limits.termGrace = grace;
            int raw = 0;
            const Clock::time_point start = Clock::now();
            EXPECT_EQ(kRunStopped, runWith(runner, c.script, limits, raw));
            const Clock::duration took = Clock::now() - start;
            EXPECT_GE(took, deadline);
            if (c.cleansUp) {
                EXPECT_LT(took, deadline + grace);
                EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
                EXPECT_FALSE(std::ifstream(copy).good());
            } else {
                EXPECT_GE(took, deadline + grace);
                EXPECT_LE(took, deadline + grace + std::chrono::seconds(1));
                EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << raw;
            }
            const pid_t pid = testsupport::pidInFile(pidFile);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(pid); }));
        }
    }

    // A cancel takes the same way.
    std::remove(pidFile.c_str());
    ProgramCancel cancel;
    std::thread canceller([&] {
        testsupport::pidInFile(pidFile);
        cancel.cancel();
    });
    RunLimits limits(std::chrono::seconds(60), &cancel);
    limits.termGrace = grace;
    int raw = 0;
    EXPECT_EQ(kRunCancelled, runWith(Runner::Plain, cases[0].script, limits, raw));
    canceller.join();
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
    EXPECT_FALSE(std::ifstream(copy).good());
}

TEST(ProcessRunner, EntriesAddedToTheEnvironmentReplaceThoseOfTheirName)
{
    setenv("QVR_RUNNER_ENTRY", "old", 1);
    setenv("QVR_RUNNER_ENTRY_LONGER", "kept", 1);
    RunLimits limits;
    limits.environment = {"QVR_RUNNER_ENTRY=new value", "QVR_RUNNER_ADDED=x=y"};
    std::string output;
    int raw = 0;
    ASSERT_EQ(0, runProgramOutput("/bin/sh", {"sh", "-c", "env | grep '^QVR_RUNNER_' | sort; [ -n \"$PATH\" ]"}, output,
                                  raw, 1000, limits));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    EXPECT_EQ("QVR_RUNNER_ADDED=x=y\nQVR_RUNNER_ENTRY=new value\nQVR_RUNNER_ENTRY_LONGER=kept\n", output);
    // This process keeps its own.
    EXPECT_STREQ("old", std::getenv("QVR_RUNNER_ENTRY"));
    unsetenv("QVR_RUNNER_ENTRY");
    unsetenv("QVR_RUNNER_ENTRY_LONGER");
}

// Error output is collected apart from the output, by each runner; past its
// bound it is read and dropped, and a helper left holding it does not hold up
// the run. Without the request nothing changes (the output stays the output).
TEST(ProcessRunner, CollectsErrorOutputOnRequestUpToItsBound)
{
    struct Case {
        const char* what;
        std::string script;
        std::string errors;
    };
    const std::string bound(kMaxErrorOutput, 'e');
    const Case cases[] = {
        {"apart from the output", "echo out; echo 'first line' >&2; echo second >&2; exit 3",
         "first line\nsecond\n"},
        {"bounded, the program not held", "head -c 200000 /dev/zero | tr '\\0' e >&2; exit 3", bound},
        // The output is let go of for good first: the helper holds none of it.
        {"held by a helper it left", "exec > /dev/null; echo gone >&2; sleep 20 & exit 3", "gone\n"},
    };
    for (const Case& c : cases) {
        for (Runner runner : {Runner::Plain, Runner::Input, Runner::Output}) {
            SCOPED_TRACE(std::string(c.what) + ", " + runnerName(runner));
            std::string errors;
            RunLimits limits(std::chrono::seconds(60));
            limits.errorOutput = &errors;
            int raw = 0;
            const auto before = std::chrono::steady_clock::now();
            EXPECT_EQ(0, runWith(runner, c.script, limits, raw));
            EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
            EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 3) << raw;
            EXPECT_EQ(c.errors, errors);
        }
    }
    std::string output;
    std::string errors;
    RunLimits limits;
    limits.errorOutput = &errors;
    int raw = 0;
    ASSERT_EQ(0, runProgramOutput("/bin/sh", {"sh", "-c", "echo out; echo err >&2"}, output, raw, 100, limits));
    EXPECT_EQ("out\n", output);
    EXPECT_EQ("err\n", errors);

    // A program stopped at its deadline: what it wrote before is kept.
    errors.clear();
    limits.deadline = std::chrono::milliseconds(300);
    EXPECT_EQ(kRunStopped, runWith(Runner::Plain, "echo stuck >&2; sleep 30", limits, raw));
    EXPECT_EQ("stuck\n", errors);
}

// A caller that passes on only an exit status (the support scripts' runner)
// still learns which signal ended the program, by each runner.
TEST(ProcessRunner, TellsWhichSignalEndedTheProgram)
{
    struct Case {
        const char* script;
        int signal;
        const char* name;
    };
    const Case cases[] = {
        {"exit 3", 0, ""},
        {"kill -KILL $$", SIGKILL, "SIGKILL"},
        {"echo dying >&2; kill -TERM $$", SIGTERM, "SIGTERM"},
        // A real-time signal has no name of its own.
        {"kill -40 $$", 40, "40"},
    };
    for (const Case& c : cases) {
        for (Runner runner : {Runner::Plain, Runner::Input, Runner::Output}) {
            SCOPED_TRACE(std::string(c.script) + ", " + runnerName(runner));
            int signal = -1;
            RunLimits limits(std::chrono::seconds(60));
            limits.endSignal = &signal;
            int raw = 0;
            EXPECT_EQ(0, runWith(runner, c.script, limits, raw));
            EXPECT_EQ(c.signal, signal);
            if (c.signal != 0) {
                EXPECT_EQ(c.name, signalName(signal));
            }
        }
    }
}

TEST(ProcessRunner, HandsItsInputToTheProgramOnly)
{
    // The input arrives whole on standard input, followed by end of file.
    int raw = 0;
    ASSERT_EQ(0, runProgramInput("/bin/sh", {"sh", "-c", "[ \"$(cat)\" = \"$(printf 'k 1\\n2')\" ]"}, "k 1\n2\n", raw));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);

    // A program that never reads still ends, and this process is not
    // signalled for the unread input.
    ASSERT_EQ(0, runProgramInput("/bin/sh", {"sh", "-c", "exit 4"}, std::string(kMaxProgramInput, 'x'), raw));
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 4);

    // More than a pipe holds runs nothing.
    errno = 0;
    EXPECT_EQ(kRunForkFailed,
              runProgramInput("/bin/sh", {"sh", "-c", "exit 0"}, std::string(kMaxProgramInput + 1, 'x'), raw));
    EXPECT_EQ(E2BIG, errno);
}

} // namespace
