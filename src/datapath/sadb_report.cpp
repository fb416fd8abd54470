// hipd's reports from the SADB and the bandwidth rings: the relay
// connections for the configuration plug-in and the "bandwidth" file.

#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "common/Clock.h"
#include "datapath/sadb.h"
#include "datapath/sadb_state.h"
#include "hip/hip_assoc.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"

namespace {

// Reads the storage as an AF_INET6 socket address whatever its family holds, and gives empty text
// when inet_ntop cannot print the bytes.
std::string hitText(const sockaddr_storage& addr)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text))
        text[0] = '\0';
    return text;
}

// Visitor for the relay report: each relay-mode entry, incoming or outgoing and marked ones too,
// goes to the plug-in with its HIT texts and counters; it never asks to stop, so the whole table
// is walked.
int reportRelay(hip_sadb_entry* e, void*)
{
    if (e->mode == SADB_MODE_RELAY)
        hipcfg_checkRelayReplyAdd(hitText(e->src_hit).c_str(), hitText(e->dst_hit).c_str(), e->packets.load(),
                                  e->bytes.load());
    return SADB_VISIT_CONTINUE;
}

// Association n owns two consecutive rings of BW_HISTORY_SIZE words, 2n for the incoming figures
// and 2n+1 for the outgoing ones; for n = 3 they start 6 and 7 ring lengths into hip_bw_histories.
const uint64_t* ring(int index)
{
    return reinterpret_cast<const uint64_t*>(hip_bw_histories + static_cast<size_t>(index) * BW_HISTORY_SIZE);
}

} // namespace

void hip_sadb_report_relay_connections()
{
    // Begin and finish bracket every entry reported by the walk.
    hipcfg_checkRelayReplyBegin();
    apply_to_each_sa_safely(reportRelay, nullptr);
    // Also after a lock failure: the plug-in waits for the end of the reply.
    hipcfg_checkRelayReplyFinish();
}

void dump_bandwidth_stats()
{
    // A handle of 0 means the plug-in takes no figures; the text rows are still built and the file
    // written.
    int handle = hipcfg_bandwidthStatsBegin();
    if (hip_bw_histories == nullptr || hip_assoc_table == nullptr)
        return;
    int64_t now = Clock::monotonicMicros();
    uint32_t window = static_cast<uint32_t>(HCNF.sa_stats_window.load());
    std::string out = "HIP_A HIT_B STATE TIME_IN_STATE TOTAL_BYTES_IN AVG_BYTES_PER_SECOND_IN "
                      "95TH_BYTES_PER_SECOND_IN TOTAL_BYTES_OUT AVG_BYTES_PER_SECOND_OUT 95TH_BYTES_PER_SECOND_OUT\n";
    // Stops at whichever runs out first, associations or rings: with hip_bw_history_count 5, n
    // takes 0 and 1 only, since 2·2+1 = 5 is not below 5.
    for (int n = 0; n < num_hip_assocs && 2 * n + 1 < hip_bw_history_count; ++n) {
        const hip_assoc& assoc = hip_assoc_table[n];
        // Unused slots (state 0) and associations lacking either identity have no HITs to print
        // and are skipped.
        if (assoc.state == 0 || assoc.hi == nullptr || assoc.peer_hi == nullptr)
            continue;
        bw_stats in = bw_history_stats(ring(2 * n), now, window);
        bw_stats out_stats = bw_history_stats(ring(2 * n + 1), now, window);
        // Whole seconds in the current state, truncated: 2'500'000 µs gives 2.
        auto seconds = static_cast<uint32_t>((now - static_cast<int64_t>(assoc.state_time)) / 1'000'000);
        if (handle != 0) {
            // The plug-in takes the three figures of a direction as one array.
            const uint64_t in_figures[3] = {in.total, in.average, in.p95};
            const uint64_t out_figures[3] = {out_stats.total, out_stats.average, out_stats.p95};
            hipcfg_bandwidthStatsAdd(handle, assoc.hi->hit, assoc.peer_hi->hit, assoc.state, static_cast<int>(seconds),
                                     in_figures, out_figures);
        }
        // The text row is added whether or not the plug-in took the figures.
        char own[INET6_ADDRSTRLEN] = {}, peer[INET6_ADDRSTRLEN] = {};
        hit_to_str(assoc.hi->hit, own);
        hit_to_str(assoc.peer_hi->hit, peer);
        char row[512];
        std::snprintf(row, sizeof row, "%s %s %s %u %lu %lu %lu %lu %lu %lu\n", own, peer, hip_state_name(assoc.state),
                      seconds, static_cast<unsigned long>(in.total), static_cast<unsigned long>(in.average),
                      static_cast<unsigned long>(in.p95), static_cast<unsigned long>(out_stats.total),
                      static_cast<unsigned long>(out_stats.average), static_cast<unsigned long>(out_stats.p95));
        out += row;
    }
    if (handle != 0)
        hipcfg_bandwidthStatsEnd(handle);
    // The file is replaced even with no rows, leaving just the header line.
    sadb_replace_state_file("bandwidth", out, "dump_bandwidth_stats");
}
