#pragma once

// Builders of HIP parameters and the senders of the base exchange (I1, the
// premade R1, I2, R2). Every builder writes at a position of a packet the
// caller composes in one fixed buffer of its own and returns the bytes it
// added, padding included (layouts: hip_packet.h). The integrity parameters
// are built last, over the packet as it stands: the header length is set to
// end just before them and the checksum is zero while they are computed.
//
// A packet whose signature cannot be made is not sent: an unsigned or
// zero-signed packet would be refused by the peer anyway, and sending it
// would report a failure as a success. hipd thread only.

#include <sys/socket.h>

#include <cstdint>

#include <openssl/evp.h>

#include "hip/hip_packet.h"
#include "hip/hip_types.h"

struct hi_node;
struct hip_assoc;
struct hipd_ctx;

// Buffer sizes of the builders, header included.
constexpr int HIP_I2_MAX = 3040;
constexpr int HIP_R2_MAX = 1664;

// Result of hip_send_I1 when no I1 could be sent to any address.
constexpr int HIP_I1_NONE_SENT = -42;

// ---- Small parameters

// The 40-byte header: next header 59, version 1, checksum and controls 0, the
// header length of a bare header.
void build_hip_header(uint8_t* packet, uint8_t type, const hip_hit& sender, const hip_hit& receiver);
// Sets the header length for len bytes (a multiple of 8) and zeroes the
// checksum, as every integrity parameter and the final packet need.
void set_hip_length(uint8_t* packet, int len);
int build_tlv_esp_info(uint8_t* at, uint16_t keymat_index, uint32_t old_spi, uint32_t new_spi);
int build_tlv_r1_counter(uint8_t* at, uint64_t counter);
// K and lifetime of the puzzle; opaque and #I as given (zero for signing).
int build_tlv_puzzle(uint8_t* at, const hip_puzzle& puzzle);
int build_tlv_solution(uint8_t* at, const hip_puzzle& puzzle, uint64_t j);
// HIP_TRANSFORM, or with esp set ESP_TRANSFORM, with the ids up to the first
// zero (at most 13).
int build_tlv_transform(uint8_t* at, bool esp, const uint16_t* ids, int count);
// An ECHO parameter of that type with the opaque bytes.
int build_tlv_echo(uint8_t* at, uint16_t type, const uint8_t* data, int len);

// ---- Parameters of the interface

// DIFFIE_HELLMAN with the group id and the public value left-padded to the
// group's size. 0 when there is no key pair ("No Diffie Hellman context for
// DH tlv.") or the value does not fit.
int build_tlv_dh(uint8_t* at, uint8_t group_id, const EVP_PKEY* dh);
// HOST_ID of the identity, with its name as an FQDN when use_name is set and
// it has one. Padded bytes added (build_tlv_hostid_len), the parameter's
// length field in *param_len; 0 without a key.
int build_tlv_hostid(uint8_t* at, const hi_node* hi, int use_name, int* param_len);
// Padded HOST_ID size; 0 without a key.
int build_tlv_hostid_len(const hi_node* hi, int use_name);
// The digest of data under the HIP transform (0: the first configured one):
// SHA-256 for 9 and 10, else SHA-1. Its length (20 or 32) with *kind set
// when not null; 0 when out_size is too small.
int compute_signature_digest(int hip_transform, const uint8_t* data, int len, uint8_t* out, int out_size,
                             const EVP_MD** kind);
// HIP_SIGNATURE, or with type PARAM_HIP_SIGNATURE_2 that one, over the len
// bytes of packet before at == packet + len. Bytes added; 0 when the
// identity has no key of its algorithm; -1 when signing failed.
int build_tlv_signature(const hi_node* hi, int hip_transform, uint8_t* packet, int len,
                        uint16_t type = PARAM_HIP_SIGNATURE);
// HMAC or HMAC_2 over the len bytes of packet with the association's outgoing
// integrity key. Bytes added; 0 for a transform without HMAC.
int build_tlv_hmac(hip_assoc* assoc, uint8_t* packet, int len, uint16_t type);
// ENCRYPTED at at: reserved, a fresh IV, the data zero-padded to 16 and
// encrypted with AES-CBC under the association's outgoing HIP encryption key.
// Padded bytes added, or -1 (transform not 1 or 7 to 10, no memory, cipher
// failure).
int write_encrypted_tlv(hip_assoc* assoc, uint8_t* at, const uint8_t* data, int data_len);

// ---- Senders

// The I1 to every address of the peer identity (from each usable local
// address of its family; to the active relay only, when relay probing is on).
// The size of the first I1 handed over (40, or 44 with the marker), or
// HIP_I1_NONE_SENT.
int hip_send_I1(hipd_ctx* ctx, hip_assoc* assoc);
// The premade R1 of the slot for the initiator's HIT, addressed to it. The
// result of hip_send; 0 when the slot holds no packet; -1 without memory.
int hip_send_R1(hipd_ctx* ctx, const sockaddr* src, const sockaddr* dst, const hip_hit& initiator, hi_node* hi,
                uint16_t controls);
// The result of hip_send, the solver's negative result, or -1 when the packet
// cannot be built (no keys, no ENCRYPTED, no signature).
int hip_send_I2(hipd_ctx* ctx, hip_assoc* assoc);
int hip_send_R2(hipd_ctx* ctx, hip_assoc* assoc);
