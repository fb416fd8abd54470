#include "features/FeatureTimers.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"

QVR_FILE_LOGGER("map2")

namespace {

constexpr int64_t kMicrosPerSecond = 1'000'000;

struct Timer {
    uint32_t period; // seconds, at least 1
    int64_t last; // monotonic microseconds of the last run
    // Tells a registration from the one it replaced under the same object.
    uint64_t generation;

    bool due(int64_t now) const { return now >= last + int64_t(period) * kMicrosPerSecond; }
    void makeDue() { last = Clock::monotonicMicros() - int64_t(period) * kMicrosPerSecond; }
};

struct DelayedCall {
    uint32_t delay; // seconds
    int64_t created; // monotonic microseconds
    std::function<void()> call;

    bool due(int64_t now) const { return now >= created + int64_t(delay) * kMicrosPerSecond; }
};

std::map<TimedFeatureInterface*, Timer>& timers()
{
    static std::map<TimedFeatureInterface*, Timer> table;
    return table;
}

std::vector<DelayedCall>& delayedCalls()
{
    static std::vector<DelayedCall> calls;
    return calls;
}

} // namespace

void registerTimer(TimedFeatureInterface* object, uint32_t periodSeconds)
{
    if (periodSeconds == 0) {
        QVR_LOG_ERROR(logger(), "registerTimer: a period of 0 is refused");
        return;
    }
    static uint64_t registrations = 0;
    uint32_t offset = static_cast<uint32_t>(rand()) % periodSeconds;
    timers()[object] =
        Timer {periodSeconds, Clock::monotonicMicros() - int64_t(offset) * kMicrosPerSecond, ++registrations};
}

void removeTimer(TimedFeatureInterface* object)
{
    timers().erase(object);
}

void triggerTimer(TimedFeatureInterface* object)
{
    auto found = timers().find(object);
    if (found != timers().end())
        found->second.makeDue();
}

void runTimers()
{
    // Walks a copy of the keys, so that a callback which registers or removes
    // a timer does not pull the table from under the walk.
    std::vector<TimedFeatureInterface*> objects;
    for (const auto& entry : timers())
        objects.push_back(entry.first);
    for (TimedFeatureInterface* object : objects) {
        auto found = timers().find(object);
        if (found == timers().end() || !found->second.due(Clock::monotonicMicros()))
            continue;
        const uint64_t generation = found->second.generation;
        object->doPeriodic();
        // Looked up again: the callback may have removed its timer (the
        // record is gone) or registered anew (the new period and offset hold).
        found = timers().find(object);
        if (found != timers().end() && found->second.generation == generation)
            found->second.last = Clock::monotonicMicros();
    }
}

void addDelayedCall(std::function<void()> call, uint32_t delaySeconds)
{
    delayedCalls().push_back(DelayedCall {delaySeconds, Clock::monotonicMicros(), std::move(call)});
}

void runDelayedCalls()
{
    std::vector<DelayedCall>& calls = delayedCalls();
    size_t index = 0;
    while (index < calls.size()) {
        if (!calls[index].due(Clock::monotonicMicros())) {
            ++index;
            continue;
        }
        // Out of the list before it runs: a call may add further calls.
        std::function<void()> call = std::move(calls[index].call);
        calls.erase(calls.begin() + static_cast<std::ptrdiff_t>(index));
        call();
    }
}
