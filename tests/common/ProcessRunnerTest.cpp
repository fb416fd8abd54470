#include "common/ProcessRunner.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// Whether the process is gone (a zombie counts: it runs no more).
bool ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    const size_t state = fields.rfind(')');
    return !stat || state == std::string::npos || fields.compare(state, 3, ") Z") == 0;
}

TEST(ProcessRunner, OutputRunsEndWithTheProgramOrItsDeadline)
{
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* script;
        std::chrono::milliseconds deadline;
        int result;
        bool killed; // by SIGKILL, else exited 0
        bool childLeft; // the pid it prints is still running afterwards
    };
    // The leftover's group is killed at once, the overrun one at its deadline;
    // a program that frees its output ends the call, and standard input is empty.
    for (const Case& c : {Case {"sleep 60 & echo $!; wait", std::chrono::seconds(2), kRunStopped, true, false},
                          Case {"sleep 60 & echo $!; exit 0", kDefaultProgramDeadline, kRunStopped, false, false},
                          // Until the forked child has moved its output to /dev/null it
                          // holds the pipe: the script waits for that before it ends.
                          Case {"sleep 60 >/dev/null & echo $!; "
                                "until [ \"$(readlink /proc/$!/fd/1)\" = /dev/null ]; do :; done; cat",
                                kDefaultProgramDeadline, 0, false, true}}) {
        std::string output;
        int raw = 0;
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(c.result, runProgramOutput("/bin/sh", {"sh", "-c", c.script}, output, raw, 100, c.deadline))
            << c.script;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << c.script;
        EXPECT_EQ(c.killed, WIFSIGNALED(raw) && WTERMSIG(raw) == SIGKILL) << c.script;
        EXPECT_EQ(!c.killed, WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << c.script;
        const pid_t child = static_cast<pid_t>(std::atoi(output.c_str()));
        ASSERT_GT(child, 0) << c.script;
        if (c.childLeft) {
            EXPECT_FALSE(ended(child));
            kill(child, SIGKILL);
        } else {
            // Killed with its group; its new parent reaps it in its own time.
            const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
            while (!ended(child) && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(ended(child)) << c.script;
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
