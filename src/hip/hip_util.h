#pragma once

// Small functions shared by the engine and the datapath: address texts, hex
// dumps, texts of packet types and NOTIFY codes, read-write lock wrappers,
// checksums, header and parameter lengths, random numbers, interface names.
// The texts in static buffers serve the hipd thread only and are overwritten
// by the next call.

#include <pthread.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "common/BasicLog.h"
#include "hip/hip_packet.h"
#include "hip/hip_types.h"

struct hip_assoc;

// ---- Address texts

// IPv4 or IPv6 text (static buffer); "<null>" for no address.
const char* hip_addr_to_str(const sockaddr* addr);
// The same followed by ":port" when the port is not 0.
const char* hip_addr_port_to_str(const sockaddr* addr);
// "a.b.c.d:port", "[v6]:port", "(unknown AF=n)" or "(null)" into the buffer;
// none without a buffer.
char* sockaddr_to_str(const sockaddr* addr, char* buffer, size_t size);
// IPv4 or IPv6 text into the buffer; non-zero on failure.
int addr_to_str_buf(const sockaddr* addr, char* buffer, size_t size);
// Parses text into a socket address whose family is already set (IPv4 or
// IPv6); 0, or -1 when the text is no address of that family.
int text_to_addr(const char* text, sockaddr* addr);
// Sets the port (host order given) of an IPv4 or IPv6 address when it is 0.
void set_port_if_zero(sockaddr* addr, uint16_t port);

// ---- Logging

// Hex dump at INFO, only when the engine's detail level is TRACE.
void log_hex_dump(const uint8_t* data, int length);
// One line about an association: the message, then " from " and the own end,
// " to " and the peer's end (name, HIT, first locator, LSI). Nothing for no
// association.
void log_assoc_event(const BasicLog::LogLevel* level, const char* message, const hip_assoc* assoc, bool from, bool to);
// "HIP_I1" ... "CLOSE_ACK", "UNKNOWN".
const char* packet_type_name(int type);
// The text of a NOTIFY message type, in the buffer.
const char* notify_code_text(int code, char* buffer, size_t size);

// ---- Read-write lock wrappers: the error number, 0 on success; a failure is
// logged at ERROR with the caller's name.

int hip_rdlock(pthread_rwlock_t* lock, const char* caller);
int hip_wrlock(pthread_rwlock_t* lock, const char* caller);
int hip_unlock(pthread_rwlock_t* lock, const char* caller);

// ---- Checksums and lengths

// Internet checksum of the HIP packet (header length + 1) * 8 bytes, after the
// pseudo header of the underlay source and destination (network order).
uint16_t hip_checksum(const hiphdr* hdr, const sockaddr* src, const sockaddr* dst);
// The same over a UDP datagram of length bytes (protocol 17).
uint16_t udp_checksum(const uint8_t* datagram, int length, const sockaddr* src, const sockaddr* dst);
// Sum of the sixteen 16-bit words of both HITs in memory order, folded to 16
// bits, not inverted.
uint16_t hit_pair_checksum(const hip_hit& a, const hip_hit& b);
// Bytes in front of the HIP header in an IP packet of length bytes: the IP
// header, plus 12 over UDP (UDP header and marker); -1 when the packet is too
// short to tell or the family is unknown.
int hip_hdr_offset(const uint8_t* packet, int length, int family);

// ---- Big-endian fields of packets and frames, at any alignment

inline uint16_t read_be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t read_be32(const uint8_t* p)
{
    return uint32_t {p[0]} << 24 | uint32_t {p[1]} << 16 | uint32_t {p[2]} << 8 | p[3];
}

inline void write_be16(uint8_t* p, uint16_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

inline void write_be32(uint8_t* p, uint32_t value)
{
    write_be16(p, static_cast<uint16_t>(value >> 16));
    write_be16(p + 2, static_cast<uint16_t>(value));
}

// ---- Other

// count bytes from the cryptographic generator; the process ends when there
// is no random source at all.
void random_bytes(void* out, int count);
// A number in lo..hi from the cryptographic generator.
int random_int(int lo, int hi);
// Writes n_bits of the digest (digest_bits long), taken from its middle, into
// out from bit position out_offset (bit 0 is the top bit of out[0]).
void khi_encode(const uint8_t* digest, int digest_bits, uint8_t* out, int out_offset, int n_bits);
// Hex text, optionally with "0x", into bytes; their number, or -1 on a bad
// digit or no room.
int hex_to_bin(const char* text, uint8_t* out, int size);
int max_of(const int* values, int count);
// IPv4 first octet 224..239, or last octet 255 (address in network order).
bool is_multicast_or_broadcast(uint32_t addr);
void print_dot();
void hip_sleep_us(int64_t micros);

int if_name_to_index(const char* name);
// A new 16-byte buffer with the name (the caller frees it), or none.
char* if_index_to_name(int index);
char* hip_strdup(const char* text);
