/*
 * Tests AnManager against the fake LED files of AnnunciatorWorld. Each test builds a world first
 * and a manager second, sets states, flashes or refreshes, then reads the brightness files. Status
 * codes are read one character per serviceTick and compared over two whole cycles, so a code that
 * restarts wrongly or begins mid-cycle fails. The condition LEDs are read right after each state
 * change. mark() writes "x" to see whether a later update writes an LED again.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "platform/AnManager.h"
#include "platform/LedAnnunciator.h"
#include "support/LogCapture.h"
#include "AnnunciatorWorld.h"

namespace {

using testsupport::AnnunciatorWorld;

// The status LED after each of n ticks: "1" lit, "0" dark, "x" not written
// since the test marked it.
std::string ticks(AnManager& manager, int n)
{
    std::string levels;
    for (int i = 0; i < n; ++i) {
        manager.serviceTick();
        levels += AnnunciatorWorld::led(LedAnnunciator::StatusLed);
    }
    return levels;
}

// A blink is lit two ticks and dark one; a pause is dark ticks.
const std::string kBlink = "110";
// A short pause, e.g. between the two digit groups of a code.
const std::string kPause6 = "000000";
// A longer closing pause, used by codes with a single group.
const std::string kPause9 = "000000000";

std::string times(int n, const std::string& text)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += text;
    return out;
}

// The expected code is four blinks, a pause, three blinks and a pause: 12+6+9+6 = 33 ticks, so 66
// ticks cover two cycles. This is the same code unspecifiedError blinks below.
TEST(LedAnnunciatorSandboxTest, FirstTickLightsTheStatusLedWithTheCodeOfStateSix)
{
    AnnunciatorWorld world;
    AnManager manager;
    EXPECT_EQ("", AnnunciatorWorld::led(LedAnnunciator::StatusLed)) << "opened for writing, truncated";
    const std::string code = times(4, kBlink) + kPause6 + times(3, kBlink) + kPause6;
    EXPECT_EQ(code + code, ticks(manager, 66));
}

TEST(LedAnnunciatorSandboxTest, EachStateBlinksItsCode)
{
    const struct {
        const char* name;
        std::function<void(AnManager&)> set;
        std::string cycle;
    } cases[] = {
        {"blink", [](AnManager& m) { m.setBlink(true, 600); }, times(2, kBlink) + kPause6},
        {"noPKI", [](AnManager& m) { m.setStatus("noPKI", true); }, times(3, kBlink) + kPause6 + kBlink + kPause6},
        {"noUnderlayNetwork", [](AnManager& m) { m.setStatus("noUnderlayNetwork", true); },
         times(4, kBlink) + kPause6 + kBlink + kPause6},
        {"noMapServer", [](AnManager& m) { m.setStatus("noMapServer", true); },
         times(4, kBlink) + kPause6 + times(2, kBlink) + kPause6},
        {"unspecifiedError", [](AnManager& m) { m.setUnspecifiedError("probe", true); },
         times(4, kBlink) + kPause6 + times(3, kBlink) + kPause6},
        {"noUnderlayConfig", [](AnManager& m) { m.setStatus("noUnderlayConfig", true); }, times(4, kBlink) + kPause9},
        {"factoryReset", [](AnManager& m) { m.setStatus("factoryReset", true); },
         times(2, kBlink) + kPause6 + kBlink + kPause6},
        {"downloadFirmwareUpdate", [](AnManager& m) { m.setStatus("downloadFirmwareUpdate", true); },
         times(3, kBlink) + kPause6 + times(2, kBlink) + kPause6},
        {"updatingFirmware", [](AnManager& m) { m.setStatus("updatingFirmware", true); }, times(3, kBlink) + kPause9},
        {"rebooting", [](AnManager& m) { m.setStatus("rebooting", true); }, "1"},
        {"operational", [](AnManager& m) { m.refresh(); }, "1"},
    };
    for (const auto& c : cases) {
        AnnunciatorWorld world;
        AnManager manager;
        c.set(manager);
        EXPECT_EQ(c.name, AnManager::statusName(manager.getStatus()));
        // Two cycles are ticked, e.g. noUnderlayConfig is 4×3+9 = 21 ticks per cycle and is
        // checked over 42. The steady codes rebooting and operational are checked over 2 ticks,
        // giving "11".
        EXPECT_EQ(c.cycle + c.cycle, ticks(manager, static_cast<int>(2 * c.cycle.size()))) << c.name;
    }
}

TEST(LedAnnunciatorSandboxTest, ANewCodeStartingLitRewritesTheStatusLedOnlyAtItsFirstDarkStep)
{
    AnnunciatorWorld world;
    AnManager manager;
    manager.refresh();
    EXPECT_EQ("1", ticks(manager, 1));
    AnnunciatorWorld::mark(LedAnnunciator::StatusLed);
    manager.setStatus("factoryReset", true);
    // factoryReset starts with "110" while the LED is already lit, so the first two ticks leave
    // the mark, and only the dark third tick writes "0".
    EXPECT_EQ("xx0", ticks(manager, 3));
}

TEST(LedAnnunciatorSandboxTest, ConditionLedsFollowTheirFlags)
{
    AnnunciatorWorld world;
    AnManager manager;
    const auto conditionLeds = [] {
        std::string levels;
        for (int led :
             {LedAnnunciator::FaultLed, LedAnnunciator::FaultRelayLed, LedAnnunciator::MapLed, LedAnnunciator::DiagLed})
            levels += AnnunciatorWorld::led(led);
        return levels;
    };
    manager.refresh();
    // Operational lights only the map LED.
    EXPECT_EQ("0010", conditionLeds()) << "fault, fault-relay, map, diag";
    manager.setStatus("noPKI", true);
    EXPECT_EQ("1110", conditionLeds());
    manager.setStatus("noMapServer", true);
    EXPECT_EQ(AnManager::NoPki, manager.getStatus());
    // The status stays NoPki, and the map LED shows dark while noMapServer is also set.
    EXPECT_EQ("1100", conditionLeds()) << "the map LED goes dark while another state is shown";
    manager.setStatus("noMapServer", false);
    manager.setStatus("noPKI", false);
    EXPECT_EQ("0010", conditionLeds());

    // The four are written on every update, changed or not.
    for (int led :
         {LedAnnunciator::FaultLed, LedAnnunciator::FaultRelayLed, LedAnnunciator::MapLed, LedAnnunciator::DiagLed})
        AnnunciatorWorld::mark(led);
    // After all four are marked, a refresh with unchanged flags must still rewrite each of them.
    manager.refresh();
    EXPECT_EQ("0010", conditionLeds());
}

TEST(LedAnnunciatorSandboxTest, FlashShowsItsCyclesThenTheFormerCodeReturns)
{
    // One flash cycle is six ticks: a blink followed by three dark ticks.
    const std::string flashCycle = kBlink + "000";
    const struct {
        int16_t count;
        int cycles;
    } cases[] = {{3, 3}, {1, 1}, {0, 1}, {-5, 1}};
    for (const auto& c : cases) {
        AnnunciatorWorld world;
        AnManager manager;
        manager.refresh();
        EXPECT_EQ("1", ticks(manager, 1));
        manager.flash(0, c.count);
        EXPECT_EQ(AnManager::FastBlinkGreen, manager.getStatus()) << c.count;
        EXPECT_EQ("1", AnnunciatorWorld::led(LedAnnunciator::DiagLed));
        EXPECT_EQ(times(c.cycles, flashCycle), ticks(manager, 6 * c.cycles)) << c.count;
        EXPECT_EQ(AnManager::Operational, manager.getStatus()) << c.count;
        EXPECT_FALSE(manager.isActive(AnManager::FastBlinkGreen));
        EXPECT_EQ("0", AnnunciatorWorld::led(LedAnnunciator::DiagLed));
        // After the flash the diag LED is dark again and the status LED returns to steady lit.
        EXPECT_EQ("111", ticks(manager, 3)) << c.count;
    }

    AnnunciatorWorld world;
    AnManager manager;
    manager.flash(0, LedAnnunciator::kEndlessFlash);
    // An endless flash is still showing after ten cycles.
    EXPECT_EQ(times(10, flashCycle), ticks(manager, 60));
    EXPECT_EQ(AnManager::FastBlinkGreen, manager.getStatus());
}

TEST(LedAnnunciatorSandboxTest, AHigherStateKeepsTheFlashCount)
{
    AnnunciatorWorld world;
    AnManager manager;
    manager.setStatus("rebooting", true);
    manager.flash(0, 1);
    EXPECT_EQ(AnManager::Rebooting, manager.getStatus());
    // Rebooting outranks the flash and holds the LED lit for 30 ticks without using up the flash
    // count.
    EXPECT_EQ(std::string(30, '1'), ticks(manager, 30));
    EXPECT_TRUE(manager.isActive(AnManager::FastBlinkGreen));

    manager.setStatus("rebooting", false);
    EXPECT_EQ(AnManager::FastBlinkGreen, manager.getStatus());
    // Once rebooting clears, the pending flash plays its one cycle and then gives way to
    // Operational.
    EXPECT_EQ(kBlink + "000", ticks(manager, 6));
    EXPECT_EQ(AnManager::Operational, manager.getStatus());
}

TEST(LedAnnunciatorSandboxTest, MissingLedsAreSkipped)
{
    // Only the status, map and diag LEDs exist, so the fault and fault-relay files are missing.
    AnnunciatorWorld world("470e-202", "nodrik",
                           {LedAnnunciator::StatusLed, LedAnnunciator::MapLed, LedAnnunciator::DiagLed});
    testsupport::LogCapture cap;
    {
        // The manager ends inside this scope, so the checks below also cover anything it writes or
        // logs on the way out.
        AnManager manager;
        manager.setStatus("noPKI", true);
        EXPECT_EQ("110", ticks(manager, 3));
        EXPECT_EQ("1", AnnunciatorWorld::led(LedAnnunciator::MapLed));
        EXPECT_EQ("0", AnnunciatorWorld::led(LedAnnunciator::DiagLed));
    }
    // The missing LEDs must be skipped, not created, and the skipping must log nothing.
    EXPECT_FALSE(FileUtils::fileExists(LedAnnunciator::ledPath(LedAnnunciator::FaultLed)));
    EXPECT_FALSE(FileUtils::fileExists(LedAnnunciator::ledPath(LedAnnunciator::FaultRelayLed)));
    EXPECT_EQ(std::vector<std::string> {}, cap.lines());
}

} // namespace
