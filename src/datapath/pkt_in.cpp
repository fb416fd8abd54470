// The incoming packet path: every datagram from the UDP sockets.
//
//   input ring (datagrams, or the packet path's control messages)
//     -> sort by the first word: 0 HIP and 0xffffffff ICMP -> hip_pkts;
//        an SPI with an incoming SA (per-batch cache) -> esp_pkts;
//        an unknown SPI due for an answer -> icmp_pkts; the rest is freed
//     -> hip_pkts: ICMP parameter problems from an SA's peer ask hipd to
//        rekey; HIP packets go to hipd over the socket pair with fake headers
//     -> icmp_pkts: answered in place with an ICMP parameter problem over UDP
//     -> esp_pkts: decrypted under the entry's write lock; relay datagrams go
//        on unchanged, ARP requests for our addresses and the test reflector
//        go back through the tunnel (hairpin), the rest to the ingress policy
//     -> the thread's transmit operations
//
// Everything runs on the thread that owns the packet path; a batch stops
// before an output ring could overflow and leaves the rest in the input.

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/Clock.h"
#include "common/LogRateLimiter.h"
#include "datapath/L3Domain.h"
#include "datapath/esp.h"
#include "datapath/frame_rewrite.h"
#include "datapath/pkt_in.h"
#include "datapath/pkt_path_steps.h"
#include "datapath/pkt_steps_internal.h"
#include "datapath/sa_cache.h"
#include "datapath/sadb.h"
#include "device/nk_bridge.h"
#include "hip/espsp.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"

namespace {

constexpr uint32_t MARKER_HIP = 0;
constexpr uint32_t MARKER_ICMP = 0xffffffff;
constexpr int ICMP4_MIN_LEN = 36;
constexpr int ICMP6_MIN_LEN = 56;
constexpr int ICMP4_ANSWER_LEN = 40;
constexpr int ICMP6_ANSWER_LEN = 60;
constexpr int MARKER_AND_ICMP_LEN = 12;
constexpr int HIP_HEADER_LEN = 40;

// Whoever can send us a datagram can provoke the warnings below, one per
// datagram: they are counted per kind and source instead.
constinit LogRateLimiter g_rx_log;
const char kNotPeerIcmp[] = "ignoring UDP ICMP parameter problem for SPI 0x%08x from %s: not the peer of that SA%s\n";
const char kShortIcmp[] = "malformed UDP ICMP message (len=%d, min len=%zu)%s\n";
const char kShortIcmp6[] = "malformed UDP ICMP6 message (len=%d, min len=%zu)%s\n";
const char kMalformedHip[] =
    "%s: received malformed HIP packet len=%d, src=%s, dst=%s, hip_version=%u, src_hit=%s, dst_hit=%s%s\n";

LogRateLimiter::Line rx_log_line(const char* kind, const pkt_buf* pkt)
{
    return g_rx_log.admit(kind, reinterpret_cast<const sockaddr*>(&pkt->src_addr));
}

uint32_t first_word(const pkt_buf* pkt)
{
    uint32_t v;
    std::memcpy(&v, pkt->data + pkt->offset, 4);
    return v;
}

uint32_t word_at(const pkt_buf* pkt, int at)
{
    uint32_t v;
    std::memcpy(&v, pkt->data + pkt->offset + at, 4);
    return v;
}

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        auto& x = reinterpret_cast<const sockaddr_in&>(a);
        auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
    }
    if (a.ss_family == AF_INET6) {
        auto& x = reinterpret_cast<const sockaddr_in6&>(a);
        auto& y = reinterpret_cast<const sockaddr_in6&>(b);
        return std::memcmp(&x.sin6_addr, &y.sin6_addr, 16) == 0 && x.sin6_port == y.sin6_port;
    }
    return false;
}

