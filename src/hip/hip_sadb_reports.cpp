// hipd's reports from the bandwidth rings and the SADB: the "bandwidth" file
// and the relay connections for the configuration plug-in.

#include "hip/hip_sadb_reports.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/Clock.h"
#include "hip/bw_history.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "device/nk_bridge.h"
#include "hip/hip_hi.h"

namespace {

// This file builds no std::string: the plug-in functions it calls make it an
// object that only the daemon may pull into a link.
constexpr char kHeader[] = "HIP_A HIT_B STATE TIME_IN_STATE TOTAL_BYTES_IN AVG_BYTES_PER_SECOND_IN "
                           "95TH_BYTES_PER_SECOND_IN TOTAL_BYTES_OUT AVG_BYTES_PER_SECOND_OUT "
                           "95TH_BYTES_PER_SECOND_OUT\n";
// Two HITs, a state name, seven numbers and the blanks.
constexpr int kRowMax = 2 * 40 + 16 + 11 + 6 * 21 + 10 + 8;

const uint64_t* ring(int index)
{
    return reinterpret_cast<const uint64_t*>(hip_bw_histories + static_cast<size_t>(index) * BW_HISTORY_SIZE);
}

} // namespace

void hip_sadb_report_relay_connections()
{
    hipcfg_checkRelayReplyBegin();
    hip_datapath().sadb_list_relays(hipcfg_checkRelayReplyAdd);
    // Also after a lock failure: the plug-in waits for the end of the reply.
    hipcfg_checkRelayReplyFinish();
}

void dump_bandwidth_stats()
{
    int handle = hipcfg_bandwidthStatsBegin();
    if (hip_bw_histories == nullptr || hip_assoc_table == nullptr)
        return;
    int64_t now = Clock::monotonicMicros();
    uint32_t window = static_cast<uint32_t>(HCNF.sa_stats_window.load());
    // A line of at most kRowMax bytes per association, behind the header.
    size_t room = sizeof kHeader + static_cast<size_t>(num_hip_assocs) * kRowMax;
    char* out = static_cast<char*>(std::malloc(room));
    if (out == nullptr) {
        nk_clog(BasicLog::INFO, "%s: error %s\n", "dump_bandwidth_stats", std::strerror(ENOMEM));
        if (handle != 0)
            hipcfg_bandwidthStatsEnd(handle);
        return;
    }
    size_t used = static_cast<size_t>(std::snprintf(out, room, "%s", kHeader));
    for (int n = 0; n < num_hip_assocs && 2 * n + 1 < hip_bw_history_count; ++n) {
        const hip_assoc& assoc = hip_assoc_table[n];
        if (assoc.state == 0 || assoc.hi == nullptr || assoc.peer_hi == nullptr)
            continue;
        bw_stats in = bw_history_stats(ring(2 * n), now, window);
        bw_stats out_stats = bw_history_stats(ring(2 * n + 1), now, window);
        auto seconds = static_cast<uint32_t>((now - static_cast<int64_t>(assoc.state_time)) / 1'000'000);
        if (handle != 0) {
            // The plug-in takes the three figures of a direction as one array.
            const uint64_t in_figures[3] = {in.total, in.average, in.p95};
            const uint64_t out_figures[3] = {out_stats.total, out_stats.average, out_stats.p95};
            hipcfg_bandwidthStatsAdd(handle, assoc.hi->hit, assoc.peer_hi->hit, assoc.state, static_cast<int>(seconds),
                                     in_figures, out_figures);
        }
        char own[INET6_ADDRSTRLEN] = {}, peer[INET6_ADDRSTRLEN] = {};
        hit_to_str(assoc.hi->hit, own);
        hit_to_str(assoc.peer_hi->hit, peer);
        int row = std::snprintf(
            out + used, kRowMax, "%s %s %s %u %lu %lu %lu %lu %lu %lu\n", own, peer, hip_state_name(assoc.state),
            seconds, static_cast<unsigned long>(in.total), static_cast<unsigned long>(in.average),
            static_cast<unsigned long>(in.p95), static_cast<unsigned long>(out_stats.total),
            static_cast<unsigned long>(out_stats.average), static_cast<unsigned long>(out_stats.p95));
        used += static_cast<size_t>(row > 0 && row < kRowMax ? row : 0);
    }
    if (handle != 0)
        hipcfg_bandwidthStatsEnd(handle);
    replace_state_file("bandwidth", out, used, "dump_bandwidth_stats");
    std::free(out);
}
