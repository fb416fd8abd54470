// The test sandbox must keep every trace of a test off the host: files under
// the fixed paths and network namespaces vanish when the sandboxed command ends.

#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string sandboxRun()
{
    return std::string(std::getenv("QVR_SOURCE_DIR")) + "/scripts/sandbox-run";
}

std::string uniqueName(const char* stem)
{
    return std::string(stem) + std::to_string(getpid());
}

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
        if (!std::getenv("QVR_SOURCE_DIR"))
            GTEST_SKIP() << "QVR_SOURCE_DIR is not set (run through ctest)";
    }
};

TEST_F(TestSandbox, FilesAndNamespacesMadeInsideLeaveNoTraceOnTheHost)
{
    const std::string dir = "/etc/qvr/" + uniqueName("sandboxcheck");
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

TEST_F(TestSandbox, PassesTheCommandsExitStatusOn)
{
    auto failed = testsupport::runProgram({sandboxRun(), "sh", "-c", "exit 3"});
    ASSERT_TRUE(failed.exited);
    EXPECT_EQ(failed.exitStatus, 3);
}

} // namespace
