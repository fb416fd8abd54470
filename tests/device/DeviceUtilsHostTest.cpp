#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceDirectory.h"
#include "common/Clock.h"
#include "common/Emitters.h"
#include "common/HostServices.h"
#include "common/LogOutput.h"
#include "common/ThreadMonitor.h"
#include "device/DeviceUtils.h"
#include "device/nk_bridge.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using testsupport::kSecond;

constexpr int64_t kStart = 1700000000 * kSecond;

class HostServicesTest : public devicetest::DeviceDirectoryTest {
protected:
    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        DeviceUtils::installHostServices();
    }
    void TearDown() override
    {
        nk_set_hip_state(0);
        DeviceDirectoryTest::TearDown();
    }
};

TEST_F(HostServicesTest, FoundationReachesTheDeviceLayer)
{
    const HostServices& services = hostServices();
    EXPECT_EQ(services.configPath("hip.conf"), dir().path() + "/hip.conf");
    EXPECT_EQ(services.statePath("hipvars.txt"), dir().path() + "/hipvars.txt");
    EXPECT_EQ(services.appConfPath(), dir().path() + "/nodrik.conf");

    EXPECT_TRUE(services.hipRunning());
    nk_set_hip_state(2);
    EXPECT_FALSE(services.hipRunning());
}

TEST_F(HostServicesTest, MonitorChecksNothingWhileTheEngineIsStopped)
{
    nk_set_hip_state(1);
    testsupport::FakeClock clock {kStart};
    threadmon monitor;
    monitor.addthread("io_worker");
    testsupport::LogCapture capture;
    monitor.start();
    // The watchdog thread's own sleeps move the time on.
    while (Clock::wallMicros() < kStart + 300 * kSecond)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // From here the shutdown ends on the thread's state, not on a deadline.
    clock.freezeSleeps();
    monitor.shutdown();
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string> {"INFO entering threadmon::run", "INFO exiting from threadmon::run"}));
}

TEST_F(HostServicesTest, StuckDatapathThreadRestartsTheDaemon)
{
    auto result = testsupport::runInChild([] {
        drainLogOutput();
        addLogEmitter(new BasicLog::StdoutEmitter);
        testsupport::FakeClock clock {kStart};
        threadmon* monitor = new threadmon;
        threadmon_addthread(monitor, "worker");
        threadmon_start(monitor);
        sleep(20);
        _exit(3);
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exitStatus, 0);
    size_t stuck = result.out.find("] apparent stuck thread, restarting the process\n");
    size_t restarting = result.out.find("] Restarting HIP daemon\n");
    size_t terminating = result.out.find("] No OS implementation for restart, simply terminating now\n");
    EXPECT_NE(stuck, std::string::npos) << result.out;
    EXPECT_LT(stuck, restarting) << result.out;
    EXPECT_LT(restarting, terminating) << result.out;
    EXPECT_NE(terminating, std::string::npos) << result.out;
}

} // namespace
