#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The client of the local watchdog service. Each long-running thread keeps
// its own instance (`hbc`), registers once with its promised rate and beats
// on every pass of its loop; beats go out at most once per 0.75 × rate
// seconds. Every datagram is a text ended by a NUL byte:
//   unregister\n<service>/*\n          forget every thread of the service
//   register\n{"service":"<service>","thread":"<thread>","rate":"<rate>"}
//   <service>/<thread> <rate>          one heartbeat
//   unregister\n<service>/<thread>\n   forget one thread
// Heartbeats are off until init names a service. Beats are timed in whole
// seconds of the one clock's wall time (common/Clock.h).
class HbClient {
public:
    // The calling thread's instance; none until the thread makes one.
    static inline constinit thread_local HbClient* hbc = nullptr;

    // Sets the service and destination, then unregisters every thread an
    // earlier run of the service left registered.
    static void init(const std::string& service, const std::string& address, int port);
    static bool isEnabled();
    // The unregister-all message for the name; false, sending nothing, while
    // heartbeats are off.
    static bool unregisterAll(const std::string& service);
    // Unregisters the service and turns heartbeats off for good.
    static void unregisterService();

    HbClient();
    // Does not register.
    HbClient(const std::string& threadName, int rate);
    virtual ~HbClient();

    void setup(const std::string& threadName, int rate);
    void registerClient();
    // Callers check isEnabled first.
    void unregisterClient();
    // True when a beat was due (sent or, while heartbeats are off, skipped);
    // false when the last one is still recent enough.
    bool beat();

private:
    std::string threadName_;
    std::string beatText_;
    int32_t rate_ = -1;
    time_t lastBeat_ = 0;
};
