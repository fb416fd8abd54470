/*
 * Shared helpers for the HIP engine: address and port formatting, Internet checksums, log
 * formatting, lock wrappers, random numbers and small conversions. Checksums add 16-bit words in
 * network order over an IPv4 or IPv6 pseudo header and fold the carries, except hit_pair_checksum,
 * which adds words in memory order and leaves its sum uncomplemented. hip_addr_to_str and
 * hip_addr_port_to_str return one static buffer each, overwritten by the next call, so two calls
 * in one log statement print the same text. The other formatters write into buffers the caller
 * supplies. The lock wrappers log pthread errors and pass the error code through unchanged.
 */
#include "hip/hip_util.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

#include "common/Clock.h"
#include "common/StringUtils.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_globals.h"

namespace {

// Two hex digits per byte plus at most one separator per 4 bytes: 455 bytes need 910 + 114
// characters and still fit, while 456 bytes exceed the limit and only the length is logged.
constexpr int kHexDumpMax = 1023;
constexpr size_t kEventLine = 1280;
// Caps the caller's message so that the text of both association ends still has room in the line.
constexpr int kEventMessageMax = 481;

// Any family other than AF_INET is read as IPv6, so callers check the family first.
const void* addrBytes(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    return &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
}

// Returns the port in host order, or 0 for a family that has no port.
uint16_t portOf(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
    if (addr->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
    return 0;
}

// Ones-complement sum of 16-bit words in memory (network) order.
uint32_t sumWords(const uint8_t* data, size_t length, uint32_t sum)
{
    // An odd trailing byte is added as the high half of a word, so bytes 01 02 03 add 0x0102 +
    // 0x0300.
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
    if (length & 1)
        sum += static_cast<uint32_t>(data[length - 1] << 8);
    return sum;
}

uint16_t fold(uint32_t sum)
{
    // Folds carries back into the low 16 bits until none remain, so 0x1FFFE becomes 0xFFFE + 1 =
    // 0xFFFF.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

// Internet checksum (network order result) over the IPv4 or IPv6 pseudo
// header of that protocol, then the data.
uint16_t pseudoChecksum(const uint8_t* data, uint32_t length, const sockaddr* src, const sockaddr* dst,
                        uint8_t protocol)
{
    uint32_t sum = 0;
    // The IPv4 pseudo header adds the addresses, the protocol and the 16-bit length; the IPv6 one
    // adds the 32-bit length as two words. Because the sum is commutative, the order of the terms
    // does not change the result.
    if (src->sa_family == AF_INET) {
        sum = sumWords(static_cast<const uint8_t*>(addrBytes(src)), 4, sum);
        sum = sumWords(static_cast<const uint8_t*>(addrBytes(dst)), 4, sum);
        sum += protocol;
        sum += length & 0xFFFF;
    } else {
        sum = sumWords(static_cast<const uint8_t*>(addrBytes(src)), 16, sum);
        sum = sumWords(static_cast<const uint8_t*>(addrBytes(dst)), 16, sum);
        sum += length >> 16;
        sum += length & 0xFFFF;
        sum += protocol;
    }
    sum = sumWords(data, length, sum);
    // The folded sum is complemented and converted to network order, ready to store in the packet.
    return htons(static_cast<uint16_t>(~fold(sum)));
}

// Appends " name HIT / locator / LSI" of one end of an association.
void appendEnd(char* line, const hi_node* hi)
{
    size_t used = strlen(line);
    // A full line is left as it is.
    if (used >= kEventLine - 1)
        return;
    append_hi_name(hi, line, kEventLine);
    used = strlen(line);
    char hit[INET6_ADDRSTRLEN] = "(none)";
    if (!hit_is_zero(hi->hit))
        hit_to_str(hi->hit, hit);
    char locator[INET6_ADDRSTRLEN + 16];
    // Shows the address at the head of the end's address list.
    sockaddr_to_str(reinterpret_cast<const sockaddr*>(&hi->addrs.addr), locator, sizeof locator);
    char lsi[INET_ADDRSTRLEN] = "(none)";
    if (hi->lsi.s_addr != 0)
        inet_ntop(AF_INET, &hi->lsi, lsi, sizeof lsi);
    snprintf(line + used, kEventLine - used, "%s / %s / %s", hit, locator, lsi);
}

int lockResult(int error, const char* caller, const char* call, const char* second_name, int second)
{
    if (error == 0)
        return 0;
    // Only EINVAL and the one error code named by the caller get a name; every other non-zero code
    // is logged as unknown but still returned.
    const char* name = error == EINVAL ? "EINVAL" : error == second ? second_name : "UNKNOWN error";
    nk_clog(BasicLog::ERROR, "%s: %s(): %s [QVR locking bug]\n", caller ? caller : "", call, name);
    return error;
}

} // namespace

const char* hip_addr_to_str(const sockaddr* addr)
{
    // The result lives in this static buffer until the next call, and an address that cannot be
    // converted gives an empty string, never null.
    static char text[INET6_ADDRSTRLEN];
    if (addr == nullptr)
        return "<null>";
    if (addr_to_str_buf(addr, text, sizeof text) != 0)
        text[0] = '\0';
    return text;
}

const char* hip_addr_port_to_str(const sockaddr* addr)
{
    static char text[INET6_ADDRSTRLEN + 6];
    if (addr == nullptr)
        return "<null>";
    if (addr_to_str_buf(addr, text, sizeof text) != 0)
        text[0] = '\0';
    // Port 0 is omitted, and IPv6 text gets no brackets, unlike sockaddr_to_str. For example, port
    // 10500 appends ":10500".
    if (uint16_t port = portOf(addr)) {
        size_t used = strlen(text);
        snprintf(text + used, sizeof text - used, ":%u", port);
    }
    return text;
}

char* sockaddr_to_str(const sockaddr* addr, char* buffer, size_t size)
{
    // With no usable buffer there is nowhere to write, so null is returned; a null address instead
    // gives "(null)".
    if (buffer == nullptr || size == 0) {
        nk_clog(BasicLog::INFO, "%s: called with invalid argument\n", "sockaddr_to_str");
        return nullptr;
    }
    if (addr == nullptr) {
        snprintf(buffer, size, "(null)");
        return buffer;
    }
    char text[INET6_ADDRSTRLEN];
    if (addr->sa_family == AF_INET) {
        inet_ntop(AF_INET, addrBytes(addr), text, sizeof text);
        snprintf(buffer, size, "%s:%d", text, portOf(addr));
    } else if (addr->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, addrBytes(addr), text, sizeof text);
        // IPv6 is bracketed so that the port stays unambiguous, as in "[::1]:500".
        snprintf(buffer, size, "[%s]:%d", text, portOf(addr));
    } else {
        snprintf(buffer, size, "(unknown AF=%d)", addr->sa_family);
    }
    return buffer;
}

int addr_to_str_buf(const sockaddr* addr, char* buffer, size_t size)
{
    if (addr == nullptr || buffer == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return -1;
    return inet_ntop(addr->sa_family, addrBytes(addr), buffer, size) == nullptr ? -1 : 0;
}

int text_to_addr(const char* text, sockaddr* addr)
{
    // The family must already be set in addr; only the address bytes are written, and the port is
    // left untouched.
    if (text == nullptr || addr == nullptr || (addr->sa_family != AF_INET && addr->sa_family != AF_INET6))
        return -1;
    void* bytes = const_cast<void*>(addrBytes(addr));
    return inet_pton(addr->sa_family, text, bytes) == 1 ? 0 : -1;
}

void set_port_if_zero(sockaddr* addr, uint16_t port)
{
    if (addr == nullptr)
        return;
    // The port argument is in host order and is stored in network order, only where no port is set
    // yet.
    if (addr->sa_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(addr);
        if (v4->sin_port == 0)
            v4->sin_port = htons(port);
    } else if (addr->sa_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(addr);
        if (v6->sin6_port == 0)
            v6->sin6_port = htons(port);
    }
}

void log_hex_dump(const uint8_t* data, int length)
{
    // Works only at TRACE detail; a null buffer or a negative length is ignored.
    if (!hip_detail(BasicLog::TRACE) || data == nullptr || length < 0)
        return;
    if (2 * length + length / 4 > kHexDumpMax) {
        nk_clog(BasicLog::TRACE, "(hex len=%d)", length);
        return;
    }
    char text[kHexDumpMax + 2];
    size_t used = 0;
    for (int i = 0; i < length; ++i) {
        // Above 30 bytes a newline replaces the space every 16 bytes; otherwise a space goes
        // before each group of 4 bytes.
        if (length > 30 && i > 0 && i % 16 == 0)
            text[used++] = '\n';
        else if (i % 4 == 0)
            text[used++] = ' ';
        used += static_cast<size_t>(snprintf(text + used, sizeof text - used, "%02x", data[i]));
    }
    text[used] = '\0';
    nk_clog(BasicLog::INFO, "%s", text);
}

void log_assoc_event(const BasicLog::LogLevel* level, const char* message, const hip_assoc* assoc, bool from, bool to)
{
    if (assoc == nullptr)
        return;
    char line[kEventLine];
    // The message is cut at kEventMessageMax characters, and each later strncat is bounded by the
    // space left.
    snprintf(line, sizeof line, "%.*s", kEventMessageMax, message ? message : "");
    if (from && assoc->hi != nullptr) {
        strncat(line, " from ", sizeof line - strlen(line) - 1);
        appendEnd(line, assoc->hi);
    }
    if (to && assoc->peer_hi != nullptr) {
        strncat(line, " to ", sizeof line - strlen(line) - 1);
        appendEnd(line, assoc->peer_hi);
    }
    strncat(line, "\n", sizeof line - strlen(line) - 1);
    nk_clog(level, "%s", line);
}

const char* packet_type_name(int type)
{
    switch (type) {
    case HIP_I1:
        return "HIP_I1";
    case HIP_R1:
        return "HIP_R1";
    case HIP_I2:
        return "HIP_I2";
    case HIP_R2:
        return "HIP_R2";
    case UPDATE:
        return "UPDATE";
    case NOTIFY:
        return "NOTIFY";
    case CLOSE:
        return "CLOSE";
    case CLOSE_ACK:
        return "CLOSE_ACK";
    default:
        return "UNKNOWN";
    }
}

const char* notify_code_text(int code, char* buffer, size_t size)
{
    static const struct {
        int code;
        const char* text;
    } kTexts[] = {
        {1, "Unsupported critcial parameter type"},
        {7, "Invalid syntax"},
        {14, "No acceptable DH group ID proposed"},
        {15, "Invalid DH group ID chosen"},
        {16, "No acceptable HIP Transform was proposed"},
        {17, "Invalid HIP Transform chosen"},
        {18, "No acceptable ESP Transform was proposed"},
        {19, "Invalid ESP Transform chosen"},
        {24, "Authentication (signature) failed"},
        {26, "Checksum failed"},
        {28, "Authentication (HMAC) failed"},
        {32, "Failed to decrypt the ENCRYPTED TLV"},
        {40, "HI does not validate HIT"},
        {42, "Blocked by policy"},
        {44, "Server busy -- please retry"},
        {46, "Unsupported locator type"},
        {16384, "I2 received but queued for later processing"},
        {16386, "Keep-alive"},
    };
    // Without a buffer the static empty string is returned; an unlisted code gives a text that
    // ends in a newline.
    if (buffer == nullptr || size == 0)
        return "";
    for (const auto& entry : kTexts) {
        if (entry.code == code) {
            snprintf(buffer, size, "%s", entry.text);
            return buffer;
        }
    }
    snprintf(buffer, size, "Unknown notify code: %d\n", code);
    return buffer;
}

int hip_rdlock(pthread_rwlock_t* lock, const char* caller)
{
    return lockResult(pthread_rwlock_rdlock(lock), caller, "pthread_rwlock_rdlock", "EDEADLK", EDEADLK);
}

int hip_wrlock(pthread_rwlock_t* lock, const char* caller)
{
    return lockResult(pthread_rwlock_wrlock(lock), caller, "pthread_rwlock_wrlock", "EDEADLK", EDEADLK);
}

int hip_unlock(pthread_rwlock_t* lock, const char* caller)
{
    return lockResult(pthread_rwlock_unlock(lock), caller, "pthread_rwlock_unlock", "EPERM", EPERM);
}

uint16_t hip_checksum(const hiphdr* hdr, const sockaddr* src, const sockaddr* dst)
{
    if (hdr == nullptr || src == nullptr || dst == nullptr || src->sa_family != dst->sa_family ||
        (src->sa_family != AF_INET && src->sa_family != AF_INET6))
        return 0;
    return pseudoChecksum(reinterpret_cast<const uint8_t*>(hdr), hip_packet_len(hdr), src, dst, HIP_PROTO);
}

uint16_t udp_checksum(const uint8_t* datagram, int length, const sockaddr* src, const sockaddr* dst)
{
    if (datagram == nullptr || length < 0 || src == nullptr || dst == nullptr || src->sa_family != dst->sa_family ||
        (src->sa_family != AF_INET && src->sa_family != AF_INET6))
        return 0;
    return pseudoChecksum(datagram, static_cast<uint32_t>(length), src, dst, IPPROTO_UDP);
}

uint16_t hit_pair_checksum(const hip_hit& a, const hip_hit& b)
{
    // Words read in memory order: the sum stays in the byte order of the
    // packet fields it adjusts.
    uint32_t sum = 0;
    for (int i = 0; i < HIT_SIZE; i += 2) {
        uint16_t word;
        memcpy(&word, a.data() + i, 2);
        sum += word;
        memcpy(&word, b.data() + i, 2);
        sum += word;
    }
    return fold(sum);
}

int hip_hdr_offset(const uint8_t* packet, int length, int family)
{
    if (packet == nullptr)
        return -1;
    if (family == AF_INET) {
        if (length < 20)
            return -1;
        // IHL counts 32-bit words; for UDP the offset moves 12 bytes further, past the 8-byte UDP
        // header and 4 bytes more.
        int ihl = (packet[0] & 0x0F) * 4;
        if (ihl < 20)
            return -1;
        return ihl + (packet[9] == IPPROTO_UDP ? 12 : 0);
    }
    if (family == AF_INET6) {
        if (length < 40)
            return -1;
        // Only the fixed 40-byte header is considered: with a UDP next header the offset is 52,
        // and any other next header gives 40.
        return packet[6] == IPPROTO_UDP ? 52 : 40;
    }
    return -1;
}

void random_bytes(void* out, int count)
{
    // OpenSSL is tried first and getrandom only if it fails. A short read from getrandom counts as
    // a failure as well.
    if (RAND_bytes(static_cast<unsigned char*>(out), count) != 1 &&
        getrandom(out, count, 0) != static_cast<ssize_t>(count)) {
        // Nothing cryptographic is left to draw from: stop rather than guess.
        nk_clog(BasicLog::FATAL, "random_bytes(): no random source\n");
        abort();
    }
}

int random_int(int lo, int hi)
{
    if (hi <= lo)
        return lo;
    uint32_t r = 0;
    random_bytes(&r, sizeof r);
    // The span is computed in 64 bits, so lo = INT_MIN and hi = INT_MAX gives 2^32 without
    // overflow, and r % span is then r itself.
    uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
    return static_cast<int>(lo + static_cast<int64_t>(r % span));
}

void khi_encode(const uint8_t* digest, int digest_bits, uint8_t* out, int out_offset, int n_bits)
{
    // Takes n_bits from the middle of the digest, most significant bit first: a 256-bit digest and
    // 96 bits start at bit 80. Bits in out outside the target range are left unchanged.
    int from = (digest_bits - n_bits) / 2;
    for (int i = 0; i < n_bits; ++i) {
        int src = from + i, dst = out_offset + i;
        uint8_t bit = (digest[src / 8] >> (7 - src % 8)) & 1;
        uint8_t mask = static_cast<uint8_t>(0x80 >> (dst % 8));
        out[dst / 8] = bit ? (out[dst / 8] | mask) : (out[dst / 8] & ~mask);
    }
}

int hex_to_bin(const char* text, uint8_t* out, int size)
{
    if (text == nullptr || out == nullptr)
        return -1;
    // An optional 0x prefix is skipped and digits are read in pairs. An odd digit count fails at
    // the missing low digit, and output beyond size returns -1.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text += 2;
    int count = 0;
    for (; text[0] != '\0'; text += 2) {
        int high = hexDigitValue(text[0]);
        if (high < 0) {
            nk_clog(BasicLog::WARNING, "Binary conversion failed %c\n", text[0]);
            return -1;
        }
        int low = hexDigitValue(text[1]);
        if (low < 0) {
            nk_clog(BasicLog::WARNING, "Binary conversion failed 2 %c", text[1] ? text[1] : '?');
            return -1;
        }
        if (count >= size)
            return -1;
        out[count++] = static_cast<uint8_t>((high << 4) | low);
    }
    return count;
}

int max_of(const int* values, int count)
{
    // An empty list gives 0.
    int best = count > 0 ? values[0] : 0;
    for (int i = 1; i < count; ++i)
        best = values[i] > best ? values[i] : best;
    return best;
}

bool is_multicast_or_broadcast(uint32_t addr)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&addr);
    // Reads the bytes in memory order, so addr must be in network order: a first octet of 224–239
    // is multicast, and a last octet of 255 counts as broadcast.
    return (bytes[0] >= 224 && bytes[0] <= 239) || bytes[3] == 255;
}

void print_dot()
{
    if (hip_detail(BasicLog::DEBUG)) {
        printf(".");
        fflush(stdout);
    }
}

void hip_sleep_us(int64_t micros)
{
    // Through the one clock, so that a test's clock moves the engine's waits.
    Clock::sleepMicros(micros);
}

int if_name_to_index(const char* name)
{
    return name == nullptr ? 0 : static_cast<int>(if_nametoindex(name));
}

char* if_index_to_name(int index)
{
    // The caller frees the name; null comes back when allocation fails or no interface has that
    // index.
    auto* name = static_cast<char*>(calloc(1, IF_NAMESIZE));
    if (name != nullptr && if_indextoname(static_cast<unsigned>(index), name) == nullptr) {
        free(name);
        return nullptr;
    }
    return name;
}

char* hip_strdup(const char* text)
{
    return text == nullptr ? nullptr : strdup(text);
}
