#pragma once

// Route monitor: the kernel's link, address, route and neighbour events of
// every named network namespace and of the namespace the monitor started in
// (reported as "default"), handed to one handler per event type with the name
// of the namespace they came from.
//
// One monitor per process: monitor_init, the handler registrations, then
// monitor_run on its own thread until the stop flag is set. Handlers run on
// that thread, inside the event's namespace, with the monitor's lock held: they
// must not call the monitor_ functions that take it (handler add/remove,
// refresh, reset). Refresh and reset may be called from any thread and never
// move the caller's thread into another namespace.

#include "netlink/rtnl.h"

#include <atomic>
#include <cstdint>

// Event types, in message-type order.
enum {
    MONITOR_NEWLINK,
    MONITOR_DELLINK,
    MONITOR_NEWADDR,
    MONITOR_DELADDR,
    MONITOR_NEWROUTE,
    MONITOR_DELROUTE,
    MONITOR_NEWNEIGH,
    MONITOR_DELNEIGH,
    MONITOR_EVENT_TYPES
};

// Groups of every monitor socket: links, neighbours, IPv4 and IPv6 addresses and routes.
constexpr uint32_t MONITOR_GROUPS = 0x555;

typedef int (*monitor_event_handler)(struct nlmsghdr* msg, const char* ns_name);

// One watched namespace.
struct rtnl_ns_socket {
    char name[16]; // entry name under /var/run/netns (cut to 15), or "default"
    int fd; // non-blocking route-netlink socket made inside the namespace
    int nsfd; // the namespace
};

// Verbose: every event is also printed to the route-netlink log. Always 0.
int monitor_init(int verbose);
// 0, or -1 (logged) for a type outside 0..7.
int monitor_event_handler_add(int event_type, monitor_event_handler handler);
int monitor_event_handler_remove(int event_type);
// Runs until monitor_stop or the stop flag (may be none) asks it to, then
// returns 0 with its sockets closed; -1 when no socket could be opened or the
// wait failed. The thread ends in the namespace it started in.
int monitor_run(std::atomic<int32_t>* stop_flag);
// Always 0; the loop sees the request within about a second.
int monitor_stop();
// While running: watches the namespaces of /var/run/netns as they are now. 0.
int monitor_refresh_namespaces();
// While running: watches only the "default" namespace. 0.
int monitor_reset_namespaces();
// Named namespaces watched after the last rebuild.
int monitor_namespace_count();

// Hands each message of a batch to its handler (and printer when verbose).
void monitor_dispatch(char* buf, int length, const char* ns_name);
