/*
 * Routes the process's time reads and waits to an installed ClockSource when there is one, and
 * otherwise to CLOCK_MONOTONIC, gettimeofday, nanosleep and pthread timed waits; the source
 * pointer is an atomic published with release and read with acquire.
 */
#include "common/Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <sys/time.h>

namespace Clock {
namespace {

std::atomic<ClockSource*> installed {nullptr};

} // namespace

int64_t monotonicMicros()
{
    if (ClockSource* source = installed.load(std::memory_order_acquire))
        return source->monotonicMicros();
    return realMonotonicMicros();
}

int64_t realMonotonicMicros()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 1,500,000 ns become 2,001,500 microseconds; the nanoseconds below one microsecond
    // are dropped.
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t wallMicros()
{
    if (ClockSource* source = installed.load(std::memory_order_acquire))
        return source->wallMicros();
    timeval tv {};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void sleepMicros(int64_t micros)
{
    if (ClockSource* source = installed.load(std::memory_order_acquire)) {
        source->sleepMicros(micros);
        return;
    }
    if (micros <= 0)
        return;
    timespec left {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
    // A signal handler may interrupt the wait; the rest is slept out.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

void waitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t micros)
{
    ClockSource* source = installed.load(std::memory_order_acquire);
    if (source == nullptr) {
        realWaitCondition(condition, mutex, micros);
        return;
    }
    if (micros <= 0)
        return;
    // The condition is never waited on here, so a notify does not end the sleep early; the mutex
    // is released so other threads can change the state meanwhile.
    pthread_mutex_unlock(mutex);
    source->sleepMicros(micros);
    pthread_mutex_lock(mutex);
}

void realWaitCondition(pthread_cond_t* condition, pthread_mutex_t* mutex, int64_t micros)
{
    if (micros <= 0)
        return;
    timespec deadline {};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Example: tv_nsec 900,000,000 plus 1,500,000 microseconds gives nanos 1,400,000,000, so the
    // seconds grow by 2 and tv_nsec becomes 400,000,000.
    int64_t nanos = deadline.tv_nsec + (micros % 1000000) * 1000;
    deadline.tv_sec += static_cast<time_t>(micros / 1000000 + nanos / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
    pthread_cond_timedwait(condition, mutex, &deadline);
}

void setSource(ClockSource* source)
{
    installed.store(source, std::memory_order_release);
}

} // namespace Clock
