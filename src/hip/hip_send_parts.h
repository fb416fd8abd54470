#pragma once

// The closing steps every sender of an association's packets shares: the
// echo response an earlier packet asked for, the signature, and the final
// header length with the checksum of a packet sent without the UDP marker.
// hipd thread only.

#include <sys/socket.h>

#include <cstdint>

struct hi_node;
struct hip_assoc;

// The ECHO_RESPONSE (signed or unsigned, as asked) answering the association's
// pending echo request of that kind at at; the request is then freed. Bytes
// added; 0 when no such request is pending.
int hip_echo_response(hip_assoc* assoc, uint8_t* at, bool want_unsigned);

// HIP_SIGNATURE over the *len bytes of packet, *len moved past it. False,
// logged with the sender's name, when no signature can be made: such a packet
// must not be sent.
bool hip_sign_packet(const hi_node* hi, int hip_transform, uint8_t* packet, int* len, const char* sender);

// The final header length, and the checksum when the packet goes without the
// UDP marker.
void hip_finish_packet(uint8_t* packet, int len, bool udp, const sockaddr* src, const sockaddr* dst);
