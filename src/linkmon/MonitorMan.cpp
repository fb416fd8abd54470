/*
 * Keeps monitors in a map ordered by id, and a scheduler thread pauses up to a second between
 * passes, each of which starts every due, enabled, idle and unheld monitor on a pooled worker.
 * nextPending caches the earliest nextRun among schedulable monitors; updateNextPending rebuilds
 * it after each change, so a pass returns at once while nothing is due. A worker's finished run
 * comes back through updateMonitor, which applies the result and clears running, then
 * releaseThread moves the worker from the active map to the idle one. stop sets stopping, asks
 * every worker to end, wakes the scheduler and joins all threads with the manager lock released,
 * then empties both pools.
 */
#include "linkmon/MonitorMan.h"

#include <cctype>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/ThreadUtils.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace {

// Times here are microseconds, so one second is a million.
constexpr int64_t kSecond = 1'000'000;

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// Whole seconds, truncated toward zero, followed by "s".
std::string secondsText(int64_t micros)
{
    // Integer division: 2'500'000 gives "2s" and -1'500'000 gives "-1s".
    return std::to_string(micros / kSecond) + "s";
}

} // namespace

MonitorMan::MonitorMan()
{
    pthread_mutex_init(&pauseMutex, nullptr);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Timed waits on this condition are then measured on CLOCK_MONOTONIC, so wall-clock changes
    // neither stretch nor cut the pause.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&pauseCondition, &attributes);
    pthread_condattr_destroy(&attributes);
}

MonitorMan::~MonitorMan()
{
    // stop joins every thread first, so emptying the pools and then the monitors happens with no
    // worker still running.
    stop();
    activeThreads.clear();
    idleThreads.clear();
    monitors.clear();
    pthread_cond_destroy(&pauseCondition);
    pthread_mutex_destroy(&pauseMutex);
}

void MonitorMan::initialize(const KeyValueMap& config)
{
    if (auto found = config.find("max_monitor_threads"); found != config.end()) {
        const std::string& text = found->second;
        size_t at = 0;
        // Leading spaces and tabs are skipped and parsing ends at the first non-digit, so "  12"
        // and "8x" give 12 and 8, while "abc" and "5000000000" keep the default.
        while (at < text.size() && isblank(static_cast<unsigned char>(text[at])))
            ++at;
        // A value without digits would read as 0, and one beyond 32 bits
        // would wrap (4294967296 to 0): no monitor would ever run. Both keep
        // the default instead.
        uint64_t value = 0;
        bool number = at < text.size() && isdigit(static_cast<unsigned char>(text[at]));
        for (; number && at < text.size() && isdigit(static_cast<unsigned char>(text[at])); ++at) {
            value = value * 10 + static_cast<uint64_t>(text[at] - '0');
            // Checked after each digit, so value stays below UINT32_MAX * 10 + 10 and cannot
            // overflow 64 bits.
            number = value <= UINT32_MAX;
        }
        if (number)
            maxThreads = static_cast<uint32_t>(value);
        else
            QVR_LOG_WARNING(logger(), "max_monitor_threads is not a number - keeping the default")
                .addParam("value", text);
    }
    QVR_LOG_INFO(logger(), "limiting monitor feature thread count").addLong("max_threads", maxThreads);
    // Only "true" or "1" turns debugging on; no value turns it off.
    if (auto found = config.find("mm.debug");
        found != config.end() && (found->second == "true" || found->second == "1"))
        debug = true;
}

void MonitorMan::run()
{
    std::lock_guard<std::mutex> guard(mutex);
    // running is set by the thread itself, so joinable also covers a thread just launched; a
    // second run is a no-op until stop has joined.
    if (running || scheduler.joinable())
        return;
    // Cleared so a manager stopped earlier can be run again.
    stopping = false;
    try {
        scheduler = std::thread([this] { work(); });
    } catch (const std::system_error&) {
        QVR_LOG_ERROR(logger(), "Error starting MonitorMan thread");
        return;
    }
    QVR_LOG_TRACE(logger(), "MonitorMan running");
}

