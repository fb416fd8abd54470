// ICMP answers and TCP MSS clamping for overlay frames (frame_rewrite.h).

#include "datapath/frame_rewrite.h"

#include <cstring>

#include <netinet/in.h>

#include "datapath/pktbuf.h"
#include "device/nk_bridge.h"
#include "hip/hip_util.h"

namespace {

constexpr uint16_t ETH_IPV4 = 0x0800;
constexpr uint16_t ETH_IPV6 = 0x86dd;
constexpr uint16_t ETH_VLAN = 0x8100;
// This is 20 bytes of IP header, 8 of ICMP header and the 28-byte quote.
constexpr int ICMP_ANSWER_IP_LEN = 56;
// The quote is the original IPv4 header without options (20 bytes) plus the first 8 bytes behind
// it.
constexpr int ICMP_QUOTE_LEN = 28;
constexpr uint8_t IPPROTO_TCP_BYTE = 6;
constexpr uint16_t MSS_INSERTED = 536;

uint16_t fold(uint32_t sum)
{
    // A second fold absorbs the carry of the first. For example, 0x1ffff gives 0x10000, then
    // 0x0001.
    sum = (sum & 0xffff) + (sum >> 16);
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// The checksum after one 16-bit word of the covered data changed from old to
// new, without a new pass over the data.
uint16_t checksum_adjust(uint16_t checksum, uint16_t old_word, uint16_t new_word)
{
    // The complement of the old word is added and the new word added, to the uncomplemented
    // checksum, then the result is folded and complemented again.
    uint32_t sum = static_cast<uint16_t>(~checksum);
    sum += static_cast<uint16_t>(~old_word);
    sum += new_word;
    return static_cast<uint16_t>(~fold(sum));
}

// A checksum field never carries 0 here: 0xffff stands for it.
uint16_t nonzero(uint16_t checksum)
{
    return checksum == 0 ? 0xffff : checksum;
}

uint16_t ethertype(const uint8_t* frame, int l2)
{
    // The EtherType is the last two bytes of the layer-2 header: offset 12 untagged, 16 with a
    // VLAN tag.
    return read_be16(frame + l2 - 2);
}

// IPv4 with a complete header inside the frame; its length in bytes, or 0.
int ipv4_header_len(const uint8_t* frame, int len, int l2)
{
    if (len < l2 + 20 || ethertype(frame, l2) != ETH_IPV4 || frame[l2] >> 4 != 4)
        return 0;
    int ihl = frame[l2] & 0x0f;
    // An IHL below 5 is not a valid header; a header running past the frame's end is rejected.
    if (ihl < 5 || l2 + 4 * ihl > len)
        return 0;
    return 4 * ihl;
}

} // namespace

int frame_l2_len(const uint8_t* frame, int len)
{
    // Only a single 802.1Q tag is recognised.
    return len >= 18 && read_be16(frame + 12) == ETH_VLAN ? 18 : 14;
}

uint32_t inet_sum(const uint8_t* data, size_t len, uint32_t sum)
{
    // Eight bytes at a time in the host's order with the end-around carry;
    // the ones-complement sum does not care about the order until the fold.
    uint64_t acc = 0;
    while (len >= 8) {
        uint64_t word;
        memcpy(&word, data, 8);
        acc += word;
        // If the addition wrapped, acc ended below word, and the lost carry is added back.
        acc += acc < word ? 1 : 0;
        data += 8;
        len -= 8;
    }
    if (len > 0) {
        uint64_t word = 0;
        memcpy(&word, data, len);
        acc += word;
        acc += acc < word ? 1 : 0;
    }
    acc = (acc & 0xffffffff) + (acc >> 32);
    acc = (acc & 0xffffffff) + (acc >> 32);
    uint16_t host = fold(static_cast<uint32_t>(acc));
    // The host-order sum is read back as big-endian bytes, giving the network-order value on any
    // host. An odd final byte was zero-padded, matching the checksum's rule.
    uint8_t bytes[2];
    memcpy(bytes, &host, 2);
    // The result is a folded partial sum and can be passed as sum to a further call.
    return fold(sum + read_be16(bytes));
}

uint16_t inet_sum_checksum(uint32_t sum)
{
    return nonzero(static_cast<uint16_t>(~fold(sum)));
}

uint16_t inet_checksum(const uint8_t* data, int len)
{
    // Unlike inet_sum_checksum, this may return 0.
    return static_cast<uint16_t>(~fold(inet_sum(data, len > 0 ? static_cast<size_t>(len) : 0, 0)));
}

uint16_t ipv4_header_checksum(const uint8_t* header, int words)
{
    // words counts 32-bit words, as in the IHL field.
    return nonzero(inet_checksum(header, 4 * words));
}

// The frame is rewritten in place into an ICMP error back to its sender. It returns 1 on success,
// 0 when the frame is left unanswered.
int construct_icmp_response(pkt_buf* pkt, const icmp_response_spec& spec, const sockaddr* source)
{
    uint8_t* f = pkt->data + pkt->offset;
    if (pkt->len < 14) {
        nk_clog_info("%s non-IPv4 packet (ethertype 0x%04x)\n", "construct_icmp_response", 0);
        return 0;
    }
    const int l2 = frame_l2_len(f, pkt->len);
    if (pkt->len < l2 || ethertype(f, l2) != ETH_IPV4) {
        nk_clog_info("%s non-IPv4 packet (ethertype 0x%04x)\n", "construct_icmp_response",
                     pkt->len < l2 ? 0 : ethertype(f, l2));
        return 0;
    }
    if (source && source->sa_family != AF_INET) {
        nk_clog_error("%s called with non-IPv4 source address (sa_family=%d) and IPv4 packet\n",
                      "construct_icmp_response", source->sa_family);
        return 0;
    }
    // Only the ICMP error types are accepted: destination unreachable, redirect, time exceeded and
    // parameter problem.
    if (spec.type != 3 && spec.type != 5 && spec.type != 11 && spec.type != 12) {
        nk_clog_error("%s called with non-response ICMP message type %d\n", "construct_icmp_response", spec.type);
        return 0;
    }
    // The answer needs l2 + 56 bytes behind the offset, which may be more than the frame holds.
    if (pkt->offset + l2 + ICMP_ANSWER_IP_LEN > BUFF_LEN)
        return 0;

    uint8_t mac[6];
    std::memcpy(mac, f, 6);
    std::memmove(f, f + 6, 6);
    std::memcpy(f + 6, mac, 6);
    // A frame too short for the quote is padded with zeros to 28 bytes.
    if (pkt->len < l2 + ICMP_QUOTE_LEN)
        std::memset(f + pkt->len, 0, static_cast<size_t>(l2 + ICMP_QUOTE_LEN - pkt->len));

    uint8_t* ip = f + l2;
    uint8_t* quote = ip + ICMP_QUOTE_LEN;
    // The first 28 bytes of the original IP packet move behind the new IP and ICMP headers.
    std::memmove(quote, ip, ICMP_QUOTE_LEN);
    std::memset(ip, 0, ICMP_QUOTE_LEN);
    // The fields are set to version 4 with a 5-word header, TTL 64 and protocol 1 (ICMP).
    ip[0] = 0x45;
    write_be16(ip + 2, ICMP_ANSWER_IP_LEN);
    ip[8] = 64;
    ip[9] = 1;
    // Without a given source, the answer comes from the original packet's destination.
    if (source)
        std::memcpy(ip + 12, &reinterpret_cast<const sockaddr_in*>(source)->sin_addr, 4);
    else
        std::memcpy(ip + 12, quote + 16, 4);
    std::memcpy(ip + 16, quote + 12, 4);

    uint8_t* icmp = ip + 20;
    icmp[0] = spec.type;
    icmp[1] = spec.code;
    // Time exceeded keeps the 4 bytes after the checksum zero; the other types take spec.data.
    if (spec.type != 11)
        std::memcpy(icmp + 4, spec.data, 4);
    // The ICMP checksum covers its 8-byte header and the 28-byte quote.
    write_be16(icmp + 2, nonzero(inet_checksum(icmp, ICMP_ANSWER_IP_LEN - 20)));
    write_be16(ip + 10, ipv4_header_checksum(ip, 5));

    pkt->len = l2 + ICMP_ANSWER_IP_LEN;
    // The answer leaves through the port group the frame arrived on.
    pkt->out_port_group_id = pkt->in_port_group_id;
    pkt->in_port_group_id = -1;
    return 1;
}

bool overlay_mtu_answer(pkt_buf* pkt, int mtu)
{
    const uint8_t* f = pkt->data + pkt->offset;
    if (pkt->len < 14)
        return false;
    const int l2 = frame_l2_len(f, pkt->len);
    // An answer is sent only for IPv4 with the Don't Fragment bit set and an IP packet longer than
    // mtu.
    if (ipv4_header_len(f, pkt->len, l2) == 0 || !(f[l2 + 6] & 0x40) || pkt->len <= l2 + mtu)
        return false;
    // This is "fragmentation needed": two zero bytes, then the MTU big-endian. For example, mtu
    // 1400 gives 0x05 0x78.
    icmp_response_spec spec {3, 4, {0, 0, static_cast<uint8_t>(mtu >> 8), static_cast<uint8_t>(mtu)}};
    return construct_icmp_response(pkt, spec, nullptr) == 1;
}

void clamp_tcp_mss(pkt_buf* pkt, int mtu)
{
    uint8_t* f = pkt->data + pkt->offset;
    const int len = pkt->len;
    if (len < 14)
        return;
    const int l2 = frame_l2_len(f, len);
    int h = ipv4_header_len(f, len, l2);
    // Anything that is not well-formed IPv4 is tried as IPv6, with no extension headers.
    const bool v6 = h == 0;
    if (!v6) {
        if (f[l2 + 9] != IPPROTO_TCP_BYTE)
            return;
    } else {
        if (len < l2 + 40 || ethertype(f, l2) != ETH_IPV6 || f[l2 + 6] != IPPROTO_TCP_BYTE)
            return;
        h = 40;
    }
    const int t = l2 + h;
    // Only segments with SYN set carry the MSS option.
    if (t + 20 > len || !(f[t + 13] & 0x02))
        return;
    // For example, mtu 1400 with a 20-byte IPv4 header gives 1360.
    const int clamp = mtu - h - 20;
    const int data_offset = f[t + 12] >> 4;
    const int end = t + 4 * data_offset;
    if (end > len)
        return;

    // Options are walked only when the data offset exceeds 5 words. Kind 0 ends the list and kind
    // 1 is one byte of padding.
    for (int i = t + 20; data_offset > 5 && i < end;) {
        const uint8_t kind = f[i];
        if (kind == 0)
            break;
        if (kind == 1) {
            i++;
            continue;
        }
        // A length below 2 would never advance: the options are broken, leave the segment.
        if (i + 1 >= end || f[i + 1] < 2)
            return;
        if (kind == 2 && f[i + 1] == 4 && i + 4 <= end) {
            const uint16_t value = read_be16(f + i + 2);
            // The MSS is only ever lowered, with the checksum adjusted for that one word.
            if (clamp < value) {
                write_be16(f + i + 2, static_cast<uint16_t>(clamp));
                write_be16(f + t + 16,
                           nonzero(checksum_adjust(read_be16(f + t + 16), value, static_cast<uint16_t>(clamp))));
            }
            // The segment is done after the first MSS option, whether or not it was changed.
            return;
        }
        i += f[i + 1];
    }

    // Inserting the option needs 4 bytes of headroom, and the data offset must be able to grow by
    // one word.
    if (pkt->offset < 4 || data_offset == 15) {
        nk_clog_info("%s: unable to clamp TCP MSS pkt_headroom=%d, tcp_data_offset=%d\n", "clamp_tcp_mss", pkt->offset,
                     data_offset);
        return;
    }
    if (v6) {
        nk_clog_info("%s: clamping TCP without MSS option over IPv6 is not implemented.\n", "clamp_tcp_mss");
        return;
    }
    // Headers 4 bytes forward: the gap behind the fixed TCP header takes the option.
    std::memmove(f - 4, f, static_cast<size_t>(t + 20));
    pkt->offset -= 4;
    pkt->len += 4;
    f -= 4;
    uint8_t* ip = f + l2;
    const uint16_t total = read_be16(ip + 2);
    write_be16(ip + 2, static_cast<uint16_t>(total + 4));
    // The IP checksum is adjusted for the changed total-length word.
    write_be16(ip + 10, nonzero(checksum_adjust(read_be16(ip + 10), total, static_cast<uint16_t>(total + 4))));

    uint8_t* tcp = f + t;
    const uint16_t old_word = read_be16(tcp + 12);
    tcp[20] = 2;
    tcp[21] = 4;
    write_be16(tcp + 22, MSS_INSERTED);
    // The high nibble is the data offset, and it grows by one 32-bit word.
    tcp[12] = static_cast<uint8_t>(tcp[12] + 0x10);
    // The TCP length in the pseudo-header grows by the 4 inserted bytes.
    const uint16_t tcp_len = static_cast<uint16_t>(total - h);
    uint16_t sum = read_be16(tcp + 16);
    // The adjustments cover the offset word, the option's kind and length word, its MSS value
    // (each replacing zero), and the pseudo-header length.
    sum = checksum_adjust(sum, old_word, read_be16(tcp + 12));
    sum = checksum_adjust(sum, 0, 0x0204);
    sum = checksum_adjust(sum, 0, MSS_INSERTED);
    sum = checksum_adjust(sum, tcp_len, static_cast<uint16_t>(tcp_len + 4));
    write_be16(tcp + 16, nonzero(sum));
}