// A parameter problem names one of our outgoing SPIs: the peer lost it and
// hipd starts over.
// SPIs travel in the clear, so only the SA's own peer may ask for that.
void peer_parameter_problem(const pkt_buf* pkt, uint32_t spi_word)
{
    const uint32_t spi = ntohl(spi_word);
    int direction = 0;
    hip_sadb_entry* e = hip_sadb_lookup_spi(spi, nullptr, &direction);
    bool from_peer = false;
    if (e && direction == SADB_ENTRY_DIR_OUT && hip_rdlock(&e->entry_lock, "underlay_rx_pkts") == 0) {
        from_peer = e->dst_addrs && same_endpoint(e->dst_addrs->addr, pkt->src_addr);
        hip_unlock(&e->entry_lock, "underlay_rx_pkts");
    }
    if (!from_peer) {
        if (LogRateLimiter::Line line = rx_log_line(kNotPeerIcmp, pkt)) {
            char from[64];
            nk_clog_warning(kNotPeerIcmp, spi,
                            sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->src_addr), from, sizeof from),
                            line.suffix());
        }
        return;
    }
    esp_peer_lost_spi(spi_word);
}

void icmp_from_peer(const pkt_buf* pkt)
{
    const uint8_t* p = pkt->data + pkt->offset;
    if (pkt->src_addr.ss_family == AF_INET) {
        if (pkt->len < ICMP4_MIN_LEN) {
            if (LogRateLimiter::Line line = rx_log_line(kShortIcmp, pkt))
                nk_clog_warning(kShortIcmp, pkt->len, static_cast<size_t>(ICMP4_MIN_LEN), line.suffix());
        } else if (p[4] == 12) {
            peer_parameter_problem(pkt, word_at(pkt, 32));
        } else {
            nk_clog_info("received ICMP type that is not param problem\n");
        }
    } else if (pkt->src_addr.ss_family == AF_INET6) {
        if (pkt->len < ICMP6_MIN_LEN) {
            if (LogRateLimiter::Line line = rx_log_line(kShortIcmp6, pkt))
                nk_clog_warning(kShortIcmp6, pkt->len, static_cast<size_t>(ICMP6_MIN_LEN), line.suffix());
        } else if (p[4] == 4) {
            peer_parameter_problem(pkt, word_at(pkt, 52));
        } else {
            nk_clog_info("received ICMP6 type that is not param problem\n");
        }
    }
}

bool is_orchid(const uint8_t* hit)
{
    return hit[0] == 0x20 && hit[1] == 0x01 && hit[2] == 0x00 && (hit[3] & 0xf0) == 0x10;
}

void log_malformed_hip(const pkt_buf* pkt)
{
    LogRateLimiter::Line line = rx_log_line(kMalformedHip, pkt);
    if (!line)
        return;
    const uint8_t* hip = pkt->data + pkt->offset + 4;
    const bool whole = pkt->len >= 4 + HIP_HEADER_LEN;
    char src[64], dst[64], src_hit[INET6_ADDRSTRLEN] = "", dst_hit[INET6_ADDRSTRLEN] = "";
    if (whole) {
        inet_ntop(AF_INET6, hip + 8, src_hit, sizeof src_hit);
        inet_ntop(AF_INET6, hip + 24, dst_hit, sizeof dst_hit);
    }
    nk_clog_warning(kMalformedHip, "underlay_rx_pkts", pkt->len,
                    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->src_addr), src, sizeof src),
                    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->dst_addr), dst, sizeof dst),
                    whole ? hip[3] >> 4 : 0u, src_hit, dst_hit, line.suffix());
}

// Makes room for the 12-byte socket-pair header in front of the packet.
void ensure_headroom(pkt_buf* pkt, int need)
{
    if (pkt->offset >= need)
        return;
    std::memmove(pkt->data + need, pkt->data + pkt->offset, static_cast<size_t>(pkt->len));
    pkt->offset = need;
}