void MonitorMan::stop()
{
    std::vector<MonitorThread*> workers;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Nothing started and no workers left, which is also the state a finished stop leaves, so
        // a second stop returns here.
        if (!scheduler.joinable() && activeThreads.empty() && idleThreads.empty())
            return;
        // Set under the manager lock before any worker is asked to end, so neither the scheduler
        // nor schedulePass starts a run afterwards.
        stopping = true;
        for (auto* pool : {&activeThreads, &idleThreads})
            for (auto& [name, worker] : *pool) {
                worker->requestStop();
                // Raw pointers: releaseThread may move workers between the maps during the joins,
                // but only the clear below destroys them, so the pointers stay valid.
                workers.push_back(worker.get());
            }
    }
    pthread_mutex_lock(&pauseMutex);
    // Wakes a scheduler sleeping in its pause so it sees stopping without waiting out the second.
    pthread_cond_signal(&pauseCondition);
    pthread_mutex_unlock(&pauseMutex);
    // A worker in the middle of a run delivers its result first, which
    // takes the manager lock: join with no lock held.
    for (MonitorThread* worker : workers)
        worker->stop();
    if (scheduler.joinable())
        scheduler.join();
    // Their threads have ended: kept, they would take the runs of a later
    // run() and never start them.
    std::lock_guard<std::mutex> guard(mutex);
    activeThreads.clear();
    idleThreads.clear();
}

void MonitorMan::suspend()
{
    std::lock_guard<std::mutex> guard(mutex);
    // Runs already handed to workers finish; only new starts of non-internal monitors are held,
    // and held monitors drop out of nextPending.
    suspended = true;
    updateNextPending();
}

void MonitorMan::resume()
{
    std::lock_guard<std::mutex> guard(mutex);
    suspended = false;
    updateNextPending();
}

void MonitorMan::configureMonitor(const std::string& id, const JsonHash& config)
{
    QVR_LOG_DEBUG(logger(), "updating monitor config").addParam("monitorID", id).addParam("config", config.toJson());
    std::lock_guard<std::mutex> guard(mutex);
    // An existing monitor is updated in place and erased if the new config makes it invalid; a
    // result from a run already under way is then dropped by updateMonitor with a warning.
    if (auto found = monitors.find(id); found != monitors.end()) {
        found->second->updateConfig(config);
        if (!found->second->valid) {
            QVR_LOG_ERROR(logger(), "invalid monitor configuration").addParam("cfg", config.toJson());
            monitors.erase(found);
        }
    } else {
        // A new monitor's type comes from the config's "ident" member; null from createMonitor
        // means the type is unknown.
        const std::string type = config.getString("ident");
        std::unique_ptr<Monitor> monitor(createMonitor(type, id, config));
        if (!monitor)
            QVR_LOG_WARNING(logger(), "unsupported monitor type").addParam("ident", type);
        else if (!monitor->valid)
            QVR_LOG_ERROR(logger(), "invalid monitor configuration").addParam("cfg", config.toJson());
        else
            monitors[id] = std::move(monitor);
    }
    updateNextPending();
}

void MonitorMan::monitorIds(const std::set<std::string>& ids)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (auto it = monitors.begin(); it != monitors.end();) {
        // Internal monitors stay whatever the set holds.
        if (!it->second->internal && ids.count(it->first) == 0) {
            QVR_LOG_TRACE(logger(), "removing monitor").addParam("mon", it->first);
            it = monitors.erase(it);
        } else {
            ++it;
        }
    }
}

void MonitorMan::removeMonitorsByPrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> guard(mutex);
    // Every key starting with the prefix sorts at or after it and all of them are contiguous, so
    // the loop ends at the first key that does not match: prefix "tun" erases "tun1" and "tunA"
    // and stops at "tv". An empty prefix erases every monitor.
    for (auto it = monitors.lower_bound(prefix);
         it != monitors.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = monitors.erase(it);
}

