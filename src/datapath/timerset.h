#pragma once

// One-shot and periodic timers that any thread may add and one thread runs
// from its loop (the first packet path's tick).
//
// Adds go to small pending lists under the set's mutex; only the owning thread
// touches the main lists, and it runs callbacks without the lock, so a callback
// may add timers (they run at the earliest in the next run). A set runs at most
// every 200 ms however often it is called. Times are microseconds of the
// process clock (common/Clock.h).

#include <cstdint>

#include <pthread.h>

constexpr int TIMERSET_MAX_TIMERS = 100;
constexpr int TIMERSET_MAX_PENDING = 25;
constexpr int64_t TIMERSET_MIN_INTERVAL_US = 200000;
constexpr int TIMER_NAME_SIZE = 128;

typedef void (*timerset_oneshot_cb)(void* owner, void* user_data, int64_t now);
// Non-zero keeps the timer.
typedef int (*timerset_periodic_cb)(void* owner, void* user_data, int64_t now);

struct timerset_oneshot {
    int64_t expiry;
    timerset_oneshot_cb callback;
    char name[TIMER_NAME_SIZE];
    void* user_data;
};

struct timerset_periodic {
    int64_t interval;
    int64_t next_expiry;
    timerset_periodic_cb callback;
    char name[TIMER_NAME_SIZE];
    void* user_data;
};

struct timerset {
    void* owner; // first argument of every callback
    timerset_oneshot* oneshots[TIMERSET_MAX_TIMERS];
    int oneshot_count;
    timerset_periodic* periodics[TIMERSET_MAX_TIMERS];
    int periodic_count;
    int64_t last_run; // valid once has_run is set
    bool has_run;
    pthread_mutex_t lock; // guards the pending lists
    timerset_oneshot* pending_oneshots[TIMERSET_MAX_PENDING];
    int pending_oneshot_count;
    timerset_periodic* pending_periodics[TIMERSET_MAX_PENDING];
    int pending_periodic_count;
};

timerset* timerset_create(void* owner);
// Frees every timer, pending or not, and the set.
void timerset_destroy(timerset* tset);
// A timer due after delay_us. Null when the set is missing, memory fails or 25
// one-shots are already pending. The timer belongs to the set: it is freed
// once it has fired.
timerset_oneshot* timerset_add_oneshot(timerset* tset, const char* name, int64_t delay_us, timerset_oneshot_cb callback,
                                       void* user_data);
// A timer first due after interval_us, then interval_us after each callback
// that returns non-zero. Null as above.
timerset_periodic* timerset_add_periodic(timerset* tset, const char* name, int64_t interval_us,
                                         timerset_periodic_cb callback, void* user_data);
// Runs the due timers; only the owning thread calls it.
void timerset_run(timerset* tset);
