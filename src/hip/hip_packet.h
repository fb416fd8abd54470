#pragma once

// The bytes of every HIP control packet: UDP encapsulation, the fixed header,
// the parameter (TLV) framing and each parameter's layout. All multi-byte
// fields are in network byte order. Parameter structs are packed: a packet
// buffer gives no alignment guarantee past its start.

#include <cstdint>

#include "hip/hip_types.h"

// HIP travels in UDP on udp_port behind a 32-bit zero marker; ESP on the same
// port starts with its non-zero SPI instead. The marker belongs to the
// datagram: lengths, HMACs, signatures and checksums cover the HIP packet only.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     marker: 0x00000000                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                   HIP packet (header, parameters)             |
constexpr uint32_t HIP_UDP_MARKER = 0;
constexpr int HIP_UDP_MARKER_LEN = 4;

// ---------------------------------------------------------------------------
// Fixed header
//
// +---------------+---------------+-+-------------+-------+-----+-+
// |  next header  | header length |0| packet type |version| res.|1|
// +---------------+---------------+-+-------------+-------+-----+-+
// |           checksum            |           controls            |
// +-------------------------------+-------------------------------+
// |                 sender HIT (128 bits)                         |
// +---------------------------------------------------------------+
// |                receiver HIT (128 bits)                        |
// +---------------------------------------------------------------+
//
// header length: whole packet in 8-byte units, not counting the first 8.
// checksum: 0 over UDP; set only for raw HIP (no marker).
struct hiphdr {
    uint8_t nxt_hdr;
    uint8_t hdr_len;
    uint8_t packet_type;
    uint8_t version_res;
    uint16_t checksum;
    uint16_t control;
    hip_hit hit_sndr;
    hip_hit hit_rcvr;
};
static_assert(sizeof(hiphdr) == 40);

constexpr int HIP_HDR_LEN = 40;
constexpr uint8_t HIP_NXT_HDR_NONE = 59;
constexpr uint8_t HIP_VERSION_RES = 0x11; // version 1, reserved zero, low bit 1
constexpr uint16_t HIP_CONTROL_PROBE = 0x0002; // relay probes and their R1
constexpr uint8_t HIP_PROTO = 139; // in checksum pseudo headers
// Largest packet the header length can describe: (255 + 1) * 8.
constexpr int HIP_PACKET_MAX = 2048;

enum hip_packet_type : uint8_t {
    HIP_I1 = 1,
    HIP_R1 = 2,
    HIP_I2 = 3,
    HIP_R2 = 4,
    UPDATE = 16,
    NOTIFY = 17,
    CLOSE = 18,
    CLOSE_ACK = 19,
};

// The header length field for a packet of that many bytes (a multiple of 8).
constexpr uint8_t hip_hdr_len_for(int total_bytes)
{
    return static_cast<uint8_t>(total_bytes / 8 - 1);
}

// Bytes of the packet the header describes.
inline int hip_packet_len(const hiphdr* hdr)
{
    return (hdr->hdr_len + 1) * 8;
}

// The length of the HIP packet at data: what its header describes, or -1 when
// the header does not fit in the bytes available or describes more than them.
int hip_packet_length(const uint8_t* data, int available);

// Before sending: version 1 and both HITs under the HIT prefix.
bool hip_header_sendable(const hiphdr* hdr);

// ---------------------------------------------------------------------------
// Parameters
//
// +-------------------------------+-+-----------------------------+
// |             type            |C|            length             |
// +-------------------------------+-+-----------------------------+
// |  value (length bytes), then zero padding to a multiple of 8   |
// +---------------------------------------------------------------+
//
// length counts the value only. C, the lowest type bit, marks a critical
// parameter: a receiver that does not know it drops the packet.
struct __attribute__((packed)) tlv_head {
    uint16_t type;
    uint16_t length;
};

constexpr int TLV_HEAD_LEN = 4;

// Total size of a parameter with n value bytes: 4 + n raised to a multiple of 8.
constexpr int tlv_padded_len(int n)
{
    return (TLV_HEAD_LEN + n + 7) & ~7;
}

inline bool tlv_is_critical(uint16_t type)
{
    return (type & 1) != 0;
}

