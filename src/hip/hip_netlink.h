#pragma once

// The engine's view of the host's underlay addresses as far as the main loop
// needs it: the route-netlink socket it waits on, the local address list
// filled at loop start and kept current from the socket's notifications, and
// the preferred address reported to the plug-in.

#include <sys/socket.h>

#include <cstddef>

struct hipd_ctx;
struct nlmsghdr;

// master_interface "auto" or "###": no kernel addresses, one all-zero entry.
bool hip_master_is_auto(const char* master);
// A route-netlink socket bound to link, IPv4 address and IPv6 address
// notifications; -1 when it cannot be opened (errno tells why).
int hip_netlink_open();
// One datagram of the socket into buffer: its length; 0 when it came from
// anyone but the kernel or did not fit (dropped); -1 on a receive error.
int hip_netlink_read(int fd, void* buffer, size_t size);
// The address of an RTM_NEWADDR or RTM_DELADDR message of family IPv4 or
// IPv6 (IFA_LOCAL before IFA_ADDRESS) and its interface index: 1, or 0 when
// the message carries none. msg->nlmsg_len must lie within the buffer.
int netlink_addr_message(const nlmsghdr* msg, sockaddr_storage* out, int* if_index);
// NLMSG_OK for a signed remaining length, without its mixed-sign comparison.
bool hip_nlmsg_ok(const nlmsghdr* msg, int left);
// Fills the local address list with the host's usable addresses (status
// active) and drops the entries the kernel no longer lists. 1 with a single
// all-zero preferred entry when master_interface is "auto" or "###"; 0 after a
// complete dump; -1 when the addresses cannot be read.
int get_my_addresses(hipd_ctx* ctx);
// 1 when an address was selected and reported, else 0.
int select_preferred_address();
// Marks the local entries with that address preferred; 1 when one matched.
int mark_preferred_address(const sockaddr* addr);
// Reports the preferred local addresses to the plug-in; 1 when there was one.
int report_underlay_addresses();
// One message buffer read from the netlink socket: adds and removes local
// addresses and readdresses the associations. 1 when an address message was
// handled.
int hip_handle_netlink(hipd_ctx* ctx, const char* buffer, int len);
