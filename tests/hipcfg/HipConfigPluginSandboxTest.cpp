// Heartbeats of the engine's threads at the watchdog service's fixed address;
// the sandbox's own network namespace keeps the port to this test.
#include "device/DeviceUtils.h"
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../tools/DatagramRecorder.h"
#include "common/HbClient.h"
#include "hip/hip_cfg.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace {

// The plug-in finds its files through the device layer and answers the
// engine through its installed table, as in the daemon.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

using namespace std::string_literals;

// What the watchdog received about the engine's thread "main": the plug-in's
// own worker registers and beats as "msghandler" at its own pace.
std::vector<std::string> mainDatagrams(DatagramRecorder& watchdog)
{
    std::vector<std::string> seen;
    std::string datagram;
    while (watchdog.receive(datagram, 200)) {
        if (datagram.find("main") != std::string::npos || datagram.find("/*") != std::string::npos)
            seen.push_back(datagram);
    }
    return seen;
}

TEST(HipConfigPluginSandbox, HeartbeatsRegisterFirstThenBeatAtMostEverySevenAndAHalfSeconds)
{
    testsupport::TempDir dir;
    testsupport::PointedPaths paths(dir.path());
    DatagramRecorder watchdog;
    ASSERT_TRUE(watchdog.bind("127.0.0.1", 54179));
    // The heartbeat client takes its seconds from the one clock.
    testsupport::FakeClock clock;

    HipConfigPlugin::getInstance();
    EXPECT_EQ(mainDatagrams(watchdog), (std::vector<std::string> {"unregister\nidcore/*\n\0"s}));

    EXPECT_EQ(hipcfg_heartBeat(0), 0); // registers, no beat
    EXPECT_EQ(hipcfg_heartBeat(0), 0); // too soon
    clock.advance(7'000'000);
    EXPECT_EQ(hipcfg_heartBeat(0), 0); // 7 s: still too soon
    clock.advance(1'000'000);
    EXPECT_EQ(hipcfg_heartBeat(0), 0); // 8 s: beats
    EXPECT_EQ(hipcfg_heartBeat(0), 0);
    EXPECT_EQ(mainDatagrams(watchdog),
              (std::vector<std::string> {"register\n{\"service\":\"idcore\",\"thread\":\"main\",\"rate\":\"10\"}\0"s,
                                         "idcore/main 10\0"s}));

    testsupport::LogCapture log;
    EXPECT_EQ(hipcfg_heartBeat(1), -1);
    EXPECT_EQ(hipcfg_heartBeat(7), -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string> {"ERROR hipcfg_heartBeat() - bad threadID: id=1",
                                                      "ERROR hipcfg_heartBeat() - bad threadID: id=7"}));

    // Id 6 withdraws every thread of the service; stop withdraws the service.
    EXPECT_EQ(hipcfg_heartBeat(6), 0);
    EXPECT_EQ(mainDatagrams(watchdog), (std::vector<std::string> {"unregister\nidcore/*\n\0"s}));
    hipcfg_stop();
    EXPECT_EQ(hipcfg_heartBeat(0), 0);
    clock.advance(10'000'000);
    EXPECT_EQ(hipcfg_heartBeat(0), 0);
    EXPECT_EQ(mainDatagrams(watchdog), (std::vector<std::string> {"unregister\nidcore/*\n\0"s}));
}

} // namespace
