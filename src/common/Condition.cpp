/*
 * Implements Condition on a pthread mutex and a condition variable bound to CLOCK_MONOTONIC, and
 * picks the process clock or the real clock for now() and for each single wait by the timing
 * chosen at construction.
 */
#include "common/Condition.h"

#include <ctime>

#include "common/Clock.h"

Condition::Condition(Timing timing) : timing_(timing)
{
    pthread_mutex_init(&mutex_, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Timed waits must not stretch or end early when the wall clock is set.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&condition_, &attr);
    pthread_condattr_destroy(&attr);
}

Condition::~Condition()
{
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
}

void Condition::lock()
{
    pthread_mutex_lock(&mutex_);
}

void Condition::unlock()
{
    pthread_mutex_unlock(&mutex_);
}

void Condition::notifyAll()
{
    pthread_cond_broadcast(&condition_);
}

int64_t Condition::now() const
{
    // now() and waitOnce() follow the same timing, so waitLocked's deadline and its waits run on
    // one clock.
    return timing_ == kOneClock ? Clock::monotonicMicros() : Clock::realMonotonicMicros();
}

void Condition::waitOnce(int64_t micros)
{
    if (timing_ == kOneClock)
        Clock::waitCondition(&condition_, &mutex_, micros);
    else
        Clock::realWaitCondition(&condition_, &mutex_, micros);
}
