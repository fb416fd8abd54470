// The packet path's life cycle, its rings, control messages and state dump.
// The periodic work and the flush/drain steps are in pkt_path_tick.cpp.

#include "datapath/pkt_path.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "datapath/L3Domain.h"
#include "datapath/bulk_queue.h"
#include "datapath/lsi_buffer.h"
#include "datapath/pkt_path_steps.h"
#include "datapath/sadb.h"
#include "datapath/timerset.h"
#include "device/nk_bridge.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "netlink/MacAddr.h"

namespace {

// Written at start-up before the datapath threads exist, only read afterwards.
uint32_t g_own_lsi = 0;
// Eighteen bytes hold the 17-character colon-separated MAC text plus its terminating NUL.
char g_own_mac_text[18] = "00:00:00:00:00:00";
// The pointer is atomic because packet path 0 sets and clears it, while pkt_path_timerset may read
// it from other threads.
std::atomic<timerset*> g_datapath_tset {nullptr};

} // namespace

void pkt_path_set_lsi(uint32_t lsi)
{
    g_own_lsi = lsi;
    // The LSI goes into s_addr unchanged, so it must already be in network order, as the header
    // requires.
    in_addr addr {lsi};
    uint8_t mac[6];
    lsi_to_mac(mac, &addr);
    // The scratch buffer is zero-filled, so the 18-byte copy below always carries a terminator.
    char text[18] = {};
    mac_to_str(text, mac);
    memcpy(g_own_mac_text, text, sizeof text);
}

void pkt_path_init_lsi()
{
    sockaddr_in lsi {};
    lsi.sin_family = AF_INET;
    // The family is set to AF_INET before the wait, and only the IPv4 address field is read back
    // from the result.
    wait_for_lsi(reinterpret_cast<sockaddr*>(&lsi));
    pkt_path_set_lsi(lsi.sin_addr.s_addr);
}

uint32_t pkt_path_own_lsi()
{
    return g_own_lsi;
}

const char* pkt_path_own_mac_text()
{
    return g_own_mac_text;
}

timerset* pkt_path_timerset()
{
    return g_datapath_tset.load();
}

pkt_path* pkt_path_new(const pkt_path_callbacks& callbacks, int index, bulk_queue* hipd_queue)
{
    // calloc leaves every field zeroed, including counters, flood_pkt, flood_dsts, tset and each
    // ring, so the failure paths below can call pkt_path_free on a partly built record.
    auto* path = static_cast<pkt_path*>(calloc(1, sizeof(pkt_path)));
    if (path == nullptr) {
        nk_clog(BasicLog::ERROR, "%s: out of memory\n", "pkt_path_new");
        return nullptr;
    }
    path->ops = callbacks;
    path->use_evp = 1;
    if (hipd_queue != nullptr) {
        path->hipd_queue = hipd_queue;
        path->hipd_reader = qreader_create(hipd_queue);
        if (path->hipd_reader == nullptr) {
            nk_clog(BasicLog::ERROR, "%s: cannot read the hipd queue\n", "pkt_path_new");
            pkt_path_free(path);
            return nullptr;
        }
    }
    path->l3domain = setup_lsi_l3_domain();
    if (path->l3domain == nullptr) {
        nk_clog(BasicLog::ERROR, "cannot construct pkt_path l3 domain\n");
        pkt_path_free(path);
        return nullptr;
    }
    // A packet path with a nonzero index returns here with tset left null, so pkt_path_tick runs
    // no timers on it.
    if (index != 0)
        return path;

    path->tset = timerset_create(path);
    if (path->tset == nullptr) {
        nk_clog(BasicLog::ERROR, "cannot construct pkt_path timerset\n");
        pkt_path_free(path);
        return nullptr;
    }
    timerset_add_periodic(path->tset, "expired lsi", LSI_BUFFER_EXPIRE_INTERVAL_US, expire_lsi_buffers, nullptr);
    // Adds "expire_sadb" and makes this path's thread the one that removes SAs.
    hip_sadb_set_owner(path->tset, pkt_path_sadb_handover);
    // The unknown-SPI expiry timer is registered only when its timeout is configured. It fires
    // every 1,000,000 µs, which is once a second.
    if (HCNF.unknown_spi_timeout != 0)
        timerset_add_periodic(path->tset, "unknown_spi_expire", 1000000, expire_old_unknown_spi_entries_cb, nullptr);
    // The timerset is published only after all its timers are registered.
    g_datapath_tset.store(path->tset);
    return path;
}

// The timerset of index 0 stays with the datapath: SADB one-shots may still
// be added to it from hipd until shutdown has stopped that thread.
void pkt_path_free(pkt_path* path)
{
    if (path == nullptr)
        return;
    qreader_destroy(path->hipd_reader);
    l3domain_free(path->l3domain);
    // flood_dsts is owned by the record. It is null when no flood list was ever taken, and free
    // accepts null.
    free(path->flood_dsts);
    free(path);
}

void pkt_path_release_timerset(pkt_path* path)
{
    if (path == nullptr || path->tset == nullptr)
        return;
    timerset* own = path->tset;
    // The datapath reference and the SADB owner are cleared only while the global still names this
    // path's timerset. The timerset itself is destroyed either way.
    if (g_datapath_tset.compare_exchange_strong(own, nullptr))
        hip_sadb_set_owner(nullptr, nullptr);
    timerset_destroy(path->tset);
    path->tset = nullptr;
}

