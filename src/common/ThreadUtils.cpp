/*
 * Names threads, sleeps for spans given in microseconds, and polls a predicate against a timeout,
 * taking its time from the shared clock.
 */
#include "common/ThreadUtils.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include "common/Clock.h"
#include "common/Predicate0.h"
#include "common/TimeUtils.h"

void setThreadName(const char* name)
{
    if (name == nullptr || name[0] == '\0')
        name = "<anonymous thread>";
    (void)pthread_setname_np(pthread_self(), name);
}

void sleepMicros(int64_t micros)
{
    if (micros <= 0)
        return;
    if (micros > 4999999) {
        sleep(static_cast<unsigned>(micros / 1000000));
        return;
    }
    struct timespec ts;
    // For example, 1,500,000 us becomes 1 s plus 500,000,000 ns.
    ts.tv_sec = static_cast<time_t>(micros / 1000000);
    ts.tv_nsec = static_cast<long>((micros % 1000000) * 1000);
    nanosleep(&ts, nullptr);
}

void sleepUntilPrecise(int64_t micros)
{
    if (micros <= 1) {
        struct timespec ts = {0, 1000};
        nanosleep(&ts, nullptr);
        return;
    }
    int64_t deadline = currentTimeMicros() + micros;
    for (;;) {
        int64_t left = deadline - currentTimeMicros();
        if (left <= 4)
            return;
        // A long remainder loops: with 7,300,000 us left, sleepMicros sleeps 7 whole seconds, and
        // the next pass sleeps the roughly 300,000 us still left.
        sleepMicros(left);
    }
}

bool waitUntil(Predicate0& predicate, int64_t timeoutMicros)
{
    if (predicate.test())
        return true;
    int64_t start = currentTimeMicros();
    int64_t deadline = start + timeoutMicros;
    for (;;) {
        if (predicate.test())
            return true;
        int64_t now = currentTimeMicros();
        // A clock stepped back before start would lengthen the wait, so start and deadline are
        // taken again from the new time.
        if (now < start) {
            start = now;
            deadline = now + timeoutMicros;
            continue;
        }
        if (now > deadline)
            return false;
        Clock::sleepMicros(10000);
    }
}