enum hip_param_type : uint16_t {
    PARAM_ESP_INFO = 65,
    PARAM_R1_COUNTER = 128,
    PARAM_LOCATOR = 193,
    PARAM_PUZZLE = 257,
    PARAM_SOLUTION = 321,
    PARAM_SEQ = 385,
    PARAM_ACK = 449,
    PARAM_DIFFIE_HELLMAN = 513,
    PARAM_HIP_TRANSFORM = 577,
    PARAM_ENCRYPTED = 641,
    PARAM_HOST_ID = 705,
    PARAM_NOTIFICATION = 832,
    PARAM_ECHO_REQUEST_SIGNED = 897,
    PARAM_ECHO_RESPONSE_SIGNED = 961,
    PARAM_ESP_TRANSFORM = 4095,
    PARAM_UAUTH = 4096, // private: wraps one ENCRYPTED parameter
    PARAM_HMAC = 61505,
    PARAM_HMAC_2 = 61569,
    PARAM_HIP_SIGNATURE_2 = 61633,
    PARAM_HIP_SIGNATURE = 61697,
    PARAM_ECHO_RESPONSE_UNSIGNED = 63425,
    PARAM_ECHO_REQUEST_UNSIGNED = 63661,
};

// One parameter found by the walk.
struct hip_param {
    uint16_t type;
    uint16_t length; // value bytes
    const uint8_t* value;
    int offset; // of the parameter's type field, from the packet start
};

// Walks the parameters of a HIP packet of total bytes (its header included).
// Start with *offset = HIP_HDR_LEN. A parameter is inside only when offset + 4
// + length fits in total; its padding may be missing at the very end.
// 1 with the parameter (and *offset moved past it), 0 at the end, -1 when a
// parameter head or value runs past the packet.
int hip_param_next(const uint8_t* packet, int total, int* offset, hip_param* out);

// The first parameter of that type, or none (also when the walk breaks first).
bool hip_param_find(const uint8_t* packet, int total, uint16_t type, hip_param* out);

// True when the parameter types follow the order in which the engine builds
// that packet type (optional parameters may be left out, none may repeat).
bool hip_params_in_order(uint8_t packet_type, const uint16_t* types, int count);

// ESP_INFO (65), value 12 bytes
// +-------------------------------+-------------------------------+
// |           reserved            |         KEYMAT index          |
// +-------------------------------+-------------------------------+
// |                            old SPI                            |
// |                            new SPI                            |
// +---------------------------------------------------------------+
struct __attribute__((packed)) tlv_esp_info {
    uint16_t type;
    uint16_t length;
    uint16_t reserved;
    uint16_t keymat_index;
    uint32_t old_spi;
    uint32_t new_spi;
};
static_assert(sizeof(tlv_esp_info) == TLV_HEAD_LEN + 12);

// R1_COUNTER (128), value 12 bytes
// +---------------------------------------------------------------+
// |                       reserved (32 bits)                      |
// |               R1 generation counter (64 bits)                 |
// +---------------------------------------------------------------+
struct __attribute__((packed)) tlv_r1_counter {
    uint16_t type;
    uint16_t length;
    uint32_t reserved;
    uint64_t r1_gen_counter;
};
static_assert(sizeof(tlv_r1_counter) == TLV_HEAD_LEN + 12);

// LOCATOR (193), 28 bytes per locator
// +---------------+---------------+---------------+-------------+-+
// | traffic type  | locator type  | locator length|  reserved   |P|
// +---------------+---------------+---------------+-------------+-+
// |                       locator lifetime                        |
// |                              SPI                              |
// |        address (IPv6, or IPv4 as ::ffff:a.b.c.d), 16 bytes    |
// +---------------------------------------------------------------+
struct __attribute__((packed)) hip_locator {
    uint8_t traffic_type; // 0
    uint8_t locator_type; // 1: ESP SPI and IPv6 address
    uint8_t locator_len; // 5, in 4-byte units
    uint8_t reserved; // low bit: P (preferred), on the first locator only
    uint32_t locator_lifetime;
    uint32_t spi;
    uint8_t address[16];
};
static_assert(sizeof(hip_locator) == 28);
constexpr uint8_t LOCATOR_TYPE_SPI_IPV6 = 1;
constexpr uint8_t LOCATOR_LEN_SPI_IPV6 = 5;
constexpr uint8_t LOCATOR_PREFERRED = 0x01;

