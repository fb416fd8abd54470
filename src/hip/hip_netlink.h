#pragma once

// The engine's view of the host's underlay addresses as far as the main loop
// needs it: the route-netlink socket it waits on, the local address list
// filled at loop start, and the preferred address.

struct hipd_ctx;

// A route-netlink socket bound to link, IPv4 address and IPv6 address
// notifications; -1 when it cannot be opened (errno tells why).
int hip_netlink_open();
// Fills the local address list with the host's usable addresses (status
// active). 1 with a single all-zero preferred entry when master_interface is
// "auto" or "###"; 0 after reading the host's addresses; -1 when they cannot
// be read.
int get_my_addresses(hipd_ctx* ctx);
// 1 when an address was selected and reported, else 0.
int select_preferred_address();
// One message buffer read from the netlink socket; whether an address message
// was handled.
int hip_handle_netlink(const char* buffer, int len);
