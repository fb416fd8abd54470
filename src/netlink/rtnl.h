#pragma once

// Route-netlink library: plain records and functions over NETLINK_ROUTE.
// Results are integers (0 success, negative failure) or caller-owned lists.
// A handle serves one thread at a time.

#include <cstddef>
#include <cstdint>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

// ---------------------------------------------------------------------------
// Handle and requests

// Replaces the send of a request (and the read of its acknowledgement) when set
// on a handle; receives the finished message and returns the request's result.
typedef int (*rtnl_send_hook)(void* ctx, const struct nlmsghdr* msg);

struct rtnl_handle {
    int fd;
    uint32_t seq; // sequence number of the last request sent
    uint32_t port_id; // local netlink port id the socket is bound to
    rtnl_send_hook send_hook;
    void* send_ctx;
};

// Receive time-out of a new handle: a lost answer must not hang every caller.
constexpr int RTNL_RECV_TIMEOUT_MS = 5000;

rtnl_handle* rtnl_open();
void rtnl_close(rtnl_handle* h);
// Changes the receive time-out of the handle's socket; -1 when it cannot be set.
int rtnl_set_timeout(rtnl_handle* h, int millis);
// Diverts the handle's requests to hook (none restores sending to the kernel).
void rtnl_set_send_hook(rtnl_handle* h, rtnl_send_hook hook, void* ctx);

int rtnl_request(rtnl_handle* h, struct nlmsghdr* msg);
int rtnl_read_ack(rtnl_handle* h);
int rtnl_recv_answer(rtnl_handle* h, char* buf, int capacity);

// ---------------------------------------------------------------------------
// Result lists

struct rtnl_list {
    rtnl_list* next;
    void* data;
    void (*destructor)(void* data);
};

rtnl_list* rtnl_list_last(rtnl_list* head);
int rtnl_list_append(rtnl_list** head, void* data, void (*destructor)(void*));
void rtnl_list_free(rtnl_list* head);

// ---------------------------------------------------------------------------
// Dumps

// Collector: appends the record of its own message type to the list held in
// head (during a dump, the slot after the last node). 0 for a message of another
// type or a record handled (kept or filtered out); -1 when the message is
// missing, a record cannot be allocated or the message cannot be decoded.
typedef int (*rtnl_collector)(struct nlmsghdr* msg, rtnl_list** head, const void* filter);

int rtnl_recv(rtnl_handle* h, struct sockaddr_nl* peer, char** buf, int* size);
int rtnl_dump(rtnl_handle* h, rtnl_list** out, rtnl_collector collect, const void* filter);

bool rtnl_msg_ok(const struct nlmsghdr* msg, int remaining);
struct nlmsghdr* rtnl_msg_next(struct nlmsghdr* msg, int* remaining);

// ---------------------------------------------------------------------------
// Attributes (the message's nlmsg_len is its fill mark)

int addattr_l(struct nlmsghdr* msg, int bound, int type, const void* data, int length);
int rtnl_addattr_raw(struct nlmsghdr* msg, int bound, int type, const void* data, int length);
int rtnl_addattr32(struct nlmsghdr* msg, int bound, int type, uint32_t value);
int rtnl_addattr16(struct nlmsghdr* msg, int bound, int type, uint16_t value);
int rtnl_addattr_addr(struct nlmsghdr* msg, int family, int bound, int type, const char* text);
struct rtattr* rtnl_nest_start(struct nlmsghdr* msg, int bound, int type);
void rtnl_nest_end(struct nlmsghdr* msg, struct rtattr* nest);
int rtnl_parse_attrs(struct rtattr* table[], int max, struct rtattr* rta, int length);

// ---------------------------------------------------------------------------
// Address texts

int rtnl_addr_to_str(char* out, size_t size, int family, const void* addr);
char* rtnl_mac_to_str(char* out, size_t size, const unsigned char* mac);
char* rtnl_lladdr_to_str(const unsigned char* bytes, int length, int family, char* out, size_t size);
// Writes NUL characters into text: pass a copy.
int rtnl_lladdr_parse(unsigned char* out, int n, char* text);

