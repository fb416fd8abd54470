#pragma once

// Helpers shared by the source files of the route-netlink library.

#include "netlink/rtnl.h"

#include <cstddef>

// A request: the netlink header, the family header of its kind and room for
// attributes. Value-initialise it (`rtnl_req<rtmsg> req{};`) so it starts zeroed.
template <typename Family>
struct rtnl_req {
    struct nlmsghdr n;
    Family body;
    char attrs[4096];

    static constexpr int bound = sizeof(struct nlmsghdr) + sizeof(Family) + 4096;

    void start(int type, int flags)
    {
        n.nlmsg_len = NLMSG_LENGTH(sizeof(Family));
        n.nlmsg_type = static_cast<uint16_t>(type);
        n.nlmsg_flags = static_cast<uint16_t>(flags);
    }
};

// Heap copy of text (none for none); released with free.
char* rtnl_strdup(const char* text);
// Bounded copy that always ends in NUL.
void rtnl_copy(char* out, size_t size, const char* text);
// Name of an interface index as a heap text, or none when it does not resolve.
char* rtnl_ifname_of(int index);
// Index of the named interface in the handle's namespace; 0 for none or no such interface.
unsigned rtnl_ifindex(const rtnl_handle* h, const char* name);
// Makes rtnl_ifname_of on this thread resolve through the socket fd (-1: the
// thread's own namespace); returns the previous socket.
int rtnl_name_socket_swap(int fd);
// Heap text of an address attribute of the family, or none when the payload is
// too short for the family or the family has no text form.
char* rtnl_attr_addr_text(int family, const struct rtattr* rta);
// Logs the failure of a reader's dump.
void rtnl_report_dump(const char* reader, int result, const char* ifname);
