#pragma once

// The checks every incoming HIP packet passes before and while a handler
// reads it: the outer IP/UDP headers handed over by the datapath, the HIP
// header, signatures against the peer's host identity, HMACs against the
// integrity key, decryption of an ENCRYPTED parameter, and the readers that
// turn HOST_ID and DIFFIE_HELLMAN parameters into the engine's objects.
//
// Every byte is outside input: each check stays inside the lengths it is given
// and answers with its own WARNING and a negative result. Parameters come from
// the walk of hip_packet.h, which has already placed their values inside the
// packet. Keys are passed in by the caller (from the association's key slots);
// nothing here changes association state. hipd thread only.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include "hip/hip_packet.h"

struct hi_node;

// Results of the header checks.
constexpr int HIP_CHECK_NOT_UDP = -1;
constexpr int HIP_CHECK_BAD_FAMILY = -1;
constexpr int HIP_CHECK_SYNTAX = -2;
constexpr int HIP_CHECK_UNSUPPORTED_FAMILY = -3;
constexpr int HIP_CHECK_CHECKSUM = -4;

// Addresses (with the UDP ports) of an IPv4 (AF_INET) or IPv6 datagram that
// carries UDP, marker and HIP header. 0; -1 not UDP; -2 too short; -3 another
// family.
int parse_outer_headers(const uint8_t* datagram, int length, int family, bool udp, sockaddr_storage* src,
                        sockaddr_storage* dst);

// The HIP header of the datagram: the header length must describe no more
// than the bytes after the IP/UDP headers, type 1..19, version 1, checksum 0.
// 0 with *hip_offset set; -1 family; -2 syntax; -4 non-zero checksum.
int check_hip_header(const uint8_t* datagram, int length, const sockaddr* dst, int family, int* hip_offset);

// The next parameter under the rules every packet parser applies, with
// packet_name ("I2", "R1", "UPDATE", ...) in the messages: wholly inside the
// packet, types 2048..4095 in ascending order (*previous_type is updated), no
// empty value, and the fixed lengths of SOLUTION, SEQ, R1_COUNTER, PUZZLE and
// HMAC(_2). 1 with the parameter, 0 at the end, -1 malformed (drop).
int hip_param_next_checked(const uint8_t* packet, int total, int* offset, hip_param* out, int* previous_type,
                           const char* packet_name);

// Digest used for signatures under the HIP suite (0: the first configured):
// SHA-256 for suites 9 and 10, else SHA-1.
const EVP_MD* signature_digest(int hip_suite);

// A HIP_SIGNATURE(_2) value (algorithm byte, signature) over data, with the
// peer's DSA or RSA key. 0 valid; -1 invalid or not verifiable. src, when
// given, is the packet's sender: its failures are logged as those of
// sender_warning.
int validate_signature(int hip_suite, const uint8_t* data, int data_len, const hip_param& signature, EVP_PKEY* dsa,
                       EVP_PKEY* rsa, const sockaddr* src = nullptr);

// An HMAC value over data: exactly the digest's length and equal in constant
// time. 0 equal; -1 otherwise. src as for validate_signature.
int validate_hmac(const uint8_t* data, int data_len, const uint8_t* hmac, int hmac_len, const uint8_t* key,
                  int hip_suite, const sockaddr* src = nullptr);

// A WARNING about a packet that anyone can send, such as one that failed
// its HMAC or signature check: from a known sender (src) the line of each
// kind (any pointer naming it, e.g. its format) is logged once every few
// seconds, the next one with the count of its repeats; without src, every
// time. True when the line was logged, so that its detail lines may follow.
bool sender_warning(const void* kind, const sockaddr* src, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Logs the formatted text as a WARNING with suffix before its line end.
void hip_vwarning(const char* suffix, const char* format, va_list args);

// The plaintext of an ENCRYPTED value under the HIP suite and the incoming
// HIP encryption key: a new buffer the caller frees (free()), its length in
// *out_len; none when the suite cannot decrypt or the value holds no IV and
// whole cipher blocks.
uint8_t* decrypt_encrypted_tlv(int hip_suite, const uint8_t* key, const hip_param& encrypted, int* out_len);

// Reads the HOST_ID parameter at tlv (its type field) with available bytes
// from there to the end of the packet into *slot (made when none).
// key_data_to_hi's result; -1 when too short.
int read_host_id(hi_node** slot, const uint8_t* tlv, size_t available);

// The peer's public value of a DIFFIE_HELLMAN parameter as a DH key (group
// prime, generator 2, public value) in *dh, which is released and replaced.
// Of two values the one of the higher group is used. 0 with *group set; -1.
int read_dh_param(EVP_PKEY** dh, const hip_param& param, int* group);
// The prime's size in bytes of a group 1..6, else 0.
int dh_group_size(int group);
// A new copy of the group's prime (generator 2 for all); none for an
// unknown group.
BIGNUM* dh_group_prime(int group);
