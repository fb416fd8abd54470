#pragma once

// The monitor manager: keeps the monitors by id, decides once a second on
// the scheduler thread "monman" which are due, and runs each on a worker
// ("monitor-1", "monitor-2", ...) of a pool made on demand and kept.
//
// Locks: the manager lock guards the manager and every Monitor; a worker's
// own mutex guards its hand-over. Order: manager lock, then a worker's
// mutex. A run is built, updated and reported under the manager lock, and
// its exec runs with no lock held, so a lock a run takes in update or report
// (the link manager's) comes after the manager lock: whoever holds such a
// lock releases it before calling in here.

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/KeyValueFile.h"
#include "linkmon/Monitor.h"

class JsonHash;
class MonitorMan;

class MonitorThread {
public:
    MonitorThread(const std::string& name, MonitorMan& manager);
    virtual ~MonitorThread();
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;

    // Starts the thread; false (logged) when it cannot.
    bool run();
    // Hands a run of the monitor over; false when none could be made, and
    // the worker then has nothing to do.
    bool runMonitor(Monitor& monitor);
    // Asks the thread to end after its current run.
    void requestStop();
    // requestStop, then joins.
    void stop();

    const std::string name;

private:
    void loop();

    MonitorMan& manager;
    std::unique_ptr<RunConfiguration> currentRun;
    bool started = false;
    bool stopRequested = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
};

class MonitorMan {
public:
    MonitorMan();
    ~MonitorMan();
    MonitorMan(const MonitorMan&) = delete;
    MonitorMan& operator=(const MonitorMan&) = delete;

    // "max_monitor_threads" and "mm.debug"; before run.
    void initialize(const KeyValueMap& config);
    void run();
    void stop();
    void suspend();
    void resume();
    void configureMonitor(const std::string& id, const JsonHash& config);
    // Removes every non-internal monitor whose id is not in the set.
    void monitorIds(const std::set<std::string>& ids);
    // Removes every monitor whose id starts with the prefix, internal or not.
    void removeMonitorsByPrefix(const std::string& prefix);
    void enableMonitor(const std::string& id, bool enable);
    void runNow(const std::string& id);
    static void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                                    MonitorFactory* monitors)
    {
        ::registerMonitorType(type, runConfigurations, monitors);
    }
    // One pass as the scheduler makes it once a second: every due monitor
    // is handed to a worker. Lets a pass be measured without the scheduler.
    void schedulePass();
    // A worker's finished run.
    void updateMonitor(const std::string& id, RunConfiguration& run);
    // A worker's way back to the idle pool.
    void releaseThread(MonitorThread* worker);

private:
    void work();
    // The manager lock is held by the callers of these.
    void startDueMonitors();
    MonitorThread* nextAvailableThread();
    void releaseThreadLocked(MonitorThread* worker);
    void updateNextPending();
    bool isHeld(const Monitor& monitor) const { return suspended && !monitor.internal; }
    void dump(int64_t now);

    int64_t nextPending = 0;
    bool nextPendingValid = false;
    bool running = false;
    bool stopping = false;
    bool suspended = false;
    std::mutex mutex;
    std::thread scheduler;
    uint32_t maxThreads = 16;
    std::map<std::string, std::unique_ptr<Monitor>> monitors;
    std::map<std::string, std::unique_ptr<MonitorThread>> activeThreads;
    std::map<std::string, std::unique_ptr<MonitorThread>> idleThreads;
    bool debug = false;

    // The scheduler's one-second pause, cut short by stop.
    pthread_mutex_t pauseMutex;
    pthread_cond_t pauseCondition;
};
