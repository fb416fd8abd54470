// The diagnostic mode feature with the recording stand-ins: the health
// monitor stopped, the restart, then the script started in a session of its
// own that keeps running after the process that started it ended.
#include "services/DiagnosticModeFeature.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/HipService.h"
#include "support/WaitFor.h"
#include "ApplianceRecorder.h"

namespace {

using Lines = std::vector<std::string>;

// Running, not a zombie.
bool isRunning(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class DiagnosticModeFeatureTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        recorder.dir.write("diag_mode.release", "");
        if (scriptPid > 0)
            testsupport::waitFor([&] { return !isRunning(scriptPid); }, std::chrono::seconds(10));
    }

    testsupport::ApplianceRecorder recorder;
    pid_t scriptPid = -1;
};

TEST_F(DiagnosticModeFeatureTest, TheScriptOutlivesTheProcessThatStartedItInASessionOfItsOwn)
{
    // The caller stands for the daemon: a child that ends right after the call.
    const pid_t caller = fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
        alarm(20); // a child stuck on a lock another thread held at the fork fails the test, not hangs it
        diagnosticModeFeature().diagnosticMode();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(caller, waitpid(caller, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));

    const std::string pidFile = recorder.dir.file("diag_mode.pid");
    ASSERT_TRUE(testsupport::waitFor([&] { return !testsupport::readFile(pidFile).empty(); }));
    std::istringstream words(testsupport::readFile(pidFile));
    pid_t sessionId = -1;
    words >> scriptPid >> sessionId;
    EXPECT_TRUE(isRunning(scriptPid));
    EXPECT_EQ(scriptPid, sessionId);
    EXPECT_NE(getsid(0), sessionId);
    EXPECT_EQ((Lines {"/etc/init.d/healthmon stop", "restart hip", "diag_mode.sh"}), recorder.calls());
}

TEST_F(DiagnosticModeFeatureTest, TheApplicationEditionDoesNotReachIt)
{
    HipService::initWithModel("APPkv");
    FeatureCall {&DiagnosticModeFeatureInterface::diagnosticMode}();
    FeatureCall {&DiagnosticModeFeatureInterface::flushCaches}();
    HipService::forgetInstance();
    EXPECT_TRUE(recorder.calls().empty());
}

} // namespace
