#pragma once

// MAC address rewriting for TAP queues whose host side uses a MAC of its own:
// the Ethernet address and, in an ARP frame, the matching hardware address.

#include <cstdint>

struct pkt_buf;

// The frame's source MAC becomes mac; in an ARP frame (untagged, or inside one
// VLAN tag) the sender hardware address too when it equalled the source MAC.
void rewrite_src_mac(pkt_buf* frame, const uint8_t mac[6]);
// The destination MAC becomes mac; in an ARP frame the target hardware address
// too when it equalled the destination MAC.
void rewrite_dst_mac(pkt_buf* frame, const uint8_t mac[6]);