// ---------------------------------------------------------------------------
// Logging (system log, identity "route_monitor")

void rtnl_log_open();
void rtnl_log_close();
void rtnl_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void rtnl_warn(const char* file, unsigned line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Receives every library log line in place of the system log while set (tests).
typedef void (*rtnl_log_sink)(void* ctx, int priority, const char* text);
void rtnl_log_set_sink(rtnl_log_sink sink, void* ctx);

// ---------------------------------------------------------------------------
// Routes

constexpr unsigned RTNL_PROTO_HIP = 139;

struct rtnl_route_info {
    int family;
    int dst_len;
    char* dst;
    char* gateway;
    char* prefsrc;
    char* dev;
    uint8_t type;
    uint32_t table; // RTA_TABLE when present, so ids above 255 survive
    uint8_t protocol;
    uint32_t priority;
};

struct rtnl_route_filter {
    const char* ifname; // none: every interface
    unsigned protocol; // 0: every protocol
};

int rtnl_route_modify(rtnl_handle* h, int family, int type, const char* dst, int dst_len, const char* gateway,
                      const char* prefsrc, const char* ifname, uint32_t table, unsigned protocol, int flags);
int rtnl_route_add(rtnl_handle* h, int family, const char* dst, int dst_len, const char* gateway, const char* prefsrc,
                   const char* ifname, uint32_t table, unsigned protocol);
int rtnl_route_replace(rtnl_handle* h, int family, const char* dst, int dst_len, const char* gateway,
                       const char* prefsrc, const char* ifname, uint32_t table, unsigned protocol);
int rtnl_route_delete(rtnl_handle* h, int family, const char* dst, int dst_len, const char* gateway,
                      const char* prefsrc, const char* ifname, uint32_t table, unsigned protocol);
rtnl_list* rtnl_route_read(rtnl_handle* h, int family, const char* ifname, unsigned protocol, uint32_t table);
// Deletes every route of the family and protocol; 0 also when there is none.
int rtnl_routes_clear(rtnl_handle* h, int family, unsigned protocol);
// Outputs hold at least 16, 46 and 46 bytes.
int rtnl_routes_read_default(rtnl_handle* h, int family, char* ifname, char* address, char* gateway);
int rtnl_route_collect(struct nlmsghdr* msg, rtnl_list** head, const void* filter);
void rtnl_route_info_free(void* info);

// ---------------------------------------------------------------------------
// Addresses

struct rtnl_addr_info {
    int family;
    int prefixlen;
    char* ifname;
    char* address;
};

struct rtnl_addr_filter {
    const char* ifname; // none: every interface
    int family; // 0: every family
};

int rtnl_addr_modify(rtnl_handle* h, int type, const struct sockaddr* addr, int prefixlen, const char* ifname);
int rtnl_addr_add(rtnl_handle* h, const struct sockaddr* addr, int prefixlen, const char* ifname);
int rtnl_addr_delete(rtnl_handle* h, const struct sockaddr* addr, int prefixlen, const char* ifname);
int rtnl_addr_modify_text(rtnl_handle* h, int family, int type, const char* addr, int prefixlen, const char* ifname);
int rtnl_addr_add_text(rtnl_handle* h, int family, const char* addr, int prefixlen, const char* ifname);
int rtnl_addr_delete_text(rtnl_handle* h, int family, const char* addr, int prefixlen, const char* ifname);
rtnl_list* rtnl_addr_read(rtnl_handle* h, int family, const char* ifname);
// Output holds at least 46 bytes.
int rtnl_addr_get(rtnl_handle* h, int family, const char* ifname, char* address);
int rtnl_addr_collect(struct nlmsghdr* msg, rtnl_list** head, const void* filter);
void rtnl_addr_info_free(void* info);

// ---------------------------------------------------------------------------
// Links

constexpr int RTNL_LINK_STATS_COUNT = 24;

struct rtnl_link_info {
    int family;
    char* ifname;
    int ifindex;
    char* address; // colon form of the first 6 bytes of IFLA_ADDRESS
    int mtu;
    uint32_t flags;
    char* master;
    uint64_t stats[RTNL_LINK_STATS_COUNT]; // IFLA_STATS64 in the kernel's order
};

struct rtnl_link_filter {
    const char* ifname; // none: every link
};

rtnl_list* rtnl_link_read(rtnl_handle* h, const char* ifname);
int rtnl_link_set_up(rtnl_handle* h, const char* ifname, bool up);
int rtnl_link_set_address(rtnl_handle* h, const char* ifname, const char* address);
int rtnl_link_set_mtu(rtnl_handle* h, const char* ifname, int mtu);
int rtnl_link_collect(struct nlmsghdr* msg, rtnl_list** head, const void* filter);
void rtnl_link_info_free(void* info);

// Event printers: 0, or -1 when nothing was printed.
int rtnl_print_route_event(struct nlmsghdr* msg);
int rtnl_print_addr_event(struct nlmsghdr* msg);
int rtnl_print_link_event(struct nlmsghdr* msg);

// ---------------------------------------------------------------------------
// Devices

int rtnl_bridge_create(rtnl_handle* h, const char* name, uint32_t stp_state, uint16_t priority, uint32_t forward_delay,
                       uint32_t nf_call);
int rtnl_vlan_create(rtnl_handle* h, const char* name, const char* parent, uint16_t vlan_id);
int rtnl_veth_create(rtnl_handle* h, const char* name, const char* peer);
int rtnl_macvlan_create(rtnl_handle* h, const char* master, const char* name, uint32_t mode);
int rtnl_ipvlan_create(rtnl_handle* h, const char* master, const char* name, uint32_t mode, int16_t flags);
int rtnl_link_set_netns(rtnl_handle* h, const char* name, const char* netns);
int rtnl_link_set_master(rtnl_handle* h, const char* name, const char* master);
int rtnl_link_delete(rtnl_handle* h, const char* name);
// Opens a namespace: a path when the text holds "/", else a valid entry name of
// /var/run/netns; -1 otherwise.
int rtnl_netns_open(const char* netns);

// ---------------------------------------------------------------------------
// Neighbours

struct rtnl_neighbor_info {
    uint8_t family;
    uint16_t state;
    uint8_t flags;
    uint8_t type;
    uint32_t confirmed; // seconds
    uint32_t used;
    uint32_t updated;
    uint32_t refcnt;
    uint32_t probes;
    char* destination;
    char* ifname;
    char* lladdr;
    int ifindex;
};

struct rtnl_neighbor_filter {
    const char* ifname; // none: every interface
};

rtnl_list* rtnl_neighbor_read(rtnl_handle* h, const char* ifname);
int rtnl_neighbor_modify(rtnl_handle* h, int type, int flags, uint16_t state, int family, const char* lladdr,
                         const char* dst, const char* ifname);
int rtnl_neighbor_add(rtnl_handle* h, int family, const char* lladdr, const char* dst, uint16_t state,
                      const char* ifname);
int rtnl_neighbor_replace(rtnl_handle* h, int family, const char* lladdr, const char* dst, uint16_t state,
                          const char* ifname);
int rtnl_neighbor_change(rtnl_handle* h, int family, const char* lladdr, const char* dst, uint16_t state,
                         const char* ifname);
int rtnl_neighbor_delete(rtnl_handle* h, int family, const char* lladdr, const char* dst, const char* ifname);
int rtnl_neighbor_collect(struct nlmsghdr* msg, rtnl_list** head, const void* filter);
void rtnl_neighbor_info_free(void* info);
int rtnl_print_neighbor_event(struct nlmsghdr* msg);