// PUZZLE (257), value 12 bytes; SOLUTION (321), value 20 bytes
// +---------------+---------------+-------------------------------+
// |  K (difficulty)|   lifetime   |            opaque             |
// +---------------+---------------+-------------------------------+
// |                      random #I (64 bits)                      |
// +---------------------------------------------------------------+
// |          SOLUTION only: solution #J (64 bits)                 |
// +---------------------------------------------------------------+
// lifetime is an exponent: valid for 2^(lifetime - 32) seconds. A SOLUTION
// copies K, lifetime, opaque and #I from the PUZZLE it answers.
struct __attribute__((packed)) tlv_puzzle {
    uint16_t type;
    uint16_t length;
    uint8_t k;
    uint8_t lifetime;
    uint16_t opaque;
    uint64_t i;
};
static_assert(sizeof(tlv_puzzle) == TLV_HEAD_LEN + 12);

struct __attribute__((packed)) tlv_solution {
    uint16_t type;
    uint16_t length;
    uint8_t k;
    uint8_t reserved; // the lifetime byte of the answered PUZZLE
    uint16_t opaque;
    uint64_t i;
    uint64_t j;
};
static_assert(sizeof(tlv_solution) == TLV_HEAD_LEN + 20);

// The PUZZLE body as carried (opaque and #I in network order), as kept by an
// association and an R1 cache slot.
struct __attribute__((packed)) hip_puzzle {
    uint8_t k;
    uint8_t lifetime;
    uint16_t opaque;
    uint64_t i;
};
static_assert(sizeof(hip_puzzle) == 12);

// SEQ (385) and ACK (449), value 4 bytes
// +---------------------------------------------------------------+
// |      update id (SEQ) / peer update id acknowledged (ACK)      |
// +---------------------------------------------------------------+
struct __attribute__((packed)) tlv_seq {
    uint16_t type;
    uint16_t length;
    uint32_t update_id;
};

struct __attribute__((packed)) tlv_ack {
    uint16_t type;
    uint16_t length;
    uint32_t peer_update_id;
};

// DIFFIE_HELLMAN (513), value 3 + public value bytes
// +---------------+-------------------------------+---------------+
// |   group id    |      public value length      |               |
// +---------------+-------------------------------+               |
// |   public value, big-endian, left-padded to the group size     |
// +---------------------------------------------------------------+
struct __attribute__((packed)) tlv_diffie_hellman {
    uint16_t type;
    uint16_t length;
    uint8_t group_id;
    uint16_t pub_len;
    uint8_t pub[];
};
static_assert(sizeof(tlv_diffie_hellman) == TLV_HEAD_LEN + 3);

// HIP_TRANSFORM (577): 16-bit suite ids, at most 13
// ESP_TRANSFORM (4095): 16 reserved bits, then 16-bit suite ids, at most 13
// +-------------------------------+-------------------------------+
// | (ESP: reserved) / suite id #1 |          suite id ...         |
// +-------------------------------+-------------------------------+
struct __attribute__((packed)) tlv_hip_transform {
    uint16_t type;
    uint16_t length;
    uint16_t transform_id[];
};

struct __attribute__((packed)) tlv_esp_transform {
    uint16_t type;
    uint16_t length;
    uint16_t reserved;
    uint16_t suite_id[];
};

// ENCRYPTED (641)
// +---------------------------------------------------------------+
// |                      reserved (32 bits)                       |
// |          IV (16 bytes of fresh random data for AES)           |
// |  encrypted data: AES-CBC of the inner data zero-padded to 16  |
// +---------------------------------------------------------------+
// UAUTH (4096) carries one whole ENCRYPTED parameter (head, reserved, IV,
// data, padding) as its value; the plaintext is the user-auth token.
constexpr int HIP_ENCRYPTED_IV_LEN = 16;
struct __attribute__((packed)) tlv_encrypted {
    uint16_t type;
    uint16_t length;
    uint32_t reserved;
    uint8_t iv[HIP_ENCRYPTED_IV_LEN];
    uint8_t data[];
};
static_assert(sizeof(tlv_encrypted) == TLV_HEAD_LEN + 4 + 16);