void MonitorMan::enableMonitor(const std::string& id, bool enable)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto found = monitors.find(id);
    // Unknown ids and repeated enables or disables do nothing.
    if (found == monitors.end() || found->second->enabled == enable)
        return;
    Monitor& monitor = *found->second;
    QVR_LOG_DEBUG(logger(), "MonitorMan::enableMonitor").addParam("monitorID", id).addBool("enable", enable);
    monitor.enabled = enable;
    // A monitor enabled while idle is marked to run now; updateNextPending below then rebuilds
    // nextPending from each monitor's nextRun.
    if (enable && !monitor.running) {
        monitor.runNowPending = true;
        nextPending = Clock::monotonicMicros();
        nextPendingValid = true;
    }
    updateNextPending();
}

void MonitorMan::runNow(const std::string& id)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto found = monitors.find(id);
    if (found == monitors.end())
        return;
    QVR_LOG_DEBUG(logger(), "MonitorMan::runNow").addParam("monitorID", id);
    // Disabled or already running monitors ignore the request; nextPending set to now makes the
    // next pass scan the monitors.
    if (found->second->enabled && !found->second->running) {
        found->second->runNowPending = true;
        nextPending = Clock::monotonicMicros();
        nextPendingValid = true;
    }
}

void MonitorMan::updateMonitor(const std::string& id, RunConfiguration& run)
{
    std::lock_guard<std::mutex> guard(mutex);
    auto found = monitors.find(id);
    if (found == monitors.end()) {
        QVR_LOG_WARNING(logger(), "monitor not found - dropping result").addParam("id", id);
        return;
    }
    Monitor& monitor = *found->second;
    // The next period is counted from when the result arrived, not from when the run began.
    run.update(monitor);
    if (run.shouldReport())
        run.report(monitor);
    monitor.lastRun = Clock::monotonicMicros();
    // Cleared before the recount so the monitor is schedulable again.
    monitor.running = false;
    updateNextPending();
}

void MonitorMan::releaseThread(MonitorThread* worker)
{
    std::lock_guard<std::mutex> guard(mutex);
    releaseThreadLocked(worker);
}

void MonitorMan::releaseThreadLocked(MonitorThread* worker)
{
    auto found = activeThreads.find(worker->name);
    // A worker no longer in the active map, as after stop has emptied the pools, is ignored.
    if (found == activeThreads.end())
        return;
    idleThreads[worker->name] = std::move(found->second);
    activeThreads.erase(found);
}

void MonitorMan::work()
{
    setThreadName("monman");
    {
        std::lock_guard<std::mutex> guard(mutex);
        running = true;
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (stopping)
                break;
        }
        pthread_mutex_lock(&pauseMutex);
        // Up to one second, ended early by stop's signal.
        Clock::waitCondition(&pauseCondition, &pauseMutex, kSecond);
        pthread_mutex_unlock(&pauseMutex);

        std::lock_guard<std::mutex> guard(mutex);
        // Checked again because stop may have come during the pause.
        if (stopping)
            break;
        startDueMonitors();
    }
    QVR_LOG_TRACE(logger(), "MonitorMan exiting");
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
}

void MonitorMan::schedulePass()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (!stopping)
        startDueMonitors();
}