bool enqueue_ctrl_msg_pkt_path(pkt_path* path, hip_sadb_entry* entry, uint32_t type)
{
    // The length is checked before the pop because popping an empty ring has no buffer to return.
    if (PKTBUF_RING_LEN(&path->free_pkts) == 0) {
        nk_clog(BasicLog::WARNING, "%s: failed to alloc a packet for ctrl msg type=%d\n", "enqueue_ctrl_msg_pkt_path",
                int(type));
        return false;
    }
    pkt_buf* msg = pktbuf_ring_pop(&path->free_pkts);
    msg->type = type;
    msg->entry = entry;
    msg->len = 0;
    // A control message has no payload: len 0 at the usual headroom offset, with the entry and
    // type as its only content.
    msg->offset = PKTBUF_HEADROOM;
    msg->lsi32 = 0;
    memset(&msg->src_addr, 0, sizeof msg->src_addr);
    memset(&msg->dst_addr, 0, sizeof msg->dst_addr);
    msg->in_ifindex = 0;
    msg->in_port_group_id = 0;
    msg->out_ifindex = 0;
    msg->out_port_group_id = 0;
    // When underlay_rx_pkts is full, the borrowed buffer goes back to free_pkts. Room there is
    // certain because it was just popped from that ring.
    if (PKTBUF_RING_ROOM(&path->underlay_rx_pkts) > 0) {
        pktbuf_ring_push(&path->underlay_rx_pkts, msg);
        return true;
    }
    pktbuf_ring_push(&path->free_pkts, msg);
    return false;
}

int pkt_path_sadb_handover(void* owner, hip_sadb_entry* entry)
{
    auto* path = static_cast<pkt_path*>(owner);
    // The bool result is mapped to the handover convention: 0 when queued, -1 when no buffer or no
    // ring room was available.
    return enqueue_ctrl_msg_pkt_path(path, entry, PKT_TYPE_CONTROL) ? 0 : -1;
}

bool pkt_path_return_free(pkt_path* path, pkt_buf* pkt)
{
    // The ring is not emptied to make room. The caller keeps pkt when this returns false.
    if (PKTBUF_RING_ROOM(&path->free_pkts) == 0)
        return false;
    pktbuf_ring_push(&path->free_pkts, pkt);
    return true;
}

bool pkt_path_push_underlay_rx(pkt_path* path, pkt_buf* pkt)
{
    if (PKTBUF_RING_ROOM(&path->underlay_rx_pkts) == 0)
        return false;
    pktbuf_ring_push(&path->underlay_rx_pkts, pkt);
    return true;
}

bool pkt_path_push_overlay_rx(pkt_path* path, pkt_buf* pkt)
{
    // The port group is checked before the room test, so a negative id is reported even when the
    // ring is full.
    if (pkt->in_port_group_id < 0)
        assertFailure("pkt_path", __LINE__, "pkt->in_port_group_id >= 0");
    if (PKTBUF_RING_ROOM(&path->overlay_rx_pkts) == 0)
        return false;
    pktbuf_ring_push(&path->overlay_rx_pkts, pkt);
    return true;
}

void pkt_path_count(pkt_path* path, pkt_path_counter which)
{
    // With no record attached, events go uncounted. Any value other than REINJECTED increments
    // buffer_dropped.
    if (path->counters == nullptr)
        return;
    if (which == PKT_PATH_COUNT_REINJECTED)
        path->counters->reinjected++;
    else
        path->counters->buffer_dropped++;
}

// No record addresses: the state file is readable by more than the daemon.
void pkt_path_dump(const pkt_path* path, FILE* out)
{
    fprintf(out, "Packet path\n");
    fprintf(out, "  hipd thread reader %s\n", path->hipd_reader != nullptr ? "enabled" : "disabled");
    fprintf(out, "  L3 domain:\n");
    l3domain_dump(path->l3domain, out);
    fprintf(out, "  End L3 domain\n");
    const struct {
        const char* name;
        const pktbuf_ring* ring;
    } rings[] = {
        {"free_pkts", &path->free_pkts},
        {"underlay_rx_pkts", &path->underlay_rx_pkts},
        {"underlay_tx_pkts", &path->underlay_tx_pkts},
        {"overlay_rx_pkts", &path->overlay_rx_pkts},
        {"overlay_tx_pkts", &path->overlay_tx_pkts},
        {"flood_pkts", &path->flood_pkts},
    };
    // Each ring prints as "name len/size", with PKTBUF_RING_SIZE as the common capacity.
    for (const auto& r : rings)
        fprintf(out, "  %s %u/%u\n", r.name, PKTBUF_RING_LEN(r.ring), PKTBUF_RING_SIZE);
    // flood_next shows how many of the flood_count peers the current frame has reached so far.
    if (path->flood_pkt != nullptr)
        fprintf(out, "  flood in progress to %d/%d tunnels\n", path->flood_next, path->flood_count);
    fprintf(out, "End Packet path\n");
}
