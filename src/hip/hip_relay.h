#pragma once

// Relaying beyond what the main loop calls (hip_handlers.h): the relay's
// check of a HIP packet it forwards, the client addresses it learns and the
// local address it answers from, and the restore of its forwarding entries
// from "relay.state". hipd thread only.
//
// A relay keeps, per client identity, up to two learned addresses (the first
// locator, and a second one of the other family), each with the interface
// and link-management group it was learned on. They change only from packets
// whose signature the relay verified with the client's key and that a replay
// could not have brought (relay_packet_verdict): an unsigned packet naming a
// client's HIT, or a signed one replayed, could otherwise divert that
// client's traffic.

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_types.h"
#include "hip/i2_spent.h"

struct hi_node;
struct hip_assoc;
struct relay_held_i2;
struct hipd_ctx;

// Results of hip_parse_for_relay.
constexpr int RELAY_PARSE_SIGNED = 0;
constexpr int RELAY_PARSE_UNSIGNED = 1;
constexpr int RELAY_PARSE_BAD = -1;

// Checks a HIP packet of len bytes against the sender's public key: 0 signed
// and verified (*spi set to the new SPI of an ESP_INFO, else left alone); 1
// carries no signature; -1 malformed or a bad signature.
int hip_parse_for_relay(const uint8_t* packet, int len, const hi_node* sender, hip_spi* spi);

// The old and new SPI of the packet's ESP_INFO; false without one.
bool relay_esp_info_spis(const uint8_t* packet, int len, hip_spi* old_spi, hip_spi* new_spi);

// What a verified packet from one client of a RELAYED pair may change.
constexpr int RELAY_MOVES_NOTHING = 0; // nothing: a replay could have sent it
constexpr int RELAY_SENDER_MOVES = 1; // an UPDATE of the current association with a SEQ above the last
constexpr int RELAY_I2_HELD = 2; // an I2 answering a forwarded R1: held until its R2
constexpr int RELAY_EXCHANGE_DONE = 3; // the R2 answering a held I2
constexpr int RELAY_I2_SPENT = 4; // an I2 of an exchange already completed, not to go on: dropped

// Where a verified packet came from and where the relay sends it.
struct relay_packet_path {
    hip_spi spi; // the new SPI of its ESP_INFO; 0 none
    const sockaddr* src; // where it came from
    int if_index; // the interface it came in on
    const sockaddr* to; // where the relay sends it
    const sockaddr* sender_at; // where the relay reaches its sender; null when nowhere
    const i2_digest* i2; // an I2's digest (i2_spent_digest); null for other packets or without one
    int64_t now; // µs of the monotonic clock
};

// Judges a verified packet from the client with the greater HIT of the pair
// (from_greater) or the other, and records it: an R1 from where the relay
// reaches its sender leaves its puzzle for the I2 answering it; an I2
// solving such a puzzle is held with its new SPI, its source and where it
// went; an R2 from there hands that I2 out in *answered, spends it (an I2
// with its digest never takes a hold again and is dropped, but for the I2
// of the current association, which the responder answers with its R2
// again, while no newer exchange of its sender is held) and starts both
// clients' SEQs anew. NOTIFY, CLOSE and CLOSE_ACK carry nothing that orders
// them and never move a client.
int relay_packet_verdict(hip_assoc* relayed, bool from_greater, const uint8_t* packet, int len,
                         const relay_packet_path* path, relay_held_i2* answered);

// Microseconds a forwarding entry lives without traffic: three keepalive
// intervals of the relay, and where it sends none, the time an idle
// association lives.
int64_t relay_entry_lifetime();

// Until the saved forwarding entries are back, ESP of an SPI the relay does
// not know yet may be for one of them: it gets no unknown-SPI answer. The
// daemon holds the answers before its datapath starts; the restore at the
// start of the main loop lets them go.
void relay_hold_unknown_spi_answers(bool hold);
bool relay_unknown_spi_answers_held();

// Stores addr (learned on the interface if_index) as the client's address of
// its family. 1 when the stored address changed (the old one in *previous
// when it was IPv4 or IPv6, else *previous has no family), else 0.
int relay_client_address_learning(hi_node* client, sockaddr_storage* previous, const sockaddr* addr, int if_index,
                                  const char* label);

// The local address towards the client's address of out's family: one on
// the interface and link-management group the address was learned on (port
// udp_port when it has none). 0, or -1 when there is none.
int relay_source_address(sockaddr_storage* out, const hi_node* client);

// Reads "relay.state" of the state directory back into forwarding entries
// and RELAYED associations. The number of entries added, or -1 without file.
int restore_relay_state(hipd_ctx* ctx);
