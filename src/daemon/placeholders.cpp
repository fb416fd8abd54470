#include "daemon/placeholders.h"

#include "common/ThreadUtils.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_signals.h"

void* hipd_main(void*)
{
    nk_clog(BasicLog::INFO, "hipd_main entry, calling main_loop right away\n");
    init_signal_handlers(!HCNF.nodrik_allow_core_dump);
    // Signals are polled until shutdown turns the dataplane off, so a stop
    // signal that arrives while the main thread is still noticing an earlier
    // one is handled (and reported) too.
    while (is_dataplane_on()) {
        hip_handle_signals();
        sleepMicros(50000);
    }
    hip_handle_signals();
    return nullptr;
}

void pkt_path_init_lsi() {}

void hip_cb_set_uauth(const hip_hit&, int) {}

void hip_cb_close_hit(void*, const hip_hit&) {}
