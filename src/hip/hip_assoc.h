#pragma once

// The association with one peer: the pair of identities, the exchange state,
// SPIs, keys, the retransmission cache and the timers the main loop drives.
// All associations live in one table of max_hits records allocated at
// start-up; only the hipd thread touches it, so no lock guards it.

#include <sys/socket.h>

#include <array>
#include <cstdint>

#include <openssl/evp.h>

#include "hip/hip_hi.h"
#include "hip/hip_packet.h"
#include "hip/hip_types.h"
#include "hip/i2_spent.h"

enum hip_state {
    UNASSOCIATED = 0, // also: record free
    I1_SENT = 1,
    I2_SENT = 2,
    R2_SENT = 3,
    ESTABLISHED = 4,
    REKEYING = 5, // named only, never entered
    CLOSING = 6,
    CLOSED = 7,
    E_FAILED = 8,
    RELAYED = 0xffff, // an association this node only relays
};

constexpr int KEYMAT_SIZE = 1152;
constexpr int HIP_KEY_SLOTS = 8;
constexpr int HIP_KEY_SIZE = 36;
constexpr int ECHO_DATA_MAX = 255;
constexpr int BW_HISTORY_SIZE = 4096; // bytes of one bandwidth ring

struct hip_key {
    int type; // transform id
    int length;
    uint8_t key[HIP_KEY_SIZE];
};

// The last control packet that awaits an answer.
struct hip_rexmt {
    uint8_t* packet; // owned
    int len; // 0: none
    uint64_t xmit_time; // µs
    int retransmits;
    sockaddr_storage dst;
};

// An ECHO_REQUEST the next packet answers, or the CLOSE nonce the CLOSE_ACK
// must return.
struct echo_data {
    uint16_t length;
    uint8_t data[ECHO_DATA_MAX];
    uint8_t unsigned_request; // 1: came as ECHO_REQUEST_UNSIGNED
};

// An UPDATE in progress: own (rekey) or requested by the peer (peer_rekey).
struct rekey_state {
    uint32_t update_id;
    uint32_t new_spi; // 0: none
    uint16_t keymat_index;
    uint8_t need_ack; // own: awaits its ACK; peer: an ACK is still to be sent
    uint8_t handoff; // moves the association to another relay
    uint8_t addr_check; // checks a new source address of the peer
    uint8_t dh_group_id; // group of a new DH value; 0: none
    // Own: a key pair from the DH cache; peer: the peer's new public value.
    EVP_PKEY* dh;
    uint64_t time; // µs: creation or last send
};

// R1s a relay forwarded to one client, by their puzzle's #I: an I2 of that
// client is taken as a new exchange only when it solves one of them, so an
// I2 captured earlier and replayed later draws nothing.
constexpr int RELAY_R1_PUZZLES = 4;

struct relay_r1_puzzle {
    uint64_t i; // #I as carried; 0 none
    int64_t time; // µs of the monotonic clock when forwarded
    int64_t lifetime; // µs the I2 answering it may take
};

// The I2 of a client that waits at the relay for the R2 answering it: only
// then does the client move to where the I2 came from.
struct relay_held_i2 {
    uint8_t held;
    hip_spi spi; // its ESP_INFO's new SPI; 0 none
    uint64_t puzzle; // #I of the puzzle it solved
    // Its digest: spent once the R2 completes it.
    uint8_t has_digest;
    i2_digest digest;
    sockaddr_storage src;
    int if_index;
    // Where the relay sent the I2: the R2 answering it comes from there.
    sockaddr_storage to;
    int64_t time; // µs when held
    int64_t lifetime; // µs it waits for its R2
};

// What a relay knows of one client of a RELAYED pair, so that a signed packet
// captured earlier and replayed from elsewhere is not taken as the client's
// move. Nothing here needs to outlive a restart of the relay but the order
// of the client's SPIs, which "relay.state" keeps.
struct relay_client_freshness {
    uint8_t has_seq;
    uint32_t seq; // the highest UPDATE SEQ of the current exchange
    // The SPI the client's last rekey replaced: an UPDATE naming it still
    // belongs to the current association.
    hip_spi previous_spi;
    // Set when previous_spi came back from a saved state that does not say
    // which of the client's SPIs is newer: it may be of the association
    // before a restart of the client, so it keeps a SEQ record of its own,
    // and a replayed UPDATE naming it cannot stop the live one's.
    uint8_t previous_unordered;
    uint8_t previous_has_seq;
    uint32_t previous_seq;
    relay_r1_puzzle r1s[RELAY_R1_PUZZLES];
    // Where the client's last I1 came from: the R1 answering it goes there
    // too, so a client the relay holds at a wrong address can come back.
    sockaddr_storage i1_src;
    int i1_if_index;
    int64_t i1_time; // µs; 0 none
    relay_held_i2 held;
};