void hip_to_hipd(pkt_buf* pkt)
{
    const uint8_t* hip = pkt->data + pkt->offset + 4;
    const int family = pkt->dst_addr.ss_family;
    if ((family != AF_INET && family != AF_INET6) || pkt->len < 4 + HIP_HEADER_LEN || hip[3] >> 4 != 1 ||
        !is_orchid(hip + 8) || !is_orchid(hip + 24))
        log_malformed_hip(pkt);
    insert_fake_l34_headers(pkt);
    if (pkt->len + static_cast<int>(ESPSP_HIP_PACKET_HEADER_LEN) > BUFF_LEN)
        return;
    ensure_headroom(pkt, ESPSP_HIP_PACKET_HEADER_LEN);
    uint8_t* header = pkt->data + pkt->offset - ESPSP_HIP_PACKET_HEADER_LEN;
    std::memset(header, 0, ESPSP_HIP_PACKET_HEADER_LEN);
    header[0] = family == AF_INET ? ESP_HIP_PACKET_V4 : family == AF_INET6 ? ESP_HIP_PACKET_V6 : 0;
    const uint32_t value = htonl(static_cast<uint32_t>(pkt->len));
    std::memcpy(header + 4, &value, 4);
    const uint32_t ifindex = static_cast<uint32_t>(pkt->in_ifindex);
    std::memcpy(header + 8, &ifindex, 4);
    pkt->offset -= ESPSP_HIP_PACKET_HEADER_LEN;
    pkt->len += ESPSP_HIP_PACKET_HEADER_LEN;
    espsp_write(pkt->data + pkt->offset, static_cast<size_t>(pkt->len), "esp_receive_udp_hip_packet()");
}

// The ESP datagram with an unknown SPI becomes, in place, the answer to its
// sender: marker, ICMP parameter problem, the fake IP header and the first 8
// ESP bytes (SPI and sequence number).
bool icmp_answer(pkt_buf* pkt)
{
    const uint32_t spi = ntohl(first_word(pkt));
    char own[64], peer[64];
    nk_clog_info("Tx UDP ICMP parameter problem from %s to %s for SPI 0x%08x\n",
                 sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->dst_addr), own, sizeof own),
                 sockaddr_to_str(reinterpret_cast<const sockaddr*>(&pkt->src_addr), peer, sizeof peer), spi);
    uint8_t esp_head[8];
    std::memcpy(esp_head, pkt->data + pkt->offset, 8);
    if (insert_fake_l34_headers(pkt) != 1)
        return false;
    std::swap(pkt->src_addr, pkt->dst_addr);
    pkt->out_ifindex = pkt->in_ifindex;
    pkt->type = PKT_TYPE_ICMP_UDP;
    const bool v4 = pkt->dst_addr.ss_family == AF_INET;
    // Only the fake IP header and the 8 bytes behind it stay.
    pkt->len = (v4 ? 20 : 40) + 8;
    ensure_headroom(pkt, MARKER_AND_ICMP_LEN);
    PKT_STEPS_ASSERT(pkt->dst_addr.ss_family == AF_INET || pkt->dst_addr.ss_family == AF_INET6);
    uint8_t* p = pkt->data + pkt->offset - MARKER_AND_ICMP_LEN;
    std::memset(p, 0, MARKER_AND_ICMP_LEN);
    std::memset(p, 0xff, 4);
    if (v4) {
        p[4] = 12;
        p[8] = 20;
    } else {
        p[4] = 4;
        p[11] = 40;
    }
    const int ip_len = v4 ? 20 : 40;
    // The fake UDP header's place takes the first ESP bytes.
    std::memcpy(p + MARKER_AND_ICMP_LEN + ip_len, esp_head, 8);
    pkt->offset -= MARKER_AND_ICMP_LEN;
    pkt->len = v4 ? ICMP4_ANSWER_LEN : ICMP6_ANSWER_LEN;
    return true;
}

// Anyone can send ESP with an unknown SPI from a forged source: the answer
// must never be larger than what provoked it. Real ESP of a lost SA is.
bool answer_is_no_larger(const pkt_buf* pkt)
{
    return pkt->len >= (pkt->src_addr.ss_family == AF_INET ? ICMP4_ANSWER_LEN : ICMP6_ANSWER_LEN);
}

