#include "hip/hip_globals.h"

#include "common/Condition.h"
#include "device/nk_bridge.h"

std::atomic<int> g_state {-1};

namespace {

// Only a bound on each wait: a state stored without the setter is still seen.
constexpr int64_t kStopPollMicros = 500000;

// Never destroyed: detached threads may still wait on it while the process exits.
Condition& stateChanged()
{
    static Condition* const condition = new Condition;
    return *condition;
}

} // namespace

hip_opt hip_options = {0, BasicLog::INFO, BasicLog::ERROR, 0};

void hip_options_defaults()
{
    hip_options = {0, BasicLog::INFO, BasicLog::ERROR, 0};
}

void set_g_state(int state)
{
    if (g_state.load() > 0 && state != -1)
        return;
    nk_clog(BasicLog::INFO, "g_state is set to %d\n", state);
    {
        ScopedLock guard(&stateChanged());
        g_state.store(state);
        stateChanged().notifyAll();
    }
    nk_set_hip_state(state);
}

int get_g_state()
{
    return g_state.load();
}

bool hipd_is_running()
{
    return g_state.load(std::memory_order_relaxed) == 0;
}

bool hipd_wait_stopped(int64_t micros)
{
    return stateChanged().waitUntil([] { return !hipd_is_running(); }, micros);
}

void hipd_wait_for_stop()
{
    while (!hipd_wait_stopped(kStopPollMicros)) {}
}
