#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <string>
#include <vector>

#include "common/Condition.h"

// One thread watched by the monitor. The thread bumps `beats` on every pass
// of its loop; the "watchdog" thread compares it with `lastSeen`.
struct threadmon_entry {
    std::atomic<uint32_t> beats {0};
    uint32_t lastSeen = 0;
    std::atomic<int32_t> enabled {1};
    std::string name;
};

// Watches the datapath threads and restarts the daemon (through the host
// services) when one of them has made no progress for 120 s while the HIP
// engine runs. Time and sleeps come from the one clock (common/Clock.h), so
// tests move through minutes at once.
class threadmon {
public:
    enum State : int32_t { CREATED = 1, RUNNING = 2, STOPPING = 3, STOPPED = 4 };

    static constexpr int64_t kStuckMicros = 120000000;
    static constexpr int64_t kPassMicros = 500000;
    static constexpr int kPassesPerCheck = 20;
    static constexpr int64_t kShutdownMicros = 10000000;

    threadmon();
    ~threadmon();
    threadmon(const threadmon&) = delete;
    threadmon& operator=(const threadmon&) = delete;

    // The new entry stays owned by the monitor; a null or empty name becomes "<anon>".
    threadmon_entry* addthread(const char* name);
    // Starts the detached "watchdog" thread, once, from the created state.
    void start();
    // False when a thread is stuck and the daemon must restart.
    bool verifythreads();
    // Body of the "watchdog" thread.
    void run();
    // Stops the thread and waits until it has stopped, at most 10 s.
    void shutdown();

    State state();
    // True when no thread of this monitor can still be running.
    bool isFinished();

private:
    static void* threadMain(void* self);

    // Guards the entries and the state; notified when the state changes, so
    // the watchdog's pause and the shutdown's wait end on it.
    Condition mutex_;
    std::vector<std::unique_ptr<threadmon_entry>> entries_;
    int64_t lastCleanCheck_;
    State state_ = CREATED;
    pthread_t thread_ = 0;
};

// Entry points for the procedural datapath. All but threadmon_create do
// nothing when given null.
extern "C" {
threadmon* threadmon_create();
threadmon_entry* threadmon_addthread(threadmon* monitor, const char* name);
void threadmon_start(threadmon* monitor);
void threadmon_beat(threadmon_entry* entry);
void threadmon_disable(threadmon_entry* entry);
void threadmon_shutdown(threadmon* monitor);
// Frees the monitor and its entries. A monitor whose thread may still run
// (an abandoned shutdown) is left allocated, since that thread still uses it.
void threadmon_destroy(threadmon* monitor);
}
