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
    // The watchdog's thread starts in a process of its own: a fresh one, not
    // a fork of this threaded program. Its log goes to the standard error
    // output, which the death test reads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [] {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        drainLogOutput();
        addLogEmitter(new BasicLog::StdoutEmitter);
        testsupport::FakeClock clock {kStart};
        threadmon* monitor = new threadmon;
        threadmon_addthread(monitor, "worker");
        threadmon_start(monitor);
        sleep(20);
        _exit(3);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0),
                "] apparent stuck thread, restarting the process\n.*] Restarting HIP daemon\n.*] No OS "
                "implementation for restart, simply terminating now\n");
}

} // namespace
