/*
 * Exercises AnManager, which keeps a set of state flags, shows the highest-priority one through an
 * LED or null annunciator chosen by platform, and writes the result to a status file.
 * AnnunciatorWorld sets up the platform and the status file for each test. FakeClock drives time
 * for blink, flash and the manager's own thread. LogCapture and DatagramRecorder catch its log
 * lines and heartbeat datagrams. Tests that change mounts run in a child with a mount namespace of
 * its own, so the host's /var is untouched.
 */
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tools/DatagramRecorder.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "platform/AnManager.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "AnnunciatorWorld.h"

namespace {

using testsupport::AnnunciatorWorld;

// Builds the expected status file as status, interval_mu, stateSet, unspecSources and impl, one
// key per line in that fixed order.
std::string statusFileOf(const std::string& status, const std::string& interval, const std::string& states,
                         const std::string& sources, const std::string& impl)
{
    return "annunciator.status=" + status + "\nannunciator.interval_mu=" + interval +
           "\nannunciator.stateSet=" + states + "\nannunciator.unspecSources=" + sources +
           "\nannunciator.impl=" + impl + "\n";
}

TEST(AnManagerSandboxTest, ShowsStateSixUntilTheFirstRefreshThenOperational)
{
    AnnunciatorWorld world;
    AnManager manager;
    // Before the first refresh the shown value is 6, the state the debug log later names
    // unspecifiedError, although the UnspecifiedError flag itself is not set.
    EXPECT_EQ(6u, manager.getStatus());
    EXPECT_FALSE(manager.isActive(AnManager::UnspecifiedError));
    EXPECT_FALSE(FileUtils::fileExists(testsupport::kStatusFile)) << "the constructor writes no file";

    manager.refresh();
    // In the default world, refresh shows 13 (operational) with the Led annunciator, interval
    // 150000 and nkm2 as the only error source.
    EXPECT_EQ(13u, manager.getStatus());
    EXPECT_EQ(statusFileOf("operational", "150000", "operational", "nkm2", "Led"), AnnunciatorWorld::statusFile());
}

TEST(AnManagerSandboxTest, NamesAndDisplayTexts)
{
    // statusName and displayText are static and accept any 32-bit value. Values of 14 and above
    // give illegal status value, and some valid states, such as 0 and 12, have no display text.
    const struct {
        uint32_t state;
        const char* name;
        const char* display;
    } cases[] = {
        {0, "fastblink_red", ""},
        {1, "fastblink_green", "Diagnostic Mode"},
        {3, "noPKI", "No device identity"},
        {5, "noMapServer", "Ostrel unreachable"},
        {8, "factoryReset", "Factory reset-Press any key to set up"},
        {11, "rebooting", "Restarting..."},
        {12, "fault", ""},
        {13, "operational", "Tessaro OK"},
        {14, "illegal status value", ""},
        {0xffffffffu, "illegal status value", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, AnManager::statusName(c.state)) << c.state;
        EXPECT_EQ(c.display, AnManager::displayText(c.state)) << c.state;
    }
}

TEST(AnManagerSandboxTest, HighestPriorityStateIsShownAndWritten)
{
    AnnunciatorWorld world;
    AnManager manager;
    // factoryReset outranks noMapServer. The stateSet lists every set flag, fault and operational
    // included, in the order of their values.
    manager.setStatus("noMapServer", true);
    manager.setStatus("factoryReset", true);
    EXPECT_EQ(AnManager::FactoryReset, manager.getStatus());
    EXPECT_EQ(statusFileOf("factoryReset", "150000", "noMapServer,factoryReset,fault,operational", "nkm2", "Led"),
              AnnunciatorWorld::statusFile());

    // A flag set to the value it has, or a word no state has, changes nothing
    // and writes no file.
    const ino_t written = AnnunciatorWorld::statusFileInode();
    testsupport::LogCapture cap;
    manager.setStatus("factoryReset", true);
    manager.setStatus("noPKI", false);
    manager.setStatus("bogus", true);
    EXPECT_EQ(written, AnnunciatorWorld::statusFileInode());
    EXPECT_EQ(cap.lines(),
              std::vector<std::string> {"ERROR AnManager::setStatus() - unsupported status: status=bogus"});
    EXPECT_EQ(AnManager::FactoryReset, manager.getStatus());

    // Clearing both clears the fault flag with them.
    manager.setStatus("factoryReset", false);
    manager.setStatus("noMapServer", false);
    EXPECT_EQ(statusFileOf("operational", "150000", "operational", "nkm2", "Led"), AnnunciatorWorld::statusFile());
}

TEST(AnManagerSandboxTest, PriorityOrderOfTheWords)
{
    // Each case is ordered so that the later word wins, giving the chain noUnderlayConfig,
    // noUnderlayNetwork, noMapServer, noPKI, factoryReset, downloadFirmwareUpdate,
    // updatingFirmware, rebooting. Every one of these words also sets the fault flag.
    const struct {
        std::vector<std::string> words;
        uint32_t shown;
    } cases[] = {
        {{"noUnderlayConfig", "noUnderlayNetwork"}, AnManager::NoUnderlayNetwork},
        {{"noUnderlayNetwork", "noMapServer"}, AnManager::NoMapServer},
        {{"noMapServer", "noPKI"}, AnManager::NoPki},
        {{"noPKI", "factoryReset"}, AnManager::FactoryReset},
        {{"factoryReset", "downloadFirmwareUpdate"}, AnManager::DownloadFirmwareUpdate},
        {{"downloadFirmwareUpdate", "updatingFirmware"}, AnManager::UpdatingFirmware},
        {{"updatingFirmware", "rebooting", "noPKI"}, AnManager::Rebooting},
    };
    // The empty platform gets the Null annunciator. A fresh manager per case keeps flags from
    // carrying over from one case to the next.
    AnnunciatorWorld world("");
    for (const auto& c : cases) {
        AnManager manager;
        for (const std::string& word : c.words)
            manager.setStatus(word, true);
        EXPECT_EQ(c.shown, manager.getStatus()) << c.words.front();
        EXPECT_TRUE(manager.isActive(AnManager::Fault));
    }
}

TEST(AnManagerSandboxTest, UnspecifiedErrorSourcesSetFlagSixButNotTheFaultFlag)
{
    AnnunciatorWorld world;
    AnManager manager;
    // Clearing nkm2 empties the source list, which in this world otherwise holds nkm2.
    manager.setUnspecifiedError("nkm2", false);
    EXPECT_FALSE(manager.isActive(AnManager::UnspecifiedError));
    EXPECT_EQ(statusFileOf("operational", "150000", "operational", "", "Led"), AnnunciatorWorld::statusFile());

    // Sources are kept sorted, so probe then agent are listed as agent,probe.
    manager.setUnspecifiedError("probe", true);
    manager.setUnspecifiedError("agent", true);
    EXPECT_TRUE(manager.isActive(AnManager::UnspecifiedError));
    EXPECT_FALSE(manager.isActive(AnManager::Fault)) << "the fault flag waits for the next setFlag";
    EXPECT_EQ(AnManager::UnspecifiedError, manager.getStatus());
    EXPECT_EQ(statusFileOf("unspecifiedError", "150000", "unspecifiedError,operational", "agent,probe", "Led"),
              AnnunciatorWorld::statusFile());

    // Toggling any word works out the fault flag again, now counting flag 6. Clearing the sources
    // afterwards leaves fault set, because no flag changes with them.
    manager.setStatus("noUnderlayConfig", true);
    manager.setStatus("noUnderlayConfig", false);
    EXPECT_TRUE(manager.isActive(AnManager::Fault)) << "flag 6 counts once a flag changed";
    manager.setUnspecifiedError("probe", false);
    manager.setUnspecifiedError("agent", false);
    EXPECT_FALSE(manager.isActive(AnManager::UnspecifiedError));
    EXPECT_TRUE(manager.isActive(AnManager::Fault));
}

TEST(AnManagerSandboxTest, TheOruProductReportsItsOwnErrorSource)
{
    // On platform 470e-202 with product oru, the error source is orumapc instead of nkm2.
    AnnunciatorWorld world("470e-202", "oru");
    AnManager manager;
    manager.refresh();
    EXPECT_EQ(statusFileOf("operational", "150000", "operational", "orumapc", "Led"), AnnunciatorWorld::statusFile());
}

TEST(AnManagerSandboxTest, BlinkLastsUntilTheFirstTickPastItsEndSecond)
{
    AnnunciatorWorld world;
    const int64_t second = 1'700'000'000;
    // The clock starts 0.4 s into second S. The tick at S+11.999999 keeps Blink, and the tick at
    // exactly S+12 ends it, so the end is judged in whole seconds.
    testsupport::FakeClock clock(second * 1'000'000 + 400'000);
    AnManager manager;
    manager.refresh();
    manager.setBlink(true, 10);
    EXPECT_EQ(AnManager::Blink, manager.getStatus());
    EXPECT_FALSE(manager.isActive(AnManager::Fault)) << "setBlink does not work out the fault flag";

    clock.set((second + 11) * 1'000'000 + 999'999);
    manager.serviceTick();
    EXPECT_EQ(AnManager::Blink, manager.getStatus()) << "second S + 11 is not past the end";
    clock.set((second + 12) * 1'000'000);
    manager.serviceTick();
    EXPECT_FALSE(manager.isActive(AnManager::Blink));
    EXPECT_EQ(AnManager::Operational, manager.getStatus());
    EXPECT_EQ(statusFileOf("operational", "150000", "operational", "nkm2", "Led"), AnnunciatorWorld::statusFile());

    // Turned off early, it does not come back at its end.
    manager.setBlink(true, 5);
    manager.setBlink(false, 0);
    clock.set((second + 20) * 1'000'000);
    manager.serviceTick();
    EXPECT_EQ(AnManager::Operational, manager.getStatus());
}

TEST(AnManagerSandboxTest, PlatformsOutsideTheLedModelSetGetTheNullAnnunciator)
{
    // Only exact, case-sensitive platform names select Led with interval 150000. 470E-202 and
    // 470e-2021 get Null with 300000, while 470e-202 gets Led in other tests. The file's impl and
    // interval keys follow the choice.
    const struct {
        const char* platform;
        const char* impl;
        const char* interval;
    } cases[] = {
        {"", "Null", "300000"},          {"620v-105", "Null", "300000"}, {"470E-202", "Null", "300000"},
        {"470e-2021", "Null", "300000"}, {"410e-201", "Led", "150000"},  {"411g-s-201", "Led", "150000"},
        {"470du-203", "Led", "150000"},  {"32w-103", "Led", "150000"},   {"440-202", "Led", "150000"},
    };
    for (const auto& c : cases) {
        AnnunciatorWorld world(c.platform);
        AnManager manager;
        manager.setStatus("noPKI", true);
        EXPECT_EQ(AnManager::NoPki, manager.getStatus()) << c.platform;
        EXPECT_EQ(statusFileOf("noPKI", c.interval, "noPKI,fault,operational", "nkm2", c.impl),
                  AnnunciatorWorld::statusFile())
            << c.platform;
    }
}

// Each annunciator logs the switch of the shown state; with no listed state
// set (only when "operational" is cleared) it logs the error and keeps the
// shown state.
TEST(AnManagerSandboxTest, AnnunciatorsLogTheirSwitchesAndAnEmptyList)
{
    const struct {
        const char* platform;
        const char* switchText;
        const char* errorText;
    } cases[] = {
        {"470e-202", "switching status LED state", "LedAnnunciator::update() - error: no LED state defined"},
        {"", "switching NullAnnunciator state", "NullAnnunciator::update() - error: no LED state defined"},
    };
    for (const auto& c : cases) {
        AnnunciatorWorld world(c.platform);
        AnManager manager;
        // Captured at DEBUG so the switch lines are kept. Clearing Operational through setFlag and
        // then clearing noPKI empties the list of set states.
        testsupport::LogCapture cap(BasicLog::DEBUG);
        manager.refresh();
        manager.setStatus("noPKI", true);
        manager.setFlag(AnManager::Operational, false);
        manager.setStatus("noPKI", false);
        EXPECT_EQ(cap.lines(), (std::vector<std::string> {
                                   std::string("DEBUG ") + c.switchText + ": prev=unspecifiedError new=operational",
                                   std::string("DEBUG ") + c.switchText + ": prev=operational new=noPKI",
                                   std::string("ERROR ") + c.errorText,
                               }))
            << c.platform;
        EXPECT_EQ(AnManager::NoPki, manager.getStatus());
    }
}

TEST(AnManagerSandboxTest, ALinkPlantedAtTheStatusFileIsReplacedNotFollowed)
{
    AnnunciatorWorld world;
    const std::string victim = world.dir().write("victim", "precious\n");
    // The link points at a file of the test. Afterwards the status path must be a regular file of
    // mode 0644, and the link's target must still hold its text.
    ASSERT_EQ(0, symlink(victim.c_str(), testsupport::kStatusFile));
    AnManager manager;
    manager.refresh();
    struct stat st;
    ASSERT_EQ(0, lstat(testsupport::kStatusFile, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(statusFileOf("operational", "150000", "operational", "nkm2", "Led"), AnnunciatorWorld::statusFile());
    EXPECT_EQ("precious\n", testsupport::readFile(victim));
}

// In a child with a mount namespace of its own, /var/state first missing,
// then a regular file: the manager writes nothing and reports nothing.
TEST(AnManagerSandboxTest, WithoutTheStateDirectoryNoFileIsWritten)
{
    AnnunciatorWorld world;
    const testsupport::ChildResult result = testsupport::runInChild([] {
        // A private mount namespace and a tmpfs over /var hide the host's /var. If either step
        // fails, the child prints a marker line that makes the expected output differ.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/var", "tmpfs", 0, "mode=0755") != 0) {
            std::printf("no private /var\n");
            return;
        }
        testsupport::LogCapture cap;
        AnManager manager;
        manager.setStatus("noPKI", true);
        std::printf("missing: %s\n", FileUtils::fileExists("/var/state") ? "exists" : "none");
        // /var/state is now a regular file, so nothing can be written below it; the manager must
        // leave the file as it is and log nothing.
        FileUtils::writeTextFile("/var/state", "not a directory", true);
        manager.setStatus("noPKI", false);
        std::string content;
        FileUtils::readFile(content, "/var/state");
        std::printf("file: %s\n", content.c_str());
        std::printf("shown: %s\n", AnManager::statusName(manager.getStatus()).c_str());
        for (const std::string& line : cap.lines())
            std::printf("log: %s\n", line.c_str());
    });
    // The blank line shows that the file read back ends in a newline. No log: line may appear, and
    // the shown state still becomes operational.
    EXPECT_EQ("missing: none\nfile: not a directory\n\nshown: operational\n", result.out);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << result.err;
}

// Callers on two threads while the thread ticks (the clock's sleeps let it
// run often); under ThreadSanitizer this shows any field touched unlocked.
TEST(AnManagerSandboxTest, CallersOnTwoThreadsWhileTheThreadTicks)
{
    AnnunciatorWorld world;
    testsupport::FakeClock clock;
    {
        AnManager manager;
        manager.run();
        // Callers start only once the thread has slept at least once. Each caller then loops until
        // the clock has counted 200 more sleeps.
        ASSERT_TRUE(testsupport::waitFor([&] { return clock.sleeps() > 0; }));
        const int64_t until = clock.sleeps() + 200;
        auto caller = [&](const std::string& word, const std::string& source) {
            while (clock.sleeps() < until) {
                manager.setStatus(word, true);
                manager.setUnspecifiedError(source, true);
                manager.flash(0, 1);
                (void)manager.getStatus();
                manager.setStatus(word, false);
                manager.setUnspecifiedError(source, false);
                manager.setBlink(true, 0);
            }
        };
        std::thread first(caller, "noPKI", "first");
        std::thread second(caller, "rebooting", "second");
        first.join();
        second.join();
        // Flash and blink end on the thread's ticks; a flag change then
        // works out the fault flag once more.
        manager.setUnspecifiedError("nkm2", false);
        // Clearing nkm2 and waiting for Operational lets flash and blink expire first. The final
        // toggle then makes the file show no sources.
        ASSERT_TRUE(testsupport::waitFor([&] { return manager.getStatus() == AnManager::Operational; }));
        manager.setStatus("noPKI", true);
        manager.setStatus("noPKI", false);
        EXPECT_EQ(statusFileOf("operational", "150000", "operational", "", "Led"), AnnunciatorWorld::statusFile());
    }
}

// The thread's heartbeat client is "led" with a rate of 10 s, gone when the
// thread ends. The thread's sleeps move the clock on to its first beat.
TEST(AnManagerSandboxTest, TheThreadBeatsAsLed)
{
    AnnunciatorWorld world;
    testsupport::FakeClock clock;
    DatagramRecorder watchdog;
    // Port 0 lets the system pick a free port for the fake watchdog.
    ASSERT_TRUE(watchdog.bind("127.0.0.1", 0));
    HbClient::init("idcore", "127.0.0.1", watchdog.port());
    std::vector<std::string> datagrams;
    std::string datagram;
    {
        AnManager manager;
        manager.run();
        // Up to three datagrams are taken while the manager lives. The ones sent as its thread
        // ends are drained afterwards with a shorter wait.
        while (datagrams.size() < 3 && watchdog.receive(datagram, 10000))
            datagrams.push_back(datagram);
    }
    while (watchdog.receive(datagram, 300))
        datagrams.push_back(datagram);
    HbClient::unregisterService();
    using namespace std::string_literals;
    // The s literals keep each datagram's final NUL byte in the comparison.
    EXPECT_EQ(datagrams, (std::vector<std::string> {
                             "unregister\nidcore/*\n\0"s,
                             "register\n{\"service\":\"idcore\",\"thread\":\"led\",\"rate\":\"10\"}\0"s,
                             "idcore/led 10\0"s,
                             "unregister\nidcore/led\n\0"s,
                         }));
}

// The stop is asked for also when the thread has not reached its loop yet;
// otherwise the destructor would wait for ever.
TEST(AnManagerSandboxTest, DestroyedRightAfterRunItStillStopsItsThread)
{
    AnnunciatorWorld world;
    const testsupport::ChildResult result = testsupport::runInChild(
        [] {
            // Twenty managers are built, started and destroyed at once; a destructor that hung
            // would keep stopped from ever being printed.
            for (int i = 0; i < 20; ++i) {
                AnManager manager;
                manager.run();
            }
            std::printf("stopped\n");
        },
        20);
    EXPECT_EQ("stopped\n", result.out);
}

} // namespace
