#pragma once

// Wireless library: nl80211 over generic netlink (libnl), plain records and
// functions with integer results. Messages go to the system log tagged
// "wireless" (iwnl_log). The interface list, the selection, the nl80211 family number and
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
// Logging (system log, tag "wireless"; the route-netlink log's test sink
// receives these lines too)

// Opened on the first line, closed at exit.
void iwnl_log_open();
void iwnl_log_close();
void iwnl_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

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

// ---------------------------------------------------------------------------
// Scanning and station information

// iwnl_ap_info flags
constexpr uint32_t IWNL_AP_SSID = 0x01;
constexpr uint32_t IWNL_AP_QUALITY = 0x02;
constexpr uint32_t IWNL_AP_SIGNAL = 0x04;
constexpr uint32_t IWNL_AP_NOISE = 0x08; // never set by a scan
constexpr uint32_t IWNL_AP_FREQUENCY = 0x10;

// One scanned BSS.
struct iwnl_ap_info {
    uint32_t flags;
    char essid[33]; // the SSID up to its first zero byte
    unsigned char bssid[6];
    unsigned char ssid[33]; // raw bytes, zero-filled
    uint32_t ssid_len;
    uint32_t status; // 0 authenticated, 1 associated, 2 IBSS joined
    int32_t associated;
    int32_t quality, quality_max;
    int32_t signal, signal_max; // dBm with max 0, else a value on the scale max
    int32_t noise, noise_max;
    int32_t bitrate;
    int32_t channel;
    double frequency; // Hz
    uint32_t frequency_mhz;
    unsigned privacy : 1;
    uint32_t age; // ms since last seen
    uint64_t tsf;
    uint16_t capability;
    uint8_t bss_sta_count;
    uint8_t bss_chan_usage;
};

struct iwnl_interface_info {
    uint32_t wiphy;
    uint32_t ifindex;
    uint32_t wdev; // low 32 bits
    uint32_t iftype;
    char ssid[33]; // escaped (iwnl_ssid_escape)
    uint32_t ssid_len; // of the raw SSID
    unsigned char mac[6];
    char mac_text[18];
    uint32_t frequency; // MHz, 0 when absent
    int32_t channel_width; // -1 when absent
    int32_t channel_type; // -1 when absent
    uint32_t center_freq1;
    uint32_t center_freq2;
};

// iwnl_station_info flags
constexpr uint8_t IWNL_STA_CTS_PROTECTION = 0x01;
constexpr uint8_t IWNL_STA_LONG_PREAMBLE = 0x02;
constexpr uint8_t IWNL_STA_SHORT_SLOT_TIME = 0x04;
constexpr uint8_t IWNL_STA_WME = 0x08;
constexpr uint8_t IWNL_STA_MFP = 0x10;
constexpr uint8_t IWNL_STA_TDLS = 0x20;

struct iwnl_station_info {
    uint32_t status;
    unsigned char bssid[6];
    uint32_t inactive_time; // ms
    uint32_t connected_time; // s
    uint32_t rx_bytes;
    uint32_t rx_packets;
    uint64_t rx_drop_misc;
    uint16_t beacon_int;
    uint8_t dtim_period;
    uint8_t beacon_avg_sig; // the kernel's signed dBm byte
    uint64_t beacons;
    uint32_t beacon_loss;
    uint32_t tx_bytes;
    uint32_t tx_packets;
    uint32_t tx_retries;
    uint32_t tx_failed;
    uint32_t expected_thru; // kbit/s * 1000 / 1024
    int8_t signal;
    int8_t signal_avg;
    int8_t bss_signal;
    uint8_t bss_signal_qual;
    char tx_bitrate[100];
    char rx_bitrate[100];
    uint8_t flags;
};

// Scan-event wait: set by iwnl_trigger_handler for events of ifindex only.
struct iwnl_scan_wait {
    uint32_t ifindex;
    int done;
    int aborted;
};

// How long a scan may keep its caller waiting.
constexpr int IWNL_SCAN_TIMEOUT_MS = 30000;

// Triggers a scan of the interface, waits for its end and appends one
// iwnl_ap_info (freed by the list) per BSS to *head. 0, -1, or a receive's error.
int iwnl_scan_cb(const char* ifname, rtnl_list** head);
// 0, 1 when the kernel aborted the scan, or a negative error.
int do_scan_trigger(struct nl_sock* sock, int ifindex, int family);
// 0, -1, -12, or a receive's error.
int iwnl_info_cb(const char* ifname, iwnl_interface_info* info);
// Station information of the peer on the selected interface: 1 for the all-zero
// MAC (not asked), -1 for a missing argument, else the result of iwnl_exec.
int iwnl_linkstats_cb(const unsigned char* mac, iwnl_station_info* info);

// Valid-message handlers; each lets processing go on with the next message.
int iwnl_trigger_handler(struct nl_msg* msg, void* wait); // iwnl_scan_wait*
int iwnl_scan_handler(struct nl_msg* msg, void* head); // rtnl_list**
int iwnl_interface_handler(struct nl_msg* msg, void* info); // iwnl_interface_info*
int iwnl_station_handler(struct nl_msg* msg, void* info); // iwnl_station_info*

// Rate text of a nested rate attribute: "130.0 Mbit/s MCS 7 short GI".
void iwnl_parse_bitrate(struct nlattr* rate, char* out, size_t size);
// 30 at -90 dBm up to 100 at -20 dBm and above.
int iwnl_signal_quality(int mbm, int divisor);
// Data and length of the first SSID element, or none.
const unsigned char* iwnl_find_ssid(const unsigned char* ies, int length, int* ssid_length);
// Printable bytes as they are, inner blanks kept, the rest as "\xNN".
void iwnl_ssid_escape(char* out, size_t size, const unsigned char* bytes, int length);
// "%g %cb/s" with k, M or G.
void iwnl_bitrate_text(char* out, size_t size, int rate);

void iwnl_list_foreach(rtnl_list* list, void (*fn)(void* record));
// The first record whose associated field is set, or none.
iwnl_ap_info* iwnl_list_find_associated(rtnl_list* list);

// Informational dumps to the route-netlink log; nothing for none.
void iwnl_print_ap(const iwnl_ap_info* ap);
void iwnl_print_station(const iwnl_station_info* sta);
void iwnl_print_interface(const iwnl_interface_info* info);
