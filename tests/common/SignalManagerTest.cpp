/*
 * Tests SignalManager, whose catchSignal installs the shared signalManagerHandler for a signal
 * number and whose dispatch later calls handleSignal, on the calling thread, for each signal that
 * arrived. RecordingManager keeps the handled numbers so their order and count can be checked. The
 * installed disposition is also read back with sigaction.
 */
#include "common/SignalManager.h"

#include <csignal>
#include <gtest/gtest.h>
#include <vector>

namespace {

class RecordingManager : public SignalManager {
public:
    void handleSignal(int32_t signal) override { handled.push_back(signal); }
    std::vector<int32_t> handled;
};

TEST(SignalManagerTest, DispatchRunsArrivedSignalsInNumberOrderOnTheCaller)
{
    RecordingManager manager;
    manager.catchSignal(SIGUSR1);
    manager.catchSignal(SIGUSR2);

    raise(SIGUSR2);
    raise(SIGUSR1);
    // raise only marks the signal as arrived; nothing is handled before dispatch.
    EXPECT_TRUE(manager.handled.empty());

    manager.dispatch();
    // Raised as USR2 then USR1, yet dispatched in signal-number order.
    EXPECT_EQ((std::vector<int32_t> {SIGUSR1, SIGUSR2}), manager.handled);

    manager.dispatch();
    // A second dispatch with nothing new adds nothing, so the arrived marks were cleared by the
    // first.
    EXPECT_EQ(2u, manager.handled.size());

    raise(SIGUSR2);
    manager.dispatch();
    EXPECT_EQ((std::vector<int32_t> {SIGUSR1, SIGUSR2, SIGUSR2}), manager.handled);
}

TEST(SignalManagerTest, IgnoresNumbersOutsideTheRange)
{
    RecordingManager manager;
    // 40 and -1 are rejected, so 40 keeps SIG_DFL; isValidSignal accepting 0 and refusing 32 shows
    // the range is 0 to 31.
    manager.catchSignal(40);
    manager.catchSignal(-1);
    struct sigaction current = {};
    sigaction(40, nullptr, &current);
    EXPECT_EQ(SIG_DFL, current.sa_handler);
    EXPECT_FALSE(isValidSignal(32));
    EXPECT_TRUE(isValidSignal(0));
}

TEST(SignalManagerTest, CatchesASignalOnlyOnce)
{
    RecordingManager manager;
    manager.catchSignal(SIGWINCH);
    struct sigaction current = {};
    sigaction(SIGWINCH, nullptr, &current);
    EXPECT_EQ(&signalManagerHandler, current.sa_handler);

    // A second catch must not install the handler again over what is there now.
    signal(SIGWINCH, SIG_IGN);
    manager.catchSignal(SIGWINCH);
    sigaction(SIGWINCH, nullptr, &current);
    EXPECT_EQ(SIG_IGN, current.sa_handler);
}

TEST(SignalManagerTest, TheNewestManagerReceivesSignals)
{
    RecordingManager older;
    older.catchSignal(SIGUSR1);
    {
        RecordingManager newer;
        // newer never called catchSignal, yet it receives the signal and older does not, because
        // the installed handler reports to the newest manager.
        raise(SIGUSR1);
        newer.dispatch();
        older.dispatch();
        EXPECT_EQ(std::vector<int32_t> {SIGUSR1}, newer.handled);
        EXPECT_TRUE(older.handled.empty());
    }
    // With the newer one gone, no manager is current.
    raise(SIGUSR1);
    // older does not become current again when newer is destroyed, so its dispatch finds nothing.
    older.dispatch();
    EXPECT_TRUE(older.handled.empty());
}

} // namespace
