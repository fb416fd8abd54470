#include "features/ThreadedFeature.h"

#include <pthread.h>

#include <system_error>
#include <utility>

#include "common/BasicLog.h"
#include "common/Clock.h"

QVR_FILE_LOGGER("map2")

ThreadedFeature::ThreadedFeature(int32_t periodMillis, std::string name) : name(std::move(name)), period(periodMillis)
{
}

ThreadedFeature::~ThreadedFeature()
{
    // A thread left running would use a destroyed object; the owner stops it.
    if (thread.joinable())
        thread.detach();
}

void ThreadedFeature::run()
{
    std::lock_guard<std::mutex> guard(mutex);
    if (active)
        return;
    if (thread.joinable())
        thread.join();
    // Cleared before the thread exists, so a stop that comes before the loop
    // has begun still ends it rather than being lost.
    stopping = false;
    try {
        thread = std::thread(&ThreadedFeature::loop, this);
    } catch (const std::system_error&) {
        stopping = true;
        QVR_LOG_ERROR(logger(), "Error starting ThreadedFeature");
        return;
    }
    active = true;
    QVR_LOG_TRACE(logger(), "ThreadedFeature started");
}

void ThreadedFeature::stop()
{
    bool wasActive;
    {
        std::lock_guard<std::mutex> guard(mutex);
        wasActive = active;
        if (active)
            stopping = true;
    }
    if (wasActive && thread.joinable())
        thread.join();
}

bool ThreadedFeature::isRunning()
{
    std::lock_guard<std::mutex> guard(mutex);
    return running;
}

bool ThreadedFeature::isStopping()
{
    std::lock_guard<std::mutex> guard(mutex);
    return stopping;
}

void ThreadedFeature::loop()
{
    if (!name.empty())
        pthread_setname_np(pthread_self(), name.c_str());
    {
        std::lock_guard<std::mutex> guard(mutex);
        running = true;
    }
    while (!isStopping()) {
        Clock::sleepMicros(int64_t(period) * 1000);
        if (!isStopping())
            work();
    }
    std::lock_guard<std::mutex> guard(mutex);
    running = false;
    active = false;
}