struct hip_assoc {
    int slot; // table index; handed to the association's SAs
    hi_node* hi; // own identity: a private copy sharing the list entry's keys
    hi_node* peer_hi;
    int state;
    uint64_t state_time; // µs of the last state change
    uint64_t use_time_in;
    uint64_t use_time_out;
    uint64_t keepalive_time;
    uint64_t relay_handoff_time;
    uint64_t used_bytes_in;
    uint64_t used_bytes_out;
    hip_spi spi_in;
    hip_spi spi_out;
    hip_puzzle cookie; // the PUZZLE body from R1
    uint64_t cookie_solution; // J
    hip_rexmt rexmt_cache;
    echo_data* opaque;
    rekey_state* rekey;
    rekey_state* peer_rekey;
    uint16_t hip_transform;
    uint16_t esp_transform;
    // Bit id per offered HIP transform, bit 13 + id per offered ESP transform.
    uint32_t available_transforms;
    uint8_t dh_group_id;
    EVP_PKEY* dh; // own key pair, taken from and given back to the DH cache
    EVP_PKEY* peer_dh; // holds the peer's public value
    uint8_t* dh_secret;
    int dh_secret_len;
    uint16_t keymat_index;
    std::array<uint8_t, KEYMAT_SIZE> keymat;
    std::array<hip_key, HIP_KEY_SLOTS> keys;
    uint8_t udp; // HIP and ESP to this peer go over UDP
    uint8_t uauth_allowed; // 1 on creation and after freeing
    const char* uauth_token; // not owned; set for one send only
    int uauth_token_len;
    // ---- UPDATE replay guard
    // Set once a SEQ of the peer was taken: peer_hi->update_id holds the
    // highest one, and a SEQ not above it is a repeat.
    uint8_t peer_update_seen;
    // The outgoing SPI the last rekey replaced: the peer's resent rekey UPDATE
    // still names it when our ACK got lost.
    hip_spi spi_out_replaced;
    // A rekey was asked for while another update (a keepalive, an address
    // check) was under way: it starts once that one is done.
    uint8_t rekey_wanted;
    // ---- RELAYED: [0] the client with the lower HIT, [1] the other
    relay_client_freshness relay_clients[2];
    // µs when an R1 last went also to an I1's source: a spoofed I1 draws
    // one at most every few seconds.
    int64_t relay_r1_to_i1_source_time;
};

// The table: max_hits records, the first num_hip_assocs of them scanned.
extern hip_assoc* hip_assoc_table;
extern int hip_assoc_table_size;
// One more than the highest index in use.
extern int num_hip_assocs;

// Bandwidth rings (2 per record: 2n incoming, 2n + 1 outgoing) when
// sa_stats_interval is set.
extern uint8_t* hip_bw_histories;
extern int hip_bw_history_count;

// Allocates the table (and the rings when stats_interval is not 0); 0 or -1.
int hip_assoc_table_alloc(int max_hits, int stats_interval);
// Frees every record in use and the tables.
void hip_assoc_table_free();

hip_assoc* init_hip_assoc(const hi_node* own, const hip_hit* peer);
hip_assoc* find_or_init_hip_association(const hip_hit* own, const hip_hit* peer);
// Its index, or -1 when the record is not in the table.
int free_hip_assoc(hip_assoc* assoc);
void replace_hip_assoc(hip_assoc* dst, hip_assoc* src);
// Frees every record in use, and the records taken but still UNASSOCIATED.
void free_all_hip_assocs();
void set_state(hip_assoc* assoc, int state);
const char* hip_state_name(const hip_assoc* assoc);
// The name of a state value; "INVALID_STATE" for any other value.
const char* hip_state_name(int state);
void clear_retransmission(hip_assoc* assoc);
void free_rekey_state(hip_assoc* assoc, bool own);

// Look-ups over records 0..num_hip_assocs-1, skipping free ones; the first
// match or none.
hip_assoc* find_hip_assoc_by_hits(const hiphdr* hdr);
hip_assoc* find_hip_assoc_by_addrs(const sockaddr* src, const sockaddr* dst, const hiphdr* hdr);
hip_assoc* find_hip_assoc_by_peer_hit(const hip_hit& peer);
// direction: 0 either, 1 incoming, 2 outgoing; any other finds nothing.
hip_assoc* find_hip_assoc_by_spi(hip_spi spi, int direction);