// The incoming SA of the SPI word, through the batch's cache.
hip_sadb_entry* incoming_entry(sa_cache& cache, uint32_t spi_word)
{
    hip_sadb_entry* entry = nullptr;
    if (sa_cache_find(cache, spi_word, &entry))
        return entry;
    int direction = 0;
    entry = hip_sadb_lookup_spi(ntohl(spi_word), nullptr, &direction);
    if (entry && direction != SADB_ENTRY_DIR_IN)
        entry = nullptr;
    sa_cache_store(cache, spi_word, entry);
    return entry;
}

// An ARP request from the peer's side for one of our own addresses, asked by
// the sender for itself: the L3 domain answers it back through the tunnel.
bool arp_hairpin(const pkt_path* pp, pkt_buf* q)
{
    const uint8_t* f = q->data + q->offset;
    const bool request = q->len > 41 && f[12] == 0x08 && f[13] == 0x06 && f[14] == 0 && f[15] == 1 && f[16] == 0x08 &&
                         f[17] == 0 && f[18] == 6 && f[19] == 4 && f[20] == 0 && f[21] == 1 &&
                         std::memcmp(f + 22, f + 6, 6) == 0;
    return request && pp->l3domain && l3domain_arp_reply(pp->l3domain, q);
}

// The test reflector sends a unicast IP frame back with addresses swapped.
bool reflect(pkt_buf* q)
{
    uint8_t* f = q->data + q->offset;
    if (q->len < 14 || (f[0] & 1))
        return false;
    const int l2 = frame_l2_len(f, q->len);
    const uint16_t type = read_be16(f + l2 - 2);
    uint8_t* ip = f + l2;
    int at = 0, size = 0;
    if (type == 0x0800 && q->len >= l2 + 20 && ip[0] >> 4 == 4 && (ip[0] & 0xf) >= 5 &&
        l2 + 4 * (ip[0] & 0xf) <= q->len) {
        at = 12;
        size = 4;
    } else if (type == 0x86dd && q->len >= l2 + 40 && ip[0] >> 4 == 6) {
        at = 8;
        size = 16;
    } else {
        return false;
    }
    uint8_t tmp[16];
    std::memcpy(tmp, ip + at, size);
    std::memcpy(ip + at, ip + at + size, size);
    std::memcpy(ip + at + size, tmp, size);
    uint8_t mac[6];
    std::memcpy(mac, f, 6);
    std::memcpy(f, f + 6, 6);
    std::memcpy(f + 6, mac, 6);
    return true;
}

void decrypt_esp(pkt_path* pp, void* thread, int64_t now, pktbuf_ring* esp_pkts, pktbuf_ring* overlay_pkts,
                 pktbuf_ring* hairpin_pkts)
{
    while (PKTBUF_RING_LEN(esp_pkts) > 0) {
        pkt_buf* p = pktbuf_ring_pop(esp_pkts);
        pkt_buf* q = pkt_steps_take(pp, thread);
        if (!q) {
            nk_clog_warning("%s: failed to obtain free packet buffer\n", "underlay_rx_pkts");
            pkt_steps_release(pp, thread, p);
            continue;
        }
        hip_sadb_entry* e = p->entry;
        int rc = -1;
        if (hip_wrlock(&e->entry_lock, "underlay_rx_pkts") == 0) {
            if (e->uauth_allowed.load(std::memory_order_relaxed) != 0) {
                rc = esp_decrypt_pkt(p, q, e, now, pp->use_evp);
                q->lsi32 = reinterpret_cast<const sockaddr_in*>(&e->lsi)->sin_addr.s_addr;
            }
            hip_unlock(&e->entry_lock, "underlay_rx_pkts");
        }
        if (rc < 0) {
            pkt_steps_release(pp, thread, p);
            pkt_steps_release(pp, thread, q);
            continue;
        }
        if (rc == 2) {
            PKT_STEPS_ASSERT(p->dst_addr.ss_family == AF_INET || p->dst_addr.ss_family == AF_INET6);
            pktbuf_ring_push(&pp->underlay_tx_pkts, q);
        } else if (arp_hairpin(pp, q) || (HCNF.enable_test_reflector && reflect(q))) {
            pktbuf_ring_push(hairpin_pkts, q);
        } else {
            pktbuf_ring_push(overlay_pkts, q);
        }
        pkt_steps_release(pp, thread, p);
    }
}

