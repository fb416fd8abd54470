/*
 * Runs the built peeradm executable as a child process and checks its exit status and its output.
 * With no words it prints usage lines that name the path it was started with. Otherwise, exit
 * status 1 marks words that never reached a command, and 0 marks a command that ran.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/BuildTree.h"
#include "support/ChildProcess.h"

namespace {

std::string programPath()
{
    return testsupport::buildDir() + "/src/peeradm/peeradm";
}

} // namespace

TEST(PeeradmProgram, NoArgumentShowsUsageWithTheProgramPath)
{
    const std::string path = programPath();
    // runProgram starts the binary at its build path, and each of the three usage lines echoes
    // that same path.
    const auto result = testsupport::runProgram({path});
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(0, result.exitStatus);
    EXPECT_EQ("Usage: " + path +
                  " json <command request object>\n"
                  "   or: " +
                  path +
                  " <two-word command name> <command-specific params>\n"
                  "   or: " +
                  path + " help   (for a command list and short summaries)\n",
              result.out);
    EXPECT_EQ("", result.err);
}

TEST(PeeradmProgram, ExitStatusTellsWhetherACommandRan)
{
    // json alone, and a service command with an extra word, fail before any command runs and exit
    // 1 with a one-line reason. A json object and a help topic run and exit 0. Nothing goes to
    // standard error in any case.
    const struct {
        std::vector<std::string> words;
        int exitStatus;
        const char* out;
    } cases[] = {
        {{"json"}, 1, "invalid command name\n"},
        {{"service", "status", "extra"}, 1, "invalid command arguments\n"},
        {{"json", "{}"}, 0, "subcommand:\n"},
        {{"help", "log"}, 0, "peeradm help for 'log' commands:\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv {programPath()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto result = testsupport::runProgram(argv);
        ASSERT_TRUE(result.exited) << c.words[0];
        EXPECT_EQ(c.exitStatus, result.exitStatus) << c.words[0];
        EXPECT_EQ(c.out, result.out) << c.words[0];
        EXPECT_EQ("", result.err) << c.words[0];
    }
}
