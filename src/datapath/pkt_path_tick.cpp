// The packet path's periodic work and its flush and drain steps.
//
// The tick (every 50 ms on the owning thread) moves the HIP packets hipd sent
// onto the underlay, keeps free_pkts stocked, runs the datapath's timers when
// this path owns them, and flushes. Flush runs the steps whose input waits in
// the packet path's own rings (control messages, re-injected frames, a flood
// in progress) and hands the output to the thread's transmit operations.

#include <netinet/in.h>

#include <cstring>

#include "datapath/bulk_queue.h"
#include "datapath/pkt_path.h"
#include "datapath/pkt_path_steps.h"
#include "datapath/pkt_steps_internal.h"
#include "datapath/timerset.h"
#include "device/nk_bridge.h"
#include "hip/hip_hi.h"
#include "hip/hip_util.h"

namespace {

// Four zero bytes mark HIP on the UDP port; the HIP header follows:
//
//   0      1      2      3             8                    24                   40
//   | next | len  | type | ver/res |...| sender HIT (16)    | receiver HIT (16)  |
constexpr int HIP_MARKER_LEN = 4;
constexpr int HIP_HEADER_MIN = 40;

bool is_orchid(const uint8_t* hit)
{
    // 2001:10::/28
    return hit[0] == 0x20 && hit[1] == 0x01 && hit[2] == 0x00 && (hit[3] & 0xf0) == 0x10;
}

// A packet hipd built must be whole: an underlay family, version 1 and two HITs.
bool hip_packet_is_sound(const pkt_buf* pkt, unsigned* version, hip_hit* src_hit, hip_hit* dst_hit)
{
    *version = 0;
    src_hit->fill(0);
    dst_hit->fill(0);
    if (pkt->offset < 0 || pkt->len < HIP_MARKER_LEN + HIP_HEADER_MIN || pkt->offset + pkt->len > BUFF_LEN)
        return false;
    const uint8_t* hdr = pkt->data + pkt->offset + HIP_MARKER_LEN;
    *version = hdr[3] >> 4;
    memcpy(src_hit->data(), hdr + 8, 16);
    memcpy(dst_hit->data(), hdr + 24, 16);
    int family = pkt->dst_addr.ss_family;
    return (family == AF_INET || family == AF_INET6) && *version == 1 && is_orchid(hdr + 8) && is_orchid(hdr + 24);
}

void log_malformed(const pkt_buf* pkt, unsigned version, const hip_hit& src_hit, const hip_hit& dst_hit)
{
    char src[64], dst[64], src_text[46], dst_text[46];
    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->src_addr), src, sizeof src);
    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->dst_addr), dst, sizeof dst);
    hit_to_str(src_hit, src_text);
    hit_to_str(dst_hit, dst_text);
    nk_clog(BasicLog::ERROR,
            "%s: malformed HIP packet len=%d, src=%s, dst=%s, hip_version=%u, src_hit=%s, dst_hit=%s\n",
            "pkt_path_tick", pkt->len, src, dst, version, src_text, dst_text);
    if (pkt->offset >= 0 && pkt->len > 0 && pkt->offset + pkt->len <= BUFF_LEN)
        log_hex_dump(pkt->data + pkt->offset, pkt->len);
}

// A full free_pkts does not hold hipd's packets back: on an idle tunnel
// nothing else may empty it, and a reply would wait for the next datagram
// from the peer. A dropped buffer makes room for itself.
void take_hipd_packets(pkt_path* path, void* thread)
{
    while (PKTBUF_RING_ROOM(&path->underlay_tx_pkts) > 0) {
        pkt_buf* pkt = nullptr;
        if (qreader_read_bulk(path->hipd_reader, &pkt, 1) != 1)
            return;
        if (pkt == nullptr) {
            nk_clog(BasicLog::NOTICE, "%s: qreader_read_bulk() returns null pkt_buf\n", "pkt_path_tick");
            continue;
        }
        if (pkt->len == 0) {
            char src[64], dst[64];
            sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->src_addr), src, sizeof src);
            sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->dst_addr), dst, sizeof dst);
            nk_clog(BasicLog::NOTICE, "%s: received zero length packet from hip_tx_reader: src=%s, dst=%s\n",
                    "pkt_path_tick", src, dst);
            pkt_steps_release(path, thread, pkt);
            continue;
        }
        unsigned version;
        hip_hit src_hit, dst_hit;
        if (hip_packet_is_sound(pkt, &version, &src_hit, &dst_hit)) {
            pktbuf_ring_push(&path->underlay_tx_pkts, pkt);
        } else {
            log_malformed(pkt, version, src_hit, dst_hit);
            pkt_steps_release(path, thread, pkt);
        }
    }
}

bool flood_pending(const pkt_path* path)
{
    return PKTBUF_RING_LEN(&path->flood_pkts) > 0 || path->flood_pkt != nullptr;
}

bool work_pending(const pkt_path* path)
{
    return PKTBUF_RING_LEN(&path->underlay_rx_pkts) > 0 || PKTBUF_RING_LEN(&path->underlay_tx_pkts) > 0 ||
           PKTBUF_RING_LEN(&path->overlay_rx_pkts) > 0 || PKTBUF_RING_LEN(&path->overlay_tx_pkts) > 0 ||
           flood_pending(path);
}

void run_steps(pkt_path* path, void* thread)
{
    if (PKTBUF_RING_LEN(&path->underlay_rx_pkts) > 0)
        esp_receive_udp_hip_packet(path, thread, &path->underlay_rx_pkts);
    if (PKTBUF_RING_LEN(&path->overlay_rx_pkts) > 0 || flood_pending(path))
        process_overlay_rx_pkts(path, thread, &path->overlay_rx_pkts);
    if (PKTBUF_RING_LEN(&path->overlay_tx_pkts) > 0)
        path->ops.transmit_overlay(thread, &path->overlay_tx_pkts);
    if (PKTBUF_RING_LEN(&path->underlay_tx_pkts) > 0)
        path->ops.transmit_underlay(thread, &path->underlay_tx_pkts);
}

} // namespace

void pkt_path_tick(pkt_path* path, void* thread)
{
    if (path->hipd_reader != nullptr)
        take_hipd_packets(path, thread);
    if (PKTBUF_RING_LEN(&path->free_pkts) <= PKT_PATH_FREE_LOW)
        path->ops.fill(thread, &path->free_pkts, PKT_PATH_FREE_FILL);
    if (path->tset != nullptr)
        timerset_run(path->tset);
    pkt_path_flush(path, thread);
}

int pkt_path_flush(pkt_path* path, void* thread)
{
    run_steps(path, thread);
    return work_pending(path) ? 1 : 0;
}

int pkt_path_drain(pkt_path* path, void* thread)
{
    run_steps(path, thread);
    if (work_pending(path))
        return 0;
    if (PKTBUF_RING_LEN(&path->free_pkts) > 0)
        path->ops.free(thread, &path->free_pkts);
    return PKTBUF_RING_LEN(&path->free_pkts) == 0 ? 1 : 0;
}
