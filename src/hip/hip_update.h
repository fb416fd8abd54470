#pragma once

// UPDATE packets of an established association: what a received UPDATE
// carries once its HMAC and signature verified (hip_parse_update), the own
// rekey record an UPDATE announces (build_rekey), and the peer locators an
// UPDATE names. The handlers of hip_handlers.h apply the content; hipd thread
// only.
//
// An UPDATE changes the association only after both integrity checks
// passed: parsing reads the association (keys, peer identity, SPIs) and
// writes nothing but the content record and the token buffer.

#include <sys/socket.h>

#include <cstdint>

#include <openssl/evp.h>

#include "hip/hip_assoc.h"
#include "hip/hip_packet.h"

struct hipd_ctx;

// Buffer of the UPDATE builder, header included.
constexpr int HIP_UPDATE_MAX = 2184;
// Locators taken from one UPDATE; the builder writes at most one more.
constexpr int UPDATE_LOCATORS_MAX = 8;
constexpr int UPDATE_LOCATORS_SENT_MAX = 9;
// ACK ids read from one UPDATE.
constexpr int UPDATE_ACKS_MAX = 16;
// KEYMAT index above which a rekey brings a new Diffie-Hellman value.
constexpr int REKEY_KEYMAT_LIMIT = 1008;
// NOTIFY types an UPDATE can earn.
constexpr int NOTIFY_LOCATOR_TYPE_UNSUPPORTED = 46;

// One locator as received: the raw 28-byte form (type 0 entries are 20 bytes,
// their SPI left 0).
struct update_locator {
    uint8_t traffic_type;
    uint8_t locator_type;
    uint8_t locator_len; // 4-byte units
    uint8_t reserved; // low bit: preferred
    uint32_t lifetime; // host order
    uint32_t spi; // host order
    uint8_t address[16];
};

// The verified content of one UPDATE.
struct update_content {
    // ESP_INFO (host order)
    bool has_esp_info;
    uint16_t keymat_index;
    uint32_t old_spi;
    uint32_t new_spi;
    // The candidate SPI of a keepalive (old = new) or a rekey; 0 none.
    uint32_t candidate_spi;
    // SEQ
    bool has_seq;
    uint32_t seq;
    // ACK ids in packet order
    int ack_count;
    uint32_t acks[UPDATE_ACKS_MAX];
    // DIFFIE_HELLMAN: the peer's new public value (owned), its group
    EVP_PKEY* dh;
    int dh_group;
    // ECHO_REQUEST_SIGNED / _UNSIGNED
    bool has_echo_request;
    echo_data echo_request;
    // ECHO_RESPONSE_SIGNED / _UNSIGNED: the address-check nonce as carried
    bool has_echo_response;
    uint32_t echo_nonce;
    // LOCATOR entries
    int locator_count;
    update_locator locators[UPDATE_LOCATORS_MAX];
};

// Verifies and reads a received UPDATE (the whole HIP packet) for the
// association from src. The HMAC, when present, and the HIP_SIGNATURE must
// verify (NOTIFY 28 or 24 otherwise); only the unsigned ECHO parameters may
// follow the signature. A user-auth token goes into token (at most token_max
// bytes), its length into *token_len. 0 with *out filled; -1 dropped (out
// released).
int hip_parse_update(hipd_ctx* ctx, hip_assoc* assoc, const uint8_t* packet, int len, const sockaddr* src,
                     update_content* out, char* token, int token_max, int* token_len);
// Releases what the content owns.
void update_content_free(update_content* content);

// The own rekey record of a new rekey: a fresh incoming SPI, the next update
// id, awaiting its ACK, and a new Diffie-Hellman key pair when the KEYMAT
// would run out. 0, or -1 (no association, a record exists, no memory).
int build_rekey(hip_assoc* assoc);

// A new own rekey record that only waits for its ACK (address checks,
// keepalives): the next update id, need_ack set, time now, new SPI as given.
rekey_state* new_update_record(hip_assoc* assoc, uint32_t new_spi, int64_t now);

// ---- Peer locators (hip_update_locator.cpp)

// Step 5 of a received UPDATE: its locators enter the peer's list (time now),
// a preferred one with the port it was seen from (from behind a NAT replaced
// by the packet's source), a new port making a new entry; entries the UPDATE
// no longer names are deprecated. An UPDATE without SEQ only adds the
// addresses the list lacks.
void update_apply_locators(hipd_ctx* ctx, hip_assoc* assoc, const update_content* content, const sockaddr* src,
                           int64_t now);
// The peer locator with the address and port, else the first with the
// address (a locator named without a port), or none.
addr_entry* find_peer_locator(hip_assoc* assoc, const sockaddr* addr);
// A verified locator: status active, its creation time now.
void mark_address_active(addr_entry* entry, int64_t now);

// ---- Following a peer to a new address (hip_update.cpp)

// True when a packet of the peer came from elsewhere than its current
// locator (a NAT mapping changed, or the peer moved); never for a peer
// reached through a relay.
bool update_source_moved(const hip_assoc* assoc, const sockaddr* src);
// The tunnel follows only a verified address: sends an address check with a
// fresh nonce to src (from dst, or none) unless an own update is under way.
// The check's answer, an UPDATE acknowledging it from src, moves the SAs; an
// unanswered check is dropped and the association stays where it was.
void update_check_source(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* src, const sockaddr* dst, int64_t now);
