// The test sandbox must keep every trace of a test off the host: files under
// the fixed paths and network namespaces vanish when the sandboxed command ends.

#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string sandboxRun()
{
    return testsupport::sourceDir() + "/scripts/sandbox-run";
}

using testsupport::uniqueName;

bool hostHasNamespace(const std::string& name)
{
    auto listed = testsupport::runProgram({"ip", "netns", "list"});
    return listed.out.find(name) != std::string::npos;
}

class TestSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the sandbox needs root";
        ASSERT_FALSE(testsupport::sourceDir().empty()) << "no build tree above the test program";
        // When this program itself runs in a sandbox (beside tests that need
        // one), the command checked here still gets a sandbox of its own.
        environment.unset("QVR_IN_SANDBOX");
    }

    testsupport::ScopedEnvironment environment;
};

TEST_F(TestSandbox, FilesAndNamespacesMadeInsideLeaveNoTraceOnTheHost)
{
    const std::string dir = "/etc/qvr/" + uniqueName("sbxdir");
    const std::string netns = uniqueName("sbxcheck");
    const std::string script = "mkdir -p " + dir + " && touch /tmp/lock/held /var/state/x && ip netns add " + netns +
                               " && test -d " + dir + " && ip netns list | grep -q " + netns;

    auto inside = testsupport::runProgram({sandboxRun(), "sh", "-c", script});
    ASSERT_TRUE(inside.exited) << inside.err;
    EXPECT_EQ(inside.exitStatus, 0) << inside.err;

    EXPECT_NE(access(dir.c_str(), F_OK), 0);
    EXPECT_NE(access("/tmp/lock/held", F_OK), 0);
    EXPECT_NE(access("/var/state/x", F_OK), 0);
    EXPECT_FALSE(hostHasNamespace(netns));
}

// Reads one line from the descriptor, waiting at most 30 s in all.
std::string readLineWithin30s(int fd)
{
    std::string line;
    char c;
    for (int waits = 0; line.find('\n') == std::string::npos && waits < 300;) {
        pollfd p {fd, POLLIN, 0};
        if (poll(&p, 1, 100) == 0) {
            ++waits;
            continue;
        }
        if (read(fd, &c, 1) != 1)
            break;
        line += c;
    }
    return line;
}

// The wait status of the child once it ended within 30 s; else it is killed
// and -1 returned.
int waitWithin30s(pid_t pid)
{
    int status = 0;
    for (int waits = 0; waits < 3000; ++waits) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST_F(TestSandbox, CoverHoldsWhenTheHostRemovesTheCoveredFolder)
{
    // A fixed path the host has as an empty folder, removed by the host while
    // the sandboxed command runs.
    const char* const folder = "/var/state";
    if (access(folder, F_OK) == 0)
        GTEST_SKIP() << "the host has a /var/state of its own";
    ASSERT_EQ(mkdir(folder, 0755), 0);
    struct RemoveFolder {
        ~RemoveFolder() { rmdir("/var/state"); }
    } removeFolder;

    const std::string program = sandboxRun();
    const char* script =
        "echo ready; read go; touch /var/state/after && grep -q ' /var/state tmpfs ' /proc/self/mounts";
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
            close(fd);
        execl(program.c_str(), "sandbox-run", "sh", "-c", script, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    EXPECT_EQ(readLineWithin30s(fromChild[0]), "ready\n");
    EXPECT_EQ(rmdir(folder), 0);
    EXPECT_EQ(write(toChild[1], "go\n", 3), 3);
    close(toChild[1]);
    close(fromChild[0]);

    int status = waitWithin30s(pid);
    ASSERT_NE(status, -1) << "the sandboxed command did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the cover went with the host's folder";
    EXPECT_NE(access("/var/state/after", F_OK), 0);
}

TEST_F(TestSandbox, PassesTheCommandsExitStatusOn)
{
    auto failed = testsupport::runProgram({sandboxRun(), "sh", "-c", "exit 3"});
    ASSERT_TRUE(failed.exited);
    EXPECT_EQ(failed.exitStatus, 3);
}

// The descriptors of this process that name a process's command line.
std::vector<std::string> commandLineDescriptors()
{
    std::vector<std::string> found;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return {"cannot list /proc/self/fd"};
    while (dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        const std::string name(target, static_cast<size_t>(length));
        if (name.size() >= 8 && name.compare(name.size() - 8, 8, "/cmdline") == 0)
            found.push_back(std::string(entry->d_name) + " -> " + name);
    }
    closedir(dir);
    return found;
}

// Whatever started this program, the daemons its tests start inherit no
// descriptor from the way it got into the sandbox.
TEST_F(TestSandbox, NoDescriptorOfACommandLineIsOpen)
{
    EXPECT_EQ(commandLineDescriptors(), std::vector<std::string> {});
}

TEST_F(TestSandbox, AProgramStartedDirectlyRunsItsTestsInTheSandboxWithoutADescriptorOfItsCommandLine)
{
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    environment.unset("QVR_SANDBOX_NOT_NEEDED");
    auto run = testsupport::runProgram({self, "--gtest_filter=TestSandbox.NoDescriptorOfACommandLineIsOpen"}, {}, 120);
    ASSERT_TRUE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

} // namespace
