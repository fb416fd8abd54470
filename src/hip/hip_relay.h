#pragma once

// Relaying beyond what the main loop calls (hip_handlers.h): the relay's
// check of a HIP packet it forwards, the client addresses it learns and the
// local address it answers from, and the restore of its forwarding entries
// from "relay.state". hipd thread only.
//
// A relay keeps, per client identity, up to two learned addresses (the first
// locator, and a second one of the other family), each with the interface
// and link-management group it was learned on. They change only from packets
// whose signature the relay verified with the client's key and that it has
// not seen before (an I2 only once the R2 answering it came): an unsigned
// packet naming a client's HIT, or a signed one replayed, could otherwise
// divert that client's traffic.

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_types.h"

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

// What a verified packet from one client of a RELAYED pair may change.
constexpr int RELAY_SEEN = 0; // nothing: seen before, or nothing orders it
constexpr int RELAY_SENDER_MOVES = 1; // an UPDATE with a SEQ above the client's last
constexpr int RELAY_I2_HELD = 2; // an I2 never seen: held until its R2
constexpr int RELAY_EXCHANGE_DONE = 3; // an R2 never seen, answering a held I2

// Judges a verified packet from the client with the greater HIT of the pair
// (from_greater) or the other, and records it: an I2 is held with its new
// SPI, its source and interface; an R2 that answers the other client's held
// I2 hands that I2 out in *answered and starts both clients' SEQs anew.
// R1s are premade and sent many times, and NOTIFY, CLOSE and CLOSE_ACK carry
// nothing that orders them: they are never new.
int relay_packet_verdict(hip_assoc* relayed, bool from_greater, const uint8_t* packet, int len, hip_spi spi,
                         const sockaddr* src, int if_index, relay_held_i2* answered);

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
