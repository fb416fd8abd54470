#pragma once

// Periodic work of features without threads of their own: a timed feature
// registers a period, and the service tick (on the dispatcher thread) runs
// every timer that has come due, then every one-shot delayed call that has.
// Times come from the monotonic clock of common/Clock.h.
//
// No lock: registrations happen while the service host initializes the
// features, before the dispatcher thread exists; afterwards only the tick
// touches the timers and the delayed calls.

#include <cstdint>
#include <functional>

#include "features/FeatureBase.h"

// Gives the object a new timer, replacing any it had. Its first run comes
// due a random part of the period after now (between 1 and period seconds),
// so timers registered together spread over their period. A period of 0 is
// refused and logged.
void registerTimer(TimedFeatureInterface* object, uint32_t periodSeconds);
void removeTimer(TimedFeatureInterface* object);
// Makes an existing timer due at the next runTimers; adds none.
void triggerTimer(TimedFeatureInterface* object);
// Runs each due timer once (in the order of the objects' addresses). The
// next run is due one period after this one returned: runs drift, and missed
// periods are not made up. A callback may remove or register timers, its own
// included: a removed timer runs no more, a registered one keeps its new
// period and offset.
void runTimers();

// Runs the call once, on the first tick at least delaySeconds from now.
void addDelayedCall(std::function<void()> call, uint32_t delaySeconds);
// Runs and removes every due delayed call, in the order they were added.
void runDelayedCalls();
