#pragma once

// Wireless library: nl80211 over generic netlink (libnl), plain records and
// functions with integer results. Messages go to the route-netlink log
// (rtnl_log). The interface list, the selection, the nl80211 family number and
// the command descriptors are process-wide and unlocked: the Netlink facade
// calls in here under its lock.

#include "netlink/rtnl.h"

#include <cstddef>
#include <cstdint>

struct nl_sock;
struct nl_msg;
struct nlattr;
struct nlmsgerr;

// ---------------------------------------------------------------------------
// Wireless interface list

// Slots of the list; the slot after the last name is none, so it holds 63 names.
constexpr int IWNL_MAX_INTERFACES = 64;

// Rebuilds the process-wide list from the wireless interfaces of /proc/net/dev;
// the last one found becomes the selected interface.
void iwnl_build_interface_list();
// The rebuild into the given list of capacity slots; returns the number of names.
int iw_get_interface_list(char* list[], int capacity);
// Selects the first entry that begins with name, ignoring case; the new
// selected index, -1 when nothing matches or no name is given.
int iwnl_select_interface(const char* name);
// The selected interface, or none.
const char* iwnl_selected_interface();

// Where the rebuild looks (tests): the interface table file and the check that
// names a wireless interface (true when it is one). None restores /proc/net/dev
// and the SIOCGIWNAME request.
typedef bool (*iwnl_wireless_probe)(const char* ifname);
void iwnl_set_interface_source(const char* devFile, iwnl_wireless_probe probe);

// ---------------------------------------------------------------------------
// Requests

// Reply handlers; arg points at the request status (int), which the wait
// loops watch while it is above 0.
int iwnl_error_handler(struct sockaddr_nl* peer, struct nlmsgerr* err, void* arg);
int iwnl_finish_handler(struct nl_msg* msg, void* arg);
int iwnl_ack_handler(struct nl_msg* msg, void* arg);
int iwnl_no_seq_check(struct nl_msg* msg, void* arg);

// Id of the named multicast group of the generic-netlink family on the socket;
// -2 when the family has no such group, else a negative error.
int iwnl_get_multicast_id(struct nl_sock* sock, const char* family, const char* group);

struct iwnl_attr {
    int type;
    int len;
    const void* data;
};

typedef int (*iwnl_reply_handler)(struct nl_msg* msg, void* arg);

// One nl80211 command sent by iwnl_exec for the selected interface.
struct iwnl_command {
    uint8_t cmd;
    struct nl_sock* sock; // made on first use, kept for the process
    int flags;
    iwnl_reply_handler handler; // each valid reply; may be none
    void* arg;
    const iwnl_attr* attrs; // added after the interface index; may be none
    uint8_t nattrs;
};

// 0 after the kernel's acknowledgement or the end of a dump, else a negative error.
int iwnl_exec(iwnl_command* command);
// Moves the wireless device of the selected interface into the named namespace
// (a name from /var/run/netns, or a path holding "/"), or, without a name, into
// that of the process pid. 1 when the namespace cannot be opened.
int iwnl_set_netns(int pid, const char* name);

// Socket for a one-off request: connected to generic netlink, with a receive
// time-out so that a lost answer never blocks the caller for good. None on failure.
struct nl_sock* iwnl_socket_open();

// ---------------------------------------------------------------------------
// Texts

// Channel number of a frequency in MHz; 0 when none.
int iwnl_freq_to_channel(int freq);
// Name of an nl80211 interface type; an unknown one gives "Unknown mode (<n>)"
// in a buffer of the calling thread, valid until its next call.
const char* iwnl_iftype_name(int iftype);
const char* iwnl_channel_width_name(int width);
const char* iwnl_channel_type_name(int type);
// Lower-case hexadecimal pairs joined by ":"; out holds at least 18 bytes.
void iwnl_mac_to_str(char* out, const unsigned char* mac);
