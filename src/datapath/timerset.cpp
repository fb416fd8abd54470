// Timer sets: pending lists shared under a lock, main lists owned by the
// thread that runs them.

#include "datapath/timerset.h"

#include <cstdio>
#include <cstdlib>

#include "common/Clock.h"
#include "device/nk_bridge.h"

namespace {

void setName(char* out, const char* name)
{
    // snprintf cuts a longer name to TIMER_NAME_SIZE - 1 bytes and always ends it with a
    // terminator; a null or empty name gets the placeholder instead.
    snprintf(out, TIMER_NAME_SIZE, "%s", (name && name[0]) ? name : "(unnamed timer)");
}

// Moves pending timers, newest first, while the main list has room; the rest
// wait for a later run.
template <typename Timer>
void adoptPending(Timer** main, int* count, Timer** pending, int* pendingCount)
{
    // Taking from the end of pending means that with 98 main timers and 5 pending, the two newest
    // move and the three oldest stay at the front of pending.
    while (*pendingCount > 0 && *count < TIMERSET_MAX_TIMERS)
        main[(*count)++] = pending[--*pendingCount];
}

// Removes entry i; the last takes its place.
template <typename Timer>
void removeAt(Timer** list, int* count, int i)
{
    // Order is not kept: the entry moved into slot i comes from the end, which the backward loops
    // of timerset_run have already visited, so none is skipped.
    free(list[i]);
    list[i] = list[--*count];
    // Clears the vacated slot so no stale pointer is left past the count.
    list[*count] = nullptr;
}

// Hands a new timer to the set, or frees it when 25 are already pending.
template <typename Timer>
Timer* addPending(timerset* tset, Timer* timer, Timer** pending, int* pendingCount)
{
    // Only the push is under the lock; a refused timer is freed outside it, and the caller gets
    // null.
    pthread_mutex_lock(&tset->lock);
    bool room = *pendingCount < TIMERSET_MAX_PENDING;
    if (room)
        pending[(*pendingCount)++] = timer;
    pthread_mutex_unlock(&tset->lock);
    if (room)
        return timer;
    free(timer);
    return nullptr;
}

} // namespace

timerset* timerset_create(void* owner)
{
    // calloc leaves every count at zero and has_run false, so the first timerset_run is never
    // throttled.
    auto* tset = static_cast<timerset*>(calloc(1, sizeof(timerset)));
    if (!tset)
        return nullptr;
    if (pthread_mutex_init(&tset->lock, nullptr) != 0) {
        free(tset);
        return nullptr;
    }
    tset->owner = owner;
    return tset;
}

void timerset_destroy(timerset* tset)
{
    if (!tset)
        return;
    // Takes no lock: main and pending timers are freed alike, then the mutex and the set.
    for (int i = 0; i < tset->oneshot_count; ++i)
        free(tset->oneshots[i]);
    for (int i = 0; i < tset->pending_oneshot_count; ++i)
        free(tset->pending_oneshots[i]);
    for (int i = 0; i < tset->periodic_count; ++i)
        free(tset->periodics[i]);
    for (int i = 0; i < tset->pending_periodic_count; ++i)
        free(tset->pending_periodics[i]);
    pthread_mutex_destroy(&tset->lock);
    free(tset);
}

timerset_oneshot* timerset_add_oneshot(timerset* tset, const char* name, int64_t delay_us, timerset_oneshot_cb callback,
                                       void* user_data)
{
    if (!tset) {
        nk_clog(BasicLog::WARNING, "timerset_add_oneshot called, but tset is null\n");
        return nullptr;
    }
    auto* timer = static_cast<timerset_oneshot*>(malloc(sizeof(timerset_oneshot)));
    if (!timer)
        return nullptr;
    // An absolute time on the monotonic clock; a delay of 0 or less makes the timer due at the
    // next run.
    timer->expiry = Clock::monotonicMicros() + delay_us;
    timer->callback = callback;
    timer->user_data = user_data;
    setName(timer->name, name);
    return addPending(tset, timer, tset->pending_oneshots, &tset->pending_oneshot_count);
}

timerset_periodic* timerset_add_periodic(timerset* tset, const char* name, int64_t interval_us,
                                         timerset_periodic_cb callback, void* user_data)
{
    if (!tset)
        return nullptr;
    auto* timer = static_cast<timerset_periodic*>(malloc(sizeof(timerset_periodic)));
    if (!timer)
        return nullptr;
    timer->interval = interval_us;
    timer->next_expiry = Clock::monotonicMicros() + interval_us;
    timer->callback = callback;
    timer->user_data = user_data;
    setName(timer->name, name);
    return addPending(tset, timer, tset->pending_periodics, &tset->pending_periodic_count);
}

void timerset_run(timerset* tset)
{
    int64_t now = Clock::monotonicMicros();
    // With last_run at 1,000,000 and now at 1,150,000, the gap of 150,000 is below 200,000, so the
    // call returns without doing anything.
    if (tset->has_run && now - tset->last_run < TIMERSET_MIN_INTERVAL_US)
        return;

    // The lock covers only the draining of pending; callbacks run without it, so a timer a
    // callback adds lands in pending and waits for the next run.
    pthread_mutex_lock(&tset->lock);
    adoptPending(tset->oneshots, &tset->oneshot_count, tset->pending_oneshots, &tset->pending_oneshot_count);
    adoptPending(tset->periodics, &tset->periodic_count, tset->pending_periodics, &tset->pending_periodic_count);
    pthread_mutex_unlock(&tset->lock);

    // Runs backward so that removeAt's swap never skips an entry.
    for (int i = tset->oneshot_count - 1; i >= 0; --i) {
        timerset_oneshot* timer = tset->oneshots[i];
        if (timer->expiry > now)
            continue;
        // A one-shot without a callback is still removed once it is due.
        if (timer->callback)
            timer->callback(tset->owner, timer->user_data, now);
        removeAt(tset->oneshots, &tset->oneshot_count, i);
    }
    for (int i = tset->periodic_count - 1; i >= 0; --i) {
        timerset_periodic* timer = tset->periodics[i];
        if (timer->next_expiry > now)
            continue;
        // The next expiry counts from the clock after the callback has returned, not from the due
        // time, so a late run shifts every later one; a zero return or a null callback removes the
        // timer.
        if (timer->callback && timer->callback(tset->owner, timer->user_data, now))
            timer->next_expiry = Clock::monotonicMicros() + timer->interval;
        else
            removeAt(tset->periodics, &tset->periodic_count, i);
    }
    // The start time of this run, not its end, sets the throttle.
    tset->last_run = now;
    tset->has_run = true;
}
