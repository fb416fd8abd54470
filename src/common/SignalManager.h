#pragma once

#include <atomic>
#include <cstdint>

// True for signal numbers 0 to 31.
bool isValidSignal(int32_t signal);

// Turns asynchronous signals into handleSignal calls on the thread that calls
// dispatch. The signal handler only sets flags, so it is safe in signal
// context. The newest manager is the current one; signals caught for an older
// one are flagged on the newest.
class SignalManager {
public:
    SignalManager();
    virtual ~SignalManager();
    SignalManager(const SignalManager&) = delete;
    SignalManager& operator=(const SignalManager&) = delete;

    virtual void handleSignal(int32_t signal) = 0;

    // Installs the handler once per signal; it stays for the life of the
    // process. Numbers outside 0-31 are ignored.
    void catchSignal(int32_t signal);
    // Runs handleSignal, in increasing signal order, for each signal that
    // arrived since the last dispatch.
    void dispatch();

private:
    friend void signalManagerHandler(int signal);

    static constexpr uint32_t kInstalled = 1u << 0;
    static constexpr uint32_t kArrived = 1u << 1;

    std::atomic<uint32_t> flags_[32];
    std::atomic<bool> pending_ {false};
};

void signalManagerHandler(int signal);
