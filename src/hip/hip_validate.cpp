// Checks of the outer IP/UDP headers and of the HIP header.

#include "hip/hip_validate.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "common/LogRateLimiter.h"
#include "device/nk_bridge.h"
#include "hip/hip_util.h"

namespace {

// Header faults come from whoever sends a datagram: each fault is told once
// per source address every few seconds, with the count of its repeats.
constinit LogRateLimiter g_header_log;

void header_warning(const uint8_t* datagram, int length, int family, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void header_warning(const uint8_t* datagram, int length, int family, const char* format, ...)
{
    // The IP source address, where the datagram holds one.
    const int at = family == AF_INET6 ? 8 : 12, size = family == AF_INET6 ? 16 : 4;
    // The IP source address sits at bytes 12..15 for IPv4 and 8..23 for IPv6, and any other family
    // uses the IPv4 offsets. A datagram too short to hold the address is keyed with an empty
    // address, so the format alone sets the rate limit.
    LogRateLimiter::Line line = g_header_log.admit(format, datagram + at, length >= at + size ? size : 0);
    // An empty line means this fault from this source was already told within the window. The
    // repeat is only counted.
    if (!line)
        return;
    va_list args;
    va_start(args, format);
    hip_vwarning(line.suffix(), format, args);
    va_end(args);
}

} // namespace

void hip_vwarning(const char* suffix, const char* format, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    size_t end = strlen(text);
    // One trailing newline is dropped so that the suffix lands before the line end. The format
    // below puts the newline back.
    if (end > 0 && text[end - 1] == '\n')
        text[--end] = '\0';
    nk_clog_warning("%s%s\n", text, suffix);
}

int parse_outer_headers(const uint8_t* datagram, int length, int family, bool udp, sockaddr_storage* src,
                        sockaddr_storage* dst)
{
    // Both addresses are zeroed first, so ports, flow info and scope stay 0 when the datagram is
    // not UDP or is rejected later.
    std::memset(src, 0, sizeof(*src));
    std::memset(dst, 0, sizeof(*dst));
    int header = 0;
    int protocol = 0;
    if (family == AF_INET) {
        // 60 here and 80 below are the smallest IP header (20 for IPv4, 40 for IPv6) plus 40
        // bytes.
        if (length < 60) {
            header_warning(datagram, length, family, "Packet error: len of packet (%d) can't hold IP + HIPheader\n",
                           length);
            return HIP_CHECK_SYNTAX;
        }
        auto* s4 = reinterpret_cast<sockaddr_in*>(src);
        auto* d4 = reinterpret_cast<sockaddr_in*>(dst);
        s4->sin_family = d4->sin_family = AF_INET;
        std::memcpy(&s4->sin_addr, datagram + 12, 4);
        std::memcpy(&d4->sin_addr, datagram + 16, 4);
        // The UDP header follows the options, if any.
        header = (datagram[0] & 0x0f) * 4 < 20 ? 20 : (datagram[0] & 0x0f) * 4;
        protocol = datagram[9];
    } else {
        // This length check comes before the family check, so a short datagram of another family
        // is reported as a syntax error (-2), not -3.
        if (length < 80) {
            header_warning(datagram, length, family, "Packet error: len of packet (%d) can't hold IP + HIPheader\n",
                           length);
            return HIP_CHECK_SYNTAX;
        }
        if (family != AF_INET6) {
            header_warning(datagram, length, family, "Unsupported address family\n");
            return HIP_CHECK_UNSUPPORTED_FAMILY;
        }
        auto* s6 = reinterpret_cast<sockaddr_in6*>(src);
        auto* d6 = reinterpret_cast<sockaddr_in6*>(dst);
        s6->sin6_family = d6->sin6_family = AF_INET6;
        std::memcpy(&s6->sin6_addr, datagram + 8, 16);
        std::memcpy(&d6->sin6_addr, datagram + 24, 16);
        header = 40;
        protocol = datagram[6];
    }
    // Without UDP, only the addresses are filled in. Nothing past the IP header is checked.
    if (!udp)
        return 0;
    // With a 20-byte IPv4 header, the datagram needs at least 68 bytes: 8 of UDP header and 40
    // more.
    if (length <= header + 47) {
        header_warning(datagram, length, family, "Packet error: len of packet (%d) can't hold IP + UDP + HIP headers\n",
                       length);
        return HIP_CHECK_SYNTAX;
    }
    if (protocol != IPPROTO_UDP) {
        header_warning(datagram, length, family, "Packet error: IP protocol not UDP\n");
        return HIP_CHECK_NOT_UDP;
    }
    uint16_t ports[2];
    // The ports are the first four bytes of the UDP header and are already in network order, so
    // they go into sin_port unchanged. memcpy avoids an unaligned read.
    std::memcpy(ports, datagram + header, 4);
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(src)->sin_port = ports[0];
        reinterpret_cast<sockaddr_in*>(dst)->sin_port = ports[1];
    } else {
        reinterpret_cast<sockaddr_in6*>(src)->sin6_port = ports[0];
        reinterpret_cast<sockaddr_in6*>(dst)->sin6_port = ports[1];
    }
    return 0;
}

