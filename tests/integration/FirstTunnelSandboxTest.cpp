// The README's "A first tunnel by hand", run as it stands: the bash blocks
// between its first-tunnel markers, one after the other in one shell, from a
// checkout whose build folder is this test's build tree. The section makes
// its own namespaces, identities, stand-in server and daemons, and stops them
// again; the test only checks what it printed, and ends whatever a failed run
// left behind.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kBegin = "<!-- first-tunnel: begin -->";
constexpr const char* kEnd = "<!-- first-tunnel: end -->";

// The bash blocks between the markers, joined; "" when the markers or the
// blocks are missing.
std::string sectionCommands(const std::string& readme)
{
    const size_t begin = readme.find(kBegin);
    const size_t end = readme.find(kEnd);
    if (begin == std::string::npos || end == std::string::npos || end < begin)
        return "";
    const std::string section = readme.substr(begin, end - begin);
    static const std::regex block("```bash\n([\\s\\S]*?)```");
    std::string commands;
    for (std::sregex_iterator it(section.begin(), section.end(), block), last; it != last; ++it)
        commands += (*it)[1].str();
    return commands;
}

// Whether no process of the group is left.
bool groupGone(pid_t group)
{
    return kill(-group, 0) != 0 && errno == ESRCH;
}

pid_t groupOf(const std::string& pgidFile)
{
    return static_cast<pid_t>(std::atoi(testsupport::readFile(pgidFile).c_str()));
}

// Ends the process group of a run (the shell was its leader) and the
// namespaces it made, whatever state the run stopped in.
class RunLeftovers {
public:
    explicit RunLeftovers(std::string pgidFile) : pgidFile_(std::move(pgidFile)) {}
    ~RunLeftovers()
    {
        const pid_t group = groupOf(pgidFile_);
        if (group > 1 && !groupGone(group)) {
            kill(-group, SIGTERM);
            if (!testsupport::waitFor([&] { return groupGone(group); }, std::chrono::seconds(15),
                                      std::chrono::milliseconds(50)))
                kill(-group, SIGKILL);
        }
        for (const char* netns : {"ft-a", "ft-b"})
            if (fs::exists(std::string("/run/netns/") + netns))
                testsupport::runProgram({"ip", "netns", "del", netns});
    }
    RunLeftovers(const RunLeftovers&) = delete;
    RunLeftovers& operator=(const RunLeftovers&) = delete;

private:
    std::string pgidFile_;
};

TEST(FirstTunnelSandbox, TheReadmeSectionRunsAsWrittenAndThePingIsAnswered)
{
    const std::string commands = sectionCommands(testsupport::readFile(testsupport::sourceDir() + "/README.md"));
    ASSERT_FALSE(commands.empty()) << "README.md has no bash blocks between " << kBegin << " and " << kEnd;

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
    RunLeftovers leftovers(pgidFile);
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
    const pid_t group = groupOf(pgidFile);
    ASSERT_GT(group, 1);
    EXPECT_TRUE(testsupport::waitFor([&] { return groupGone(group); }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(50)));
    EXPECT_FALSE(fs::exists("/run/netns/ft-a"));
    EXPECT_FALSE(fs::exists("/run/netns/ft-b"));
}

} // namespace