void ingress_policy(pkt_path* pp, void* thread, pktbuf_ring* overlay_pkts)
{
    if (PKTBUF_RING_ROOM(&pp->free_pkts) < PKTBUF_RING_LEN(overlay_pkts))
        pp->ops.free(thread, &pp->free_pkts);
    while (PKTBUF_RING_LEN(overlay_pkts) > 0) {
        pkt_buf* q = pktbuf_ring_pop(overlay_pkts);
        if (q->len < 14) {
            pkt_steps_release(pp, thread, q);
            continue;
        }
        hipcfg_policy_result verdict {};
        verdict.action = POLICY_CHECK_RESULT_DROP;
        hipcfg_packetPolicyCheck(q->in_port_group_id, q->data + q->offset, static_cast<size_t>(q->len), &verdict);
        switch (verdict.action) {
        case POLICY_CHECK_RESULT_DROP:
            pkt_steps_release(pp, thread, q);
            break;
        case POLICY_CHECK_RESULT_TX_PG:
            q->out_port_group_id = static_cast<int32_t>(verdict.value);
            pktbuf_ring_push(&pp->overlay_tx_pkts, q);
            break;
        case POLICY_CHECK_RESULT_TX_FLOOD_LOCAL:
            pktbuf_ring_push(&pp->overlay_tx_pkts, q);
            break;
        default:
            nk_clog_error("Ingress policy check returned unexpected action: 0x%02x\n", verdict.action);
            pkt_steps_release(pp, thread, q);
        }
    }
}

} // namespace

int insert_fake_l34_headers(pkt_buf* pkt)
{
    const int family = pkt->src_addr.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        nk_clog_notice("%s non-IP packet (family=%d) received\n", "insert_fake_l34_headers", family);
        return 0;
    }
    const int s = family == AF_INET ? 28 : 48;
    if (pkt->offset < s) {
        nk_clog_notice("%s: packet buffer didn't include enough head room, moving packet payload\n",
                       "insert_fake_l34_headers");
        if (s + 14 + pkt->len > BUFF_LEN) {
            nk_clog_notice("%s: packet buffer is too small", "insert_fake_l34_headers");
            return 0;
        }
        std::memmove(pkt->data + s + 14, pkt->data + pkt->offset, static_cast<size_t>(pkt->len));
        pkt->offset = s + 14;
    }
    uint8_t* h = pkt->data + pkt->offset - s;
    std::memset(h, 0, static_cast<size_t>(s));
    const uint16_t udp_len = htons(static_cast<uint16_t>(pkt->len));
    uint8_t* udp;
    uint16_t sport, dport;
    if (family == AF_INET) {
        auto* src = reinterpret_cast<const sockaddr_in*>(&pkt->src_addr);
        auto* dst = reinterpret_cast<const sockaddr_in*>(&pkt->dst_addr);
        h[0] = 0x45;
        h[8] = 64;
        h[9] = 17;
        std::memcpy(h + 12, &src->sin_addr, 4);
        std::memcpy(h + 16, &dst->sin_addr, 4);
        sport = src->sin_port;
        dport = pkt->dst_addr.ss_family == AF_INET ? dst->sin_port : 0;
        udp = h + 20;
    } else {
        auto* src = reinterpret_cast<const sockaddr_in6*>(&pkt->src_addr);
        auto* dst = reinterpret_cast<const sockaddr_in6*>(&pkt->dst_addr);
        h[0] = 0x60;
        std::memcpy(h + 4, &udp_len, 2);
        h[6] = 17;
        h[7] = 64;
        std::memcpy(h + 8, &src->sin6_addr, 16);
        std::memcpy(h + 24, &dst->sin6_addr, 16);
        sport = src->sin6_port;
        dport = pkt->dst_addr.ss_family == AF_INET6 ? dst->sin6_port : 0;
        udp = h + 40;
    }
    std::memcpy(udp, &sport, 2);
    std::memcpy(udp + 2, &dport, 2);
    std::memcpy(udp + 4, &udp_len, 2);
    pkt->offset -= s;
    pkt->len += s;
    return 1;
}

