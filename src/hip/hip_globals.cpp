#include "hip/hip_globals.h"

#include "device/nk_bridge.h"

std::atomic<int> g_state {-1};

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
    g_state.store(state);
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
