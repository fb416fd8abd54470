/*
 * Watches registered threads from a detached "watchdog" thread and asks the host services to
 * restart the daemon when one stops beating for too long. Threads get an entry from addthread and
 * bump its count through threadmon_beat, and run checks every entry with verifythreads on every
 * twentieth half-second pass. mutex_ guards the entries, state_ and lastCleanCheck_. Its
 * notifications let shutdown wake run and then wait for run to set STOPPED, which takes the place
 * of a join.
 */
#include "common/ThreadMonitor.h"

#include "common/BasicLog.h"
#include "common/HostServices.h"
#include "common/ThreadUtils.h"
#include "common/TimeUtils.h"

QVR_FILE_LOGGER("nkcommon")

threadmon::threadmon() : lastCleanCheck_(currentTimeMicros()) {}

threadmon::~threadmon() = default;

threadmon_entry* threadmon::addthread(const char* name)
{
    const char* shown = (name != nullptr && name[0] != '\0') ? name : "<anon>";
    QVR_LOG_INFO(logger(), "adding to threadmon").addParam("name", shown);
    // The entry sits behind a unique_ptr, so the returned pointer stays valid when entries_ grows
    // and reallocates.
    auto entry = std::make_unique<threadmon_entry>();
    entry->name = shown;
    threadmon_entry* result = entry.get();
    ScopedLock guard(&mutex_);
    entries_.push_back(std::move(entry));
    return result;
}

void threadmon::start()
{
    ScopedLock guard(&mutex_);
    if (state_ != CREATED)
        return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The state is set before the lock is released, so the new thread sees RUNNING.
    state_ = pthread_create(&thread_, &attr, threadMain, this) == 0 ? RUNNING : STOPPED;
    pthread_attr_destroy(&attr);
}

void* threadmon::threadMain(void* self)
{
    setThreadName("watchdog");
    static_cast<threadmon*>(self)->run();
    return nullptr;
}

bool threadmon::verifythreads()
{
    // While HIP is not running every check passes, and lastCleanCheck_ keeps its old value.
    if (!hostServices().hipRunning())
        return true;

    ScopedLock guard(&mutex_);
    int64_t now = currentTimeMicros();
    for (auto& entry : entries_) {
        if (entry->enabled.load(std::memory_order_relaxed) == 0)
            continue;
        uint32_t current = entry->beats.load(std::memory_order_relaxed);
        uint32_t previous = entry->lastSeen;
        entry->lastSeen = current;
        // A changed count means progress. A stuck entry ends the scan through one of the returns
        // below, so entries after it keep their older lastSeen until a later check.
        if (current != previous)
            continue;
        // lastCleanCheck_ is the time of the last check that found every enabled entry moving.
        // With checks 10 s apart, a thread that stops right after a clean check draws warnings at
        // 10 to 110 s and the restart report at 120 s, and the 120 s then count again from that
        // report.
        if (now - lastCleanCheck_ >= kStuckMicros) {
            QVR_LOG_INFO(logger(), "threadmon reporting (for restart) stuck thread: ").addParam("name", entry->name);
            lastCleanCheck_ = now;
            return false;
        }
        QVR_LOG_INFO(logger(), "threadmon reporting (warning only) stuck thread: ").addParam("name", entry->name);
        return true;
    }
    lastCleanCheck_ = now;
    return true;
}

void threadmon::run()
{
    QVR_LOG_INFO(logger(), "entering threadmon::run");
    int pass = 0;
    for (;;) {
        if (state() != RUNNING)
            break;
        // pass starts at 0, so the first check runs as soon as the thread starts.
        if (pass == 0 && !verifythreads()) {
            QVR_LOG_ERROR(logger(), "apparent stuck thread, restarting the process");
            hostServices().restartDaemon();
        }
        if (++pass >= kPassesPerCheck)
            pass = 0;
        mutex_.waitUntil([this] { return state_ != RUNNING; }, kPassMicros);
    }
    QVR_LOG_INFO(logger(), "exiting from threadmon::run");
    // The last touch of the monitor: once STOPPED is seen, the owner may free it.
    ScopedLock guard(&mutex_);
    state_ = STOPPED;
    mutex_.notifyAll();
}

void threadmon::shutdown()
{
    {
        ScopedLock guard(&mutex_);
        if (state_ == RUNNING) {
            state_ = STOPPING;
            mutex_.notifyAll();
        } else if (state_ != STOPPING) {
            // STOPPING means an earlier shutdown gave up while the thread ran:
            // it must not be marked stopped before the thread says so.
            state_ = STOPPED;
            return;
        }
    }
    // The thread is detached, so shutdown waits for run to set STOPPED instead of joining it; the
    // notify in run ends the wait early.
    if (mutex_.waitUntil([this] { return state_ == STOPPED; }, kShutdownMicros))
        return;
    QVR_LOG_WARNING(logger(), "abandoning threadmon shutdown after timeout");
}

threadmon::State threadmon::state()
{
    ScopedLock guard(&mutex_);
    return state_;
}

bool threadmon::isFinished()
{
    State current = state();
    // A monitor that was never started, or whose pthread_create failed, counts as finished, along
    // with one whose run has ended.
    return current == CREATED || current == STOPPED;
}

threadmon* threadmon_create()
{
    return new threadmon();
}

threadmon_entry* threadmon_addthread(threadmon* monitor, const char* name)
{
    return monitor ? monitor->addthread(name) : nullptr;
}

void threadmon_start(threadmon* monitor)
{
    if (monitor)
        monitor->start();
}

void threadmon_beat(threadmon_entry* entry)
{
    if (entry)
        entry->beats.fetch_add(1, std::memory_order_relaxed);
}

// A disabled entry is skipped by every later check but stays in entries_ until the monitor is
// freed.
void threadmon_disable(threadmon_entry* entry)
{
    if (entry)
        entry->enabled.store(0, std::memory_order_relaxed);
}

void threadmon_shutdown(threadmon* monitor)
{
    if (monitor)
        monitor->shutdown();
}

void threadmon_destroy(threadmon* monitor)
{
    if (monitor == nullptr)
        return;
    if (!monitor->isFinished()) {
        QVR_LOG_WARNING(logger(), "threadmon thread still running, monitor not freed");
        return;
    }
    delete monitor;
}