void esp_receive_udp_hip_packet(pkt_path* pp, void* thread, pktbuf_ring* input)
{
    const int64_t now = Clock::monotonicMicros();
    pktbuf_ring hip_pkts {}, esp_pkts {}, icmp_pkts {}, overlay_pkts {}, hairpin_pkts {};
    sa_cache cache {};
    if (PKTBUF_RING_ROOM(&pp->free_pkts) < PKTBUF_RING_LEN(input))
        pp->ops.free(thread, &pp->free_pkts);

    while (PKTBUF_RING_LEN(input) > 0 && PKTBUF_RING_LEN(&hip_pkts) < PKTBUF_RING_ROOM(&pp->free_pkts) &&
           PKTBUF_RING_LEN(&esp_pkts) < PKTBUF_RING_ROOM(&pp->overlay_tx_pkts) &&
           PKTBUF_RING_LEN(&esp_pkts) + PKTBUF_RING_LEN(&icmp_pkts) < PKTBUF_RING_ROOM(&pp->underlay_tx_pkts)) {
        pkt_buf* pkt = pktbuf_ring_pop(input);
        if (pkt->type == PKT_TYPE_CONTROL) {
            if (pkt->entry)
                hip_sadb_remove_entry(pkt->entry);
            pkt_steps_release(pp, thread, pkt);
            continue;
        }
        if (pkt->len <= 7) {
            pkt_steps_release(pp, thread, pkt);
            continue;
        }
        PKT_STEPS_ASSERT(pkt->src_addr.ss_family != 0);
        const uint32_t word = first_word(pkt);
        if (word == MARKER_HIP || word == MARKER_ICMP) {
            pktbuf_ring_push(&hip_pkts, pkt);
            continue;
        }
        pkt->entry = incoming_entry(cache, word);
        if (pkt->entry)
            pktbuf_ring_push(&esp_pkts, pkt);
        else if (HCNF.icmp_timeout != 0 && !relay_unknown_spi_answers_held() && answer_is_no_larger(pkt) &&
                 track_spi_for_icmp(ntohl(word), now) != 0)
            pktbuf_ring_push(&icmp_pkts, pkt);
        else
            pkt_steps_release(pp, thread, pkt);
    }

    while (PKTBUF_RING_LEN(&hip_pkts) > 0) {
        pkt_buf* pkt = pktbuf_ring_pop(&hip_pkts);
        if (first_word(pkt) == MARKER_ICMP)
            icmp_from_peer(pkt);
        else
            hip_to_hipd(pkt);
        pkt_steps_release(pp, thread, pkt);
    }

    while (PKTBUF_RING_LEN(&icmp_pkts) > 0) {
        pkt_buf* pkt = pktbuf_ring_pop(&icmp_pkts);
        if (icmp_answer(pkt))
            pktbuf_ring_push(&pp->underlay_tx_pkts, pkt);
        else
            pkt_steps_release(pp, thread, pkt);
    }

    decrypt_esp(pp, thread, now, &esp_pkts, &overlay_pkts, &hairpin_pkts);
    ingress_policy(pp, thread, &overlay_pkts);
    if (PKTBUF_RING_LEN(&hairpin_pkts) > 0)
        encrypt_plaintext_pkts(pp, thread, now, &hairpin_pkts);
    if (PKTBUF_RING_LEN(&pp->underlay_tx_pkts) > 0)
        pp->ops.transmit_underlay(thread, &pp->underlay_tx_pkts);
    if (PKTBUF_RING_LEN(&pp->overlay_tx_pkts) > 0)
        pp->ops.transmit_overlay(thread, &pp->overlay_tx_pkts);
}
