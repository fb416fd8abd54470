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
    try {
        thread = std::thread(&ThreadedFeature::loop, this);
    } catch (const std::system_error&) {
        QVR_LOG_ERROR(logger(), "Error starting ThreadedFeature");
        return;
    }
    active = true;
    QVR_LOG_TRACE(logger(), "ThreadedFeature started");
}

void ThreadedFeature::stop()
{
    bool wasRunning;
    {
        std::lock_guard<std::mutex> guard(mutex);
        wasRunning = running;
        if (running)
            stopping = true;
    }
    if (wasRunning && thread.joinable())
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
        stopping = false;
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