// HOST_ID (705)
// +-------------------------------+-------+-----------------------+
// |           HI length           |DI-type|       DI length       |
// +-------------------------------+-------+-----------------------+
// |     flags 0x0202              | protocol 255  |   algorithm   |
// +-------------------------------+---------------+---------------+
// |  public key (RFC 3110 RSA / RFC 2536 DSA)  |  domain identifier  |
// +---------------------------------------------------------------+
// HI length counts the DNS KEY RDATA (flags, protocol, algorithm, key).
// DI-type 1 is an FQDN (the identity's name), 0 none.
struct __attribute__((packed)) tlv_host_id {
    uint16_t type;
    uint16_t length;
    uint16_t hi_length;
    uint16_t di_type_length; // DI-type in the top 4 bits
    uint16_t flags;
    uint8_t protocol;
    uint8_t algorithm;
    uint8_t key[];
};
static_assert(sizeof(tlv_host_id) == TLV_HEAD_LEN + 8);
constexpr uint16_t HOST_ID_FLAGS = 0x0202;
constexpr uint8_t HOST_ID_PROTOCOL = 255;
constexpr int HOST_ID_RDATA_HEAD = 4; // flags, protocol, algorithm
constexpr int DI_NONE = 0;
constexpr int DI_FQDN = 1;
constexpr int DI_NAI = 2;

// NOTIFICATION (832)
// +-------------------------------+-------------------------------+
// |           reserved            |      notify message type      |
// +-------------------------------+-------------------------------+
// |                notification data (optional)                   |
// +---------------------------------------------------------------+
struct __attribute__((packed)) tlv_notification {
    uint16_t type;
    uint16_t length;
    uint16_t reserved;
    uint16_t msg_type;
    uint8_t data[];
};

// ECHO_REQUEST_SIGNED (897), ECHO_REQUEST_UNSIGNED (63661): 4 opaque bytes.
// ECHO_RESPONSE_SIGNED (961), ECHO_RESPONSE_UNSIGNED (63425): the opaque
// bytes of the request answered, unchanged.
struct __attribute__((packed)) tlv_echo {
    uint16_t type;
    uint16_t length;
    uint8_t opaque_data[];
};
constexpr int HIP_ECHO_NONCE_LEN = 4;

// HMAC (61505) and HMAC_2 (61569): 20 bytes (HMAC-SHA-1) or 32 (HMAC-SHA-256)
struct __attribute__((packed)) tlv_hmac {
    uint16_t type;
    uint16_t length;
    uint8_t hmac[];
};
constexpr int HIP_HMAC_SHA1_LEN = 20;
constexpr int HIP_HMAC_SHA256_LEN = 32;

// HIP_SIGNATURE (61697) and HIP_SIGNATURE_2 (61633)
// +---------------+-----------------------------------------------+
// |   algorithm   |  signature: RSA as long as the key; DSA 41    |
// +---------------+  bytes: T (8), R (20 bytes), S (20 bytes)     |
struct __attribute__((packed)) tlv_hip_sig {
    uint16_t type;
    uint16_t length;
    uint8_t algorithm;
    uint8_t signature[];
};
constexpr uint8_t HI_ALG_DSA = 3;
constexpr uint8_t HI_ALG_RSA = 5;
constexpr int HIP_DSA_SIG_LEN = 41;

// What the integrity parameters cover:
// - HMAC: the packet from the header up to the HMAC parameter, with the
//   header length set to end just before it and the checksum zero.
// - HMAC_2 (R2): header, ESP_INFO and the sender's own HOST_ID, the header
//   length set to end after the HOST_ID; HMAC_2 then replaces the HOST_ID.
// - HIP_SIGNATURE: the packet up to the signature, the header length set to
//   end before it, checksum zero; the unsigned ECHO parameters after it are
//   not covered.
// - HIP_SIGNATURE_2 (R1): as HIP_SIGNATURE, with the receiver HIT zero and the
//   PUZZLE's opaque and #I zero (K and lifetime set).
// - After the last parameter the header length is set to the final size, and
//   the checksum, when one is sent, is computed last.
