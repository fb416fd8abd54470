/*
 * Routes signals to the newest SignalManager. The handler sets the arrived bit and the pending
 * flag on it, and dispatch() clears them and calls handleSignal().
 */
#include "common/SignalManager.h"

#include <csignal>

namespace {

std::atomic<SignalManager*> currentManager {nullptr};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<SignalManager*>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

} // namespace

bool isValidSignal(int32_t signal)
{
    // The range matches the 32 entries of flags_.
    return signal >= 0 && signal <= 31;
}

SignalManager::SignalManager()
{
    for (auto& flag : flags_)
        flag.store(0);
    currentManager.store(this);
}

SignalManager::~SignalManager()
{
    // A later manager has replaced this one: leave it in place.
    SignalManager* self = this;
    currentManager.compare_exchange_strong(self, nullptr);
}

void SignalManager::catchSignal(int32_t signal)
{
    if (!isValidSignal(signal))
        return;
    // fetch_or returns the old bits, so only the first call for a signal installs the handler.
    if (flags_[signal].fetch_or(kInstalled) & kInstalled)
        return;
    (void)::signal(signal, signalManagerHandler);
}

void signalManagerHandler(int signal)
{
    if (!isValidSignal(signal))
        return;
    SignalManager* manager = currentManager.load();
    if (manager == nullptr)
        return;
    manager->flags_[signal].fetch_or(SignalManager::kArrived);
    manager->pending_.store(true);
}

void SignalManager::dispatch()
{
    // pending_ is cleared before the scan, so a signal arriving during the scan sets it again and
    // is handled by this dispatch or the next one.
    if (!pending_.exchange(false))
        return;
    for (int32_t signal = 0; signal < 32; ++signal) {
        if (flags_[signal].fetch_and(~kArrived) & kArrived)
            handleSignal(signal);
    }
}