int check_hip_header(const uint8_t* datagram, int length, const sockaddr*, int family, int* hip_offset)
{
    if (family != AF_INET && family != AF_INET6)
        return HIP_CHECK_BAD_FAMILY;
    // hip_hdr_offset allows for IPv4 options and, over UDP, the UDP header and marker. It gives -1
    // when it cannot tell.
    int offset = hip_hdr_offset(datagram, length, family);
    if (offset < 0 || length - offset < HIP_HDR_LEN) {
        header_warning(datagram, length, family, "Packet error: len of packet (%d) can't hold IP + UDP + HIP headers\n",
                       length);
        return HIP_CHECK_SYNTAX;
    }
    hiphdr hdr;
    std::memcpy(&hdr, datagram + offset, sizeof hdr);
    // A next header other than none is only warned about, and the packet is still accepted.
    if (hdr.nxt_hdr != 0 && hdr.nxt_hdr != HIP_NXT_HDR_NONE)
        header_warning(datagram, length, family, "Packet warning: nxt_hdr %u, trailing data will be ignored!\n",
                       hdr.nxt_hdr);
    // The packet the header describes must lie within the bytes after the
    // IP and UDP headers, or the parameter walk would read past the datagram.
    if (hdr.hdr_len < 4 || (hdr.hdr_len + 1) * 8 > length - offset) {
        // Reached for hdr_len 0..3, or for example hdr_len 9 (80 bytes) when only 72 bytes follow
        // the offset.
        header_warning(datagram, length, family, "Packet error: hdr_len %u\n", hdr.hdr_len);
        return HIP_CHECK_SYNTAX;
    }
    if (hdr.packet_type == 0 || hdr.packet_type > 19) {
        header_warning(datagram, length, family, "Packet error: type %u\n", hdr.packet_type);
        return HIP_CHECK_SYNTAX;
    }
    // The top nibble is the version and the low nibble the reserved bits. Only version 1 passes; a
    // reserved value other than 1 is warned about and accepted.
    unsigned version = hdr.version_res >> 4, reserved = hdr.version_res & 0x0f;
    if (version != 1) {
        header_warning(datagram, length, family, "Packet error: version %u res %u\n", version, reserved);
        return HIP_CHECK_SYNTAX;
    }
    if (reserved != 1)
        header_warning(datagram, length, family,
                       "Packet warning: version %u res %u, unknown reserved bits set in HIP header!\n", version,
                       reserved);
    uint16_t control = ntohs(hdr.control);
    // The control field is read in host order. Bits other than the probe bit are logged and
    // ignored.
    if (control != 0 && control != HIP_CONTROL_PROBE)
        header_warning(datagram, length, family, "Ignoring control bits 0x%x in the HIP header.\n", control);
    // Over UDP the HIP checksum must be zero. The message shows the value in host order.
    if (hdr.checksum != 0) {
        header_warning(datagram, length, family, "HIP header encapsulated in UDP contains a non-zero checksum 0x%x\n",
                       ntohs(hdr.checksum));
        return HIP_CHECK_CHECKSUM;
    }
    *hip_offset = offset;
    return 0;
}

namespace {

// The value length a parameter type must have; 0 when any length goes.
bool fixed_length_ok(uint16_t type, int length)
{
    // Any type not listed takes any length. HMAC and HMAC_2 accept either the SHA-1 or the SHA-256
    // length.
    switch (type) {
    case PARAM_SOLUTION:
        return length == 20;
    case PARAM_SEQ:
        return length == 4;
    case PARAM_R1_COUNTER:
    case PARAM_PUZZLE:
        return length == 12;
    case PARAM_HMAC:
    case PARAM_HMAC_2:
        return length == HIP_HMAC_SHA1_LEN || length == HIP_HMAC_SHA256_LEN;
    default:
        return true;
    }
}

} // namespace

int hip_param_next_checked(const uint8_t* packet, int total, int* offset, hip_param* out, int* previous_type,
                           const char* packet_name)
{
    int at = *offset;
    int result = hip_param_next(packet, total, offset, out);
    if (result < 0) {
        uint16_t length = 0;
        // The length field is read only when a whole TLV head fits after the start offset;
        // otherwise the message reports length 0.
        if (at >= 0 && total - at >= TLV_HEAD_LEN)
            std::memcpy(&length, packet + at + 2, 2);
        length = ntohs(length);
        nk_clog_warning("TLV tells us to read past the end of the data, (%d > %d) malformed packet.\n",
                        at + TLV_HEAD_LEN + length, total);
        return -1;
    }
    if (result == 0)
        return 0;
    // Only types 2048..4095 are checked for order, and equal types pass. previous_type is set from
    // every type, so a ranged type after any higher type is also rejected. For example, 3000 then
    // 2500 fails, while 2500 then 3000 passes.
    if (out->type >= 2048 && out->type <= 4095) {
        if (out->type < *previous_type) {
            nk_clog_warning("Out of order TLV parameter, (%d > %d) malformed %s packet.\n", *previous_type, out->type,
                            packet_name);
            return -1;
        }
    }
    *previous_type = out->type;
    // A zero-length value is rejected for every type, even one that fixed_length_ok lets through.
    if (out->length == 0 || !fixed_length_ok(out->type, out->length)) {
        nk_clog_warning("TLV parameter %d has invalid length %d malformed %s packet.\n", out->type, out->length,
                        packet_name);
        return -1;
    }
    return 1;
}
