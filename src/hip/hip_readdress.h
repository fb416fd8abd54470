#pragma once

// Readdressing: the associations follow the host's address changes, and
// the locator lists of the own and the peer identity that they use. hipd
// thread only; local_addr_lock is never held while an association moves.

#include <sys/socket.h>

struct hipd_ctx;
struct hip_assoc;
struct hi_node;
struct addr_entry;

// Moves every association after an address of the host was added or
// deleted (IPv4 and IPv6 only).
void handle_local_address_change(hipd_ctx* ctx, bool added, const sockaddr* addr, int if_index);
// Moves the local end to new_local. ESTABLISHED: the SAs follow at once
// (SPIs, keys and replay state kept) and an UPDATE with a new rekey announces
// the address; I1_SENT, I2_SENT, CLOSED, FAILED: only the source address.
void readdress_association(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, int if_index);
// Moves both ends (a change of address family).
void readdress_association_x2(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, const sockaddr* new_peer,
                              int if_index);
// Readdresses to new_local, to a peer address of its family for a change of
// family; without one the association is closed and freed.
void association_replace_address(hipd_ctx* ctx, hip_assoc* assoc, const sockaddr* new_local, int if_index);

// The peer's first locator becomes the address: other entries with it are
// dropped, and it is a relay entry when the address is one of the peer's
// relays, else a plain one (index 0); preferred and active.
void set_peer_address(hip_assoc* assoc, const sockaddr* addr);
// Appends the host's usable addresses (own) or the configured peer's (not
// own) to the identity's locator list, status new, skipping those there. 0,
// or -1 for a zero HIT or an unknown peer.
int add_other_addresses_to_hi(hi_node* hi, bool own);

// Platform address changes: the local list is replaced by the given
// addresses and associations whose local address went away are moved or
// closed. Nothing in this build calls them.
void handle_android_address_change(hipd_ctx* ctx, const sockaddr* addr, int if_index);
struct lm_address {
    sockaddr_storage addr;
    int if_index;
    int lm_grp;
};
void handle_LM_address_change(hipd_ctx* ctx, const lm_address* addrs, int count);
