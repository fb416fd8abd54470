// The README's "A first tunnel by hand", run as it stands on one machine: the
// bash blocks between its first-tunnel markers but those for two hosts only,
// one after the other in one shell, from a checkout whose build folder is
// this test's build tree. The section makes its own namespaces, identities,
// stand-in server and daemons, and stops them again; the test only checks
// what it printed, and ends whatever a failed run left behind.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/FirstTunnelSection.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;
using firsttunnel::FirstTunnelSection;
using firsttunnel::RunLeftovers;

TEST(FirstTunnelSandbox, TheReadmeSectionRunsAsWrittenAndThePingIsAnswered)
{
    std::string error;
    const std::vector<firsttunnel::Block> blocks =
        FirstTunnelSection::read(testsupport::readFile(testsupport::sourceDir() + "/README.md"), error);
    ASSERT_TRUE(error.empty()) << error;
    const std::string commands = FirstTunnelSection::oneMachine(blocks);

    // A checkout as the section expects it, its build folder this tree.
    testsupport::TempDir work;
    const std::string top = work.file("top");
    fs::create_directories(top);
    fs::create_directory_symlink(testsupport::buildDir(), top + "/build");
    for (const char* folder : {"tools", "examples"})
        fs::create_directory_symlink(testsupport::sourceDir() + "/" + folder, top + "/" + folder);
    fs::create_directories(work.file("tmp"));

    const std::string pgidFile = work.file("pgid");
    const std::string script =
        work.write("first-tunnel.sh", "set -eo pipefail\necho $$ > '" + pgidFile + "'\ncd '" + top + "'\n" + commands);
    RunLeftovers leftovers(pgidFile, {"ft-a", "ft-b"});
    const auto started = std::chrono::steady_clock::now();
    // A new session: the shell leads a process group that holds everything
    // the section starts. Its output goes to files, which a process that a
    // failed run left behind may hold open without holding up this test.
    const testsupport::ChildResult run =
        testsupport::runProgram({"setsid", "--wait", "bash", "-c", "exec bash \"$0\" > \"$1\" 2> \"$2\"", script,
                                 work.file("out"), work.file("err")},
                                {"TMPDIR=" + work.file("tmp")}, 900);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("the first-tunnel section ran in %lld s\n", static_cast<long long>(seconds));

    const std::string out = testsupport::readFile(work.file("out"));
    const std::string shown = "\n--- output\n" + out + "\n--- errors\n" + testsupport::readFile(work.file("err"));
    EXPECT_TRUE(run.exited && run.exitStatus == 0) << "exit status " << run.exitStatus << shown;
    EXPECT_NE(std::string::npos, out.find("4 packets transmitted, 4 received, 0% packet loss")) << shown;
    for (const char* line : {"running: true\n", "ostrel: true\n", "tunnel: true\n"})
        EXPECT_NE(std::string::npos, out.find(line)) << line << shown;
    // Both daemons restarted for the server's encryption, each ending cleanly.
    const std::regex restart("hip ended with exit status 0\n");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(out.begin(), out.end(), restart), std::sregex_iterator())) << shown;
    EXPECT_EQ(std::string::npos, out.find("exit status 1")) << shown;
    // The section stopped what it started (a loop ends up to 2 s after its
    // daemon) and removed what it made.
    const pid_t group = RunLeftovers::groupOf(pgidFile);
    ASSERT_GT(group, 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return RunLeftovers::groupGone(group); }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(50)));
    EXPECT_FALSE(fs::exists("/run/netns/ft-a"));
    EXPECT_FALSE(fs::exists("/run/netns/ft-b"));
}

} // namespace