void MonitorMan::startDueMonitors()
{
    const int64_t now = Clock::monotonicMicros();
    // Nothing due or nothing schedulable: the scan is skipped.
    if (!nextPendingValid || nextPending > now)
        return;
    for (auto& [id, monitor] : monitors) {
        // Monitors are visited in id order, so when the pool is full the lower ids get the
        // workers.
        if (isHeld(*monitor) || !monitor->enabled || monitor->running || monitor->nextRun() > now)
            continue;
        MonitorThread* worker = nextAvailableThread();
        // The monitor stays not running and is tried again in a later pass.
        if (worker == nullptr) {
            QVR_LOG_WARNING(logger(), "max number of threads exhausted for running monitors - will skip monitor")
                .addParam("id", id);
            continue;
        }
        monitor->runNowPending = false;
        // Set under the manager lock before the hand-over; the worker's updateMonitor needs this
        // lock, so it cannot clear running before it is set.
        monitor->running = true;
        QVR_LOG_TRACE(logger(), "MonitorMan running monitor").addParam("id", id);
        if (!worker->runMonitor(*monitor)) {
            // Nothing to run: the monitor waits for its next period and
            // the worker goes back to the pool.
            monitor->running = false;
            // lastRun is now, so the monitor is next due one period later.
            monitor->lastRun = now;
            releaseThreadLocked(worker);
        }
    }
    updateNextPending();
}

MonitorThread* MonitorMan::nextAvailableThread()
{
    // Idle workers are reused first, the lowest name first.
    if (!idleThreads.empty()) {
        auto first = idleThreads.begin();
        MonitorThread* worker = first->second.get();
        activeThreads[first->first] = std::move(first->second);
        idleThreads.erase(first);
        return worker;
    }
    // With no idle worker every existing worker is active, so this caps the whole pool.
    if (activeThreads.size() >= maxThreads)
        return nullptr;
    // Workers are only destroyed by stop's clear, so the existing names are monitor-1 to
    // monitor-n: with 2 active the new one is "monitor-3", and a name never repeats.
    const std::string name = "monitor-" + std::to_string(activeThreads.size() + 1);
    QVR_LOG_TRACE(logger(), "MonitorMan new thread").addParam("name", name);
    auto worker = std::make_unique<MonitorThread>(name, *this);
    // A worker whose thread cannot start is destroyed and the monitor waits for a later pass.
    if (!worker->run())
        return nullptr;
    MonitorThread* made = worker.get();
    activeThreads[name] = std::move(worker);
    return made;
}

void MonitorMan::updateNextPending()
{
    // Rebuilt from scratch; it stays invalid when no monitor can be scheduled, and passes then
    // return at once until a change.
    nextPendingValid = false;
    for (auto& [id, monitor] : monitors) {
        if (isHeld(*monitor) || !monitor->enabled || monitor->running)
            continue;
        const int64_t next = monitor->nextRun();
        if (!nextPendingValid || next < nextPending) {
            nextPending = next;
            nextPendingValid = true;
        }
    }
    if (debug)
        dump(Clock::monotonicMicros());
}

void MonitorMan::dump(int64_t now)
{
    std::string text;
    text += std::string("running=") + boolText(running) + "\n";
    text += std::string("suspended=") + boolText(suspended) + "\n";
    // Relative to now: a negative value means a run is overdue.
    text += "next_pending=" + (nextPendingValid ? secondsText(nextPending - now) : std::string("invalid")) + "\n";
    text += "num_monitors=" + std::to_string(monitors.size()) + "\n";
    text += "threads_active=" + std::to_string(activeThreads.size()) + "\n";
    text += "threads_idle=" + std::to_string(idleThreads.size()) + "\n";
    text += "max_threads=" + std::to_string(maxThreads) + "\n";
    for (auto& [id, monitor] : monitors) {
        text += "\n";
        text += id + ".valid=" + boolText(monitor->valid) + "\n";
        text += id + ".enabled=" + boolText(monitor->enabled) + "\n";
        text += id + ".running=" + boolText(monitor->running) + "\n";
        text += id + ".internal=" + boolText(monitor->internal) + "\n";
        text += id + ".freq=" + std::to_string(monitor->freq) + "s\n";
        text += id + ".last_run=" + secondsText(now - monitor->lastRun) + "\n";
        text += id + ".next_run=" + secondsText(monitor->nextRun() - now) + "\n";
    }
    // A debugging aid rewritten on every rescheduling: not worth an fsync.
    FileUtils::writeFileAtomic(DeviceUtils::getStatePath("mm"), text, 0640, false);
}
