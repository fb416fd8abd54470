// The configuration pipe of a running daemon: started only with
// QVR_CONFIG_FIFO=1, it hands a "config" line to the plug-in as the
// management client would.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestIdentity.h"

namespace {

namespace fs = std::filesystem;

const std::string kProfile = "/etc/qvr/profiles/fifo";
const std::string kRunDir = "/run/qvr-fifo-test/";
const std::string kPipe = kRunDir + "hipconfig-fifo";

std::string contents(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool eventually(const std::function<bool()>& condition)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The daemon on a thread of its own, from start to its end; the test stops it
// with SIGTERM to the pid it recorded.
class RunningDaemon {
public:
    explicit RunningDaemon(std::vector<std::string> environment)
    {
        const char* build = std::getenv("QVR_BUILD_DIR");
        std::string program = std::string(build != nullptr ? build : "build") + "/src/daemon/hip";
        environment.push_back("QVR_RUN_DIR=" + kRunDir);
        environment.push_back("ASAN_OPTIONS=detect_leaks=0");
        runner_ = std::thread(
            [this, program, environment] { result_ = testsupport::runProgram({program}, environment, 120); });
    }
    ~RunningDaemon() { stop(); }

    bool running() const
    {
        return contents(kProfile + "/hipvars.txt").find("hipd_state=running\n") != std::string::npos;
    }
    void stop()
    {
        if (!runner_.joinable())
            return;
        std::string pid = contents("/var/run/hip.pid");
        if (!pid.empty())
            kill(std::stoi(pid), SIGTERM);
        runner_.join();
    }
    const testsupport::ChildResult& result() const { return result_; }

private:
    std::thread runner_;
    testsupport::ChildResult result_;
};

class HipConfigFifo : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::TestIdentity maker;
        ASSERT_TRUE(maker.writeDevice(identity.path(), "4712") && maker.writeCaFolder(identity.path()))
            << maker.error();
        fs::remove_all("/etc/qvr/profiles");
        fs::create_directories(kProfile);
        fs::create_directories(kRunDir);
        fs::copy(identity.path(), kProfile, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        std::ofstream(kProfile + "/nodrik.conf") << "log_level=TRACE\nlog_dest=hip.log\n";
        std::ofstream(kProfile + "/hip.conf") << "hip_sa_transforms=3\nesp_sa_transforms=3\n";
        std::ofstream("/etc/qvr/profiles/.current") << "fifo\n";
    }
    void TearDown() override
    {
        fs::remove_all("/etc/qvr/profiles");
        fs::remove_all(kRunDir);
    }

    static std::string log() { return contents(kProfile + "/hip.log"); }

    testsupport::TempDir identity;
};

// A writer can open the pipe only once the reader has it open.
bool writeLine(const std::string& line)
{
    int fd = -1;
    if (!eventually([&] { return (fd = open(kPipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }))
        return false;
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return written;
}

TEST_F(HipConfigFifo, AConfigLineReachesThePlugIn)
{
    RunningDaemon daemon({"QVR_CONFIG_FIFO=1"});
    ASSERT_TRUE(eventually([&] { return daemon.running(); })) << log();
    struct stat info {};
    ASSERT_EQ(stat(kPipe.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);

    ASSERT_TRUE(writeLine("{ \"msg\": \"config\",\"type\": \"initial\",\"config\":{}}\n"));
    EXPECT_TRUE(eventually([] { return log().find("HipConfigPlugin::handleConfig()") != std::string::npos; })) << log();
    daemon.stop();
    EXPECT_EQ(daemon.result().exitStatus, 0) << daemon.result().err;
}

TEST_F(HipConfigFifo, WithoutTheSwitchThereIsNoPipe)
{
    RunningDaemon daemon({});
    ASSERT_TRUE(eventually([&] { return daemon.running(); })) << log();
    // The plug-in is loaded by the time the daemon runs.
    EXPECT_FALSE(fs::exists(kPipe));
    daemon.stop();
    EXPECT_EQ(daemon.result().exitStatus, 0) << daemon.result().err;
}

} // namespace
