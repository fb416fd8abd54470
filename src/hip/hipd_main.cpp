// The hipd thread's entry, its heartbeat and the plug-in's callbacks into the
// engine.

#include "hip/hipd_main.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/dh_cache.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"
#include "hip/hipd_ctx.h"
#include "hip/r1_cache.h"

void* hipd_main(void* arg)
{
    // calloc zeroes the context; the netlink descriptor is then set to -1, since 0 would be a
    // valid descriptor.
    auto* ctx = static_cast<hipd_ctx*>(calloc(1, sizeof(hipd_ctx)));
    if (ctx == nullptr) {
        char text[128];
        nk_clog(BasicLog::ERROR, "%s: malloc() error: %s\n", "hipd_main", strerror_r(errno, text, sizeof text));
        return nullptr;
    }
    ctx->netlink_fd = -1;
    // No output only warns; the loop still runs and sends nothing.
    ctx->output = hip_datapath().output_open(arg);
    if (ctx->output == nullptr)
        nk_clog(BasicLog::WARNING, "%s: no output for HIP packets, nothing will be sent\n", "hipd_main");

    nk_clog(BasicLog::INFO, "hipd_main entry, calling main_loop right away\n");
    // On -4 the thread blocks in hipd_wait_for_stop before tearing down; any other result goes
    // straight to cleanup.
    if (main_loop(ctx) == -4) {
        nk_clog(BasicLog::INFO, "hipd_main waiting for g_state\n");
        hipd_wait_for_stop();
    }

    if (ctx->output != nullptr)
        hip_datapath().output_close(ctx->output);
    free(ctx);
    // After the context is freed, each own identity's R1 cache is released, and then the DH cache.
    for (hi_node* hi = my_hi_head; hi != nullptr; hi = hi->next)
        r1_cache_free(hi);
    dh_cache_free();
    nk_clog(BasicLog::NOTICE, "%s thread shutdown.\n", "hipd_main");
    return nullptr;
}

void hip_heartbeat(int64_t* now, int64_t* last_beat, int thread_id)
{
    *now = Clock::monotonicMicros();
    // Zero disables the beat, though *now is still set. Whole seconds are compared: with interval
    // 30, 30.9 s elapsed gives 30 and does not beat, while 31 s does.
    int interval = HCNF.nodrik_heartbeat_time.load();
    if (interval == 0)
        return;
    if ((*now - *last_beat) / 1000000 > interval || *now < *last_beat) {
        *last_beat = *now;
        hipcfg_heartBeat(thread_id);
    }
}

void hip_cb_set_uauth(const hip_hit& peer, int allowed)
{
    hip_assoc* assoc = find_hip_assoc_by_peer_hit(peer);
    if (assoc == nullptr)
        return;
    assoc->uauth_allowed = static_cast<uint8_t>(allowed);
    // The datapath's security association gets the flag only once an inbound SPI exists.
    if (assoc->spi_in != 0)
        hip_datapath().sadb_set_uauth(assoc->spi_in, static_cast<uint8_t>(allowed));
}

void hip_cb_close_hit(void* ctx, const hip_hit& peer)
{
    hip_assoc* assoc = find_hip_assoc_by_peer_hit(peer);
    if (assoc == nullptr)
        return;
    log_assoc_event(BasicLog::NOTICE, "Close initiated (nodrik request)", assoc, false, true);
    // The plug-in calls this from the hipd thread with its engine context.
    hip_send_close(static_cast<hipd_ctx*>(ctx), assoc, 0);
    // The CLOSE is sent first, while the association still exists; only then is it marked closed
    // and deleted.
    set_state(assoc, CLOSED);
    delete_associations(assoc, 0, 0);
}

int probe_platform_file()
{
    struct stat info;
    bool regular = stat("/etc/velmora/platform.json", &info) == 0 && S_ISREG(info.st_mode);
    nk_clog(BasicLog::DEBUG, "platform file %s\n", regular ? "present" : "absent");
    // The stat result only reaches the debug log.
    return 1;
}
