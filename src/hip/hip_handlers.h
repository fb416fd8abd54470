#pragma once

// What the main loop calls of the packet handlers, the senders of UPDATE,
// CLOSE and NOTIFY, the relay functions and the state files. Each is defined
// by the module it belongs to.
//
// Packet handlers take the whole HIP packet (header first) and its length;
// they return 0 when the packet was handled (also when a rule ignores it) and
// non-zero when it was dropped.

#include <sys/socket.h>

#include <cstdint>

#include "hip/hip_packet.h"
#include "hip/hip_types.h"

struct hipd_ctx;
struct hip_assoc;

// ---- Base exchange

int hip_parse_I1(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src,
                 const sockaddr* dst);
int hip_handle_R1(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src,
                  const sockaddr* dst);
// On return *assoc holds the association that now serves the HIT pair.
int hip_handle_I2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc** assoc, const sockaddr* src,
                  const sockaddr* dst);
int hip_handle_R2(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc);
// The R1 answering a relay probe (control bit 0x0002).
int hip_handle_R1_probe(hipd_ctx* ctx, const uint8_t* packet, int len, const sockaddr* src, const sockaddr* dst);
// Starts a base exchange with the peer; reason is logged ("(data to send)").
void initiate_bex(hipd_ctx* ctx, const hip_hit& peer, const char* reason);

// ---- Retransmission (every housekeeping pass)

// Sends again what awaits an answer and gives up on exchanges that ran out of
// retries, over all associations.
void hip_retransmission_pass(hipd_ctx* ctx, int64_t now);

// ---- UPDATE, rekeying

// A received user-auth token goes into token (1024 bytes), its length into
// *token_len (0: none).
int hip_handle_update(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src,
                      const sockaddr* dst, char* token, int* token_len);
// 0 done; negative when keys or SAs were not made (the old SAs stay).
int hip_finish_rekey(hip_assoc* assoc);
// The datapath reports an SPI that must be rekeyed (host order, as read from
// the message's value field).
void start_expire(hipd_ctx* ctx, uint32_t spi);
// The peer answered our outgoing SPI with a parameter problem: it lost its
// SAs (a restart), so the association ends and a new exchange starts.
void peer_lost_spi(hipd_ctx* ctx, uint32_t spi);
// Starts a rekey of the association; while another update is under way the
// rekey is remembered and started by start_wanted_rekeys once it is done.
void initiate_rekey(hipd_ctx* ctx, hip_assoc* assoc, const char* caller);
// Starts the remembered rekeys whose association has no update under way.
void start_wanted_rekeys(hipd_ctx* ctx);
// A whole type-5 socket-pair message (espsp_msg layout): the incoming SPI and
// the peer's new address.
void handle_update_spi_addr(const uint8_t* record);

// ---- CLOSE, NOTIFY, removal

int hip_parse_close(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src);
int hip_handle_notify(hipd_ctx* ctx, const uint8_t* packet, int len, hip_assoc* assoc, const sockaddr* src);
// 0; -1 when a removal failed or there is no association. SPIs 0 stand for
// the association's own.
int delete_associations(hip_assoc* assoc, hip_spi spi_in, hip_spi spi_out);
// Closes every live association; their number.
int flush_hip_associations(hipd_ctx* ctx);
// Direction of check_last_used.
constexpr int HIP_SA_INCOMING = 1;
constexpr int HIP_SA_OUTGOING = 2;
// -1 the SA is not in the SADB; 0 no traffic yet; 1 traffic seen (the
// association's use time and byte count are brought up to date).
int check_last_used(hip_assoc* assoc, int direction);

// ---- Senders of UPDATE, CLOSE and NOTIFY: the result of hip_send, or -1

// new_local: the own address being announced (readdressing); dst: an
// address check towards that peer locator (its nonce goes out).
int hip_send_update(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, const sockaddr* src,
                    const sockaddr* dst, const char* label);
// ack: 0 CLOSE, 1 CLOSE_ACK.
int hip_send_close(hipd_ctx* ctx, hip_assoc* assoc, int ack);
// A signed NOTIFY of that message type with data (at most
// HIP_NOTIFY_DATA_MAX bytes) to the association's peer, sent through ctx's
// output. 0 when NOTIFY is disabled ("disable_notify").
constexpr int HIP_NOTIFY_DATA_MAX = 1576;
// The message type of the engine's own keep-alive NOTIFY: one data byte whose
// lowest bit says that the sender opens connections to its peers by itself.
constexpr int NOTIFY_KEEPALIVE = 16386;
int hip_send_notify(hipd_ctx* ctx, hip_assoc* assoc, int type, const uint8_t* data, int len);

// ---- Relaying

// A packet for an identity that is not ours, or an I1 probe.
void hip_handle_relay(hipd_ctx* ctx, const uint8_t* data, int len, const hiphdr* hdr, const sockaddr* src,
                      const sockaddr* dst, int in_ifindex);
// Probes of one relay (its HIT as a socket address); their number, or -1.
int hip_send_probe(hipd_ctx* ctx, const sockaddr* relay);
// 2 when entries were restored, else 0.
int relay_restore_at_start(hipd_ctx* ctx);
// Answers of relay_handoff_check.
constexpr int RELAY_HANDOFF_KEEP = 0;
constexpr int RELAY_HANDOFF_CLOSE = 1;
constexpr int RELAY_HANDOFF_HANDLED = 2;
int relay_handoff_check(hipd_ctx* ctx, hip_assoc* assoc, int64_t now);

// ---- State files of the security-association database: hip_sadb_reports.h,
// and "sadb.state" through the datapath's service table (sadb_save).
