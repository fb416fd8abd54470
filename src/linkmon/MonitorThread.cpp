/*
 * Runs one worker thread whose hand-over slot, currentRun, is guarded by the worker's mutex. The
 * loop sleeps until a run arrives or a stop is asked for, executes the run with no lock held,
 * reports it through updateMonitor, empties the slot and then returns itself to the idle pool. A
 * stop request only ends the loop once the slot is empty, so a run already handed over always
 * completes and is reported first.
 */
#include <system_error>

#include "common/BasicLog.h"
#include "common/ThreadUtils.h"
#include "linkmon/MonitorMan.h"

QVR_FILE_LOGGER("map2")

MonitorThread::MonitorThread(const std::string& name, MonitorMan& manager) : name(name), manager(manager) {}

MonitorThread::~MonitorThread()
{
    stop();
}

bool MonitorThread::run()
{
    std::lock_guard<std::mutex> guard(mutex);
    // A second call leaves the running thread alone and succeeds.
    if (started)
        return true;
    try {
        thread = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
        QVR_LOG_ERROR(logger(), "Error starting MonitorThread");
        return false;
    }
    started = true;
    QVR_LOG_TRACE(logger(), "MonitorThread running");
    return true;
}

bool MonitorThread::runMonitor(Monitor& monitor)
{
    // Built here, under the manager lock, so that the run may take state
    // from its monitor.
    std::unique_ptr<RunConfiguration> run(getRunConfiguration(monitor));
    if (!run)
        return false;
    std::lock_guard<std::mutex> guard(mutex);
    currentRun = std::move(run);
    wake.notify_one();
    return true;
}

void MonitorThread::requestStop()
{
    std::lock_guard<std::mutex> guard(mutex);
    stopRequested = true;
    wake.notify_one();
}

void MonitorThread::stop()
{
    requestStop();
    if (thread.joinable())
        thread.join();
}

void MonitorThread::loop()
{
    setThreadName(name.c_str());
    for (;;) {
        RunConfiguration* run = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // A pending run is taken even when a stop is asked for; the thread exits only with an
            // empty slot.
            wake.wait(lock, [this] { return stopRequested || currentRun; });
            if (!currentRun) {
                started = false;
                return;
            }
            run = currentRun.get();
        }
        // A run that is not runnable is still reported, so the monitor's running flag is cleared.
        if (run->runnable)
            run->exec();
        manager.updateMonitor(run->monitorId, *run);
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Emptied before releaseThread so the worker is truly free when the manager can hand
            // it the next run; the other way round, the reset could discard that run.
            currentRun.reset();
        }
        manager.releaseThread(this);
    }
}
