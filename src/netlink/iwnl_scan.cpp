// Wi-Fi scans: the trigger, the wait for its end, and one record per BSS of
// the kernel's scan results.

#include "netlink/iwnl.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <ctime>

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <syslog.h>

namespace {

// Runs a full Wi-Fi scan on one interface and turns the kernel's results into a list of
// access-point records. iwnl_scan_cb opens its own socket, resolves nl80211 and calls
// do_scan_trigger. That joins the scan multicast group, sends a wildcard trigger and waits for the
// matching end-of-scan event. iwnl_scan_cb then dumps the scan results, and iwnl_scan_handler
// builds one calloc'd record per BSS and appends it to the caller's list. Helpers find the SSID
// and BSS-load elements, turn millibel signals into a quality score and escape SSID bytes for
// printing.
constexpr uint8_t ELEMENT_SSID = 0;
constexpr uint8_t ELEMENT_BSS_LOAD = 11;

// Filled once, by whichever thread asks first.
nla_policy* bssPolicy()
{
    // The static is initialised once even under concurrent first calls, and the array is itself
    // static, so the returned pointer outlives the lambda.
    static nla_policy* const table = [] {
        static nla_policy policy[NL80211_BSS_MAX + 1] = {};
        policy[NL80211_BSS_FREQUENCY].type = NLA_U32;
        policy[NL80211_BSS_TSF].type = NLA_U64;
        policy[NL80211_BSS_CAPABILITY].type = NLA_U16;
        policy[NL80211_BSS_SIGNAL_MBM].type = NLA_U32;
        policy[NL80211_BSS_SIGNAL_UNSPEC].type = NLA_U8;
        policy[NL80211_BSS_STATUS].type = NLA_U32;
        policy[NL80211_BSS_SEEN_MS_AGO].type = NLA_U32;
        policy[NL80211_BSS_LAST_SEEN_BOOTTIME].type = NLA_U64;
        return policy;
    }();
    return table;
}

void readElements(iwnl_ap_info* ap, const unsigned char* ies, int length)
{
    int ssidLength = 0;
    const unsigned char* ssid = iwnl_find_ssid(ies, length, &ssidLength);
    // An SSID element of length 0 leaves the record without the SSID flag; a longer one is cut to
    // 32 bytes.
    if (ssid && ssidLength >= 1) {
        ap->flags |= IWNL_AP_SSID;
        const int kept = ssidLength > 32 ? 32 : ssidLength;
        snprintf(ap->essid, sizeof(ap->essid), "%.*s", kept, reinterpret_cast<const char*>(ssid));
        memcpy(ap->ssid, ssid, static_cast<size_t>(kept));
        ap->ssid_len = static_cast<uint32_t>(kept);
    }
    // Each element: identifier, length, data.
    for (const unsigned char* p = ies; length > 1 && p[1] + 2 <= length; length -= p[1] + 2, p += p[1] + 2) {
        if (p[0] == ELEMENT_BSS_LOAD && p[1] > 4) {
            // Station count (16 bits, little-endian), channel utilisation, capacity.
            ap->bss_sta_count = p[2];
            ap->bss_chan_usage = p[4];
        }
    }
}

int64_t bootTimeNanos()
{
    timespec now {};
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    // Returns nanoseconds since boot, suspend time included, to compare with the kernel's
    // last-seen boottime stamp; returns -1 if the clock cannot be read.
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

int iwnl_signal_quality(int mbm, int divisor)
{
    // A divisor of 0 leaves the value unchanged, so it is then taken as dBm already.
    int dbm = divisor != 0 ? mbm / divisor : mbm;
    if (dbm < -90)
        dbm = -90;
    if (dbm > -20)
        dbm = -20;
    // Single precision, in this order: the site-survey texts show its rounding.
    const float q = 100.0f - (static_cast<float>(-20 - dbm) / 70.0f) * 70.0f;
    return static_cast<int>(q);
}

const unsigned char* iwnl_find_ssid(const unsigned char* ies, int length, int* ssidLength)
{
    if (!ies)
        return nullptr;
    const unsigned char* p = ies;
    // Skips other elements until an SSID element is found or fewer than three bytes remain; an
    // element that overruns the buffer ends the search with null.
    while (length > 2 && p[0] != ELEMENT_SSID) {
        if (p[1] + 2 > length)
            return nullptr;
        length -= p[1] + 2;
        p += p[1] + 2;
    }
    // This check also covers the SSID element itself, so a length byte that reaches past the
    // buffer yields null.
    if (length < 2 || p[0] != ELEMENT_SSID || p[1] + 2 > length)
        return nullptr;
    if (ssidLength)
        *ssidLength = p[1];
    return p + 2;
}

void iwnl_ssid_escape(char* out, size_t size, const unsigned char* bytes, int length)
{
    if (!out || size == 0)
        return;
    memset(out, 0, size);
    if (!bytes || length <= 0)
        return;
    // An SSID made only of zero bytes yields an empty string.
    bool allZero = true;
    for (int i = 0; i < length; ++i)
        allZero = allZero && bytes[i] == 0;
    if (allZero)
        return;
    size_t pos = 0;
    // pos + 4 < size keeps room for one four-character escape plus the NUL; with size 33, a byte
    // is written only while pos is at most 28.
    for (int i = 0; i < length && pos + 4 < size; ++i) {
        const unsigned char c = bytes[i];
        const bool edgeBlank = c == ' ' && (i == 0 || i == length - 1);
        // Backslash is always escaped, and a blank only at the first or last position: " ab "
        // becomes "\x20ab\x20".
        if (c >= 0x20 && c < 0x7F && c != '\\' && !edgeBlank)
            out[pos++] = static_cast<char>(c);
        else
            pos += static_cast<size_t>(snprintf(out + pos, size - pos, "\\x%.2x", c));
    }
}

int iwnl_trigger_handler(nl_msg* msg, void* arg)
{
    auto* wait = static_cast<iwnl_scan_wait*>(arg);
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    // Only end-of-scan events count; the reply to the trigger and other multicast messages pass
    // through.
    if (gnlh->cmd != NL80211_CMD_NEW_SCAN_RESULTS && gnlh->cmd != NL80211_CMD_SCAN_ABORTED)
        return NL_SKIP;
    // Only the end of our interface's scan ends the wait.
    nlattr* tb[NL80211_ATTR_MAX + 1];
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0)
        return NL_SKIP;
    // An ifindex of 0 in the wait accepts an event from any interface.
    if (wait->ifindex != 0 && (!tb[NL80211_ATTR_IFINDEX] || nla_get_u32(tb[NL80211_ATTR_IFINDEX]) != wait->ifindex))
        return NL_SKIP;
    if (gnlh->cmd == NL80211_CMD_NEW_SCAN_RESULTS) {
        iwnl_log(LOG_INFO, "Got NL80211_CMD_NEW_SCAN_RESULTS.\n");
        wait->aborted = 0;
    } else {
        iwnl_log(LOG_INFO, "Got NL80211_CMD_SCAN_ABORTED.\n");
        wait->aborted = 1;
    }
    wait->done = 1;
    return NL_SKIP;
}

int iwnl_scan_handler(nl_msg* msg, void* arg)
{
    auto** head = static_cast<rtnl_list**>(arg);
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    nlattr* tb[NL80211_ATTR_MAX + 1];
    nlattr* bss[NL80211_BSS_MAX + 1];
    if (nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr) < 0 ||
        !tb[NL80211_ATTR_BSS] || nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], bssPolicy()) < 0 ||
        !bss[NL80211_BSS_BSSID] || nla_len(bss[NL80211_BSS_BSSID]) < 6)
        return NL_SKIP;
    auto* ap = static_cast<iwnl_ap_info*>(calloc(1, sizeof(iwnl_ap_info)));
    if (!ap)
        return NL_SKIP;
    if (bss[NL80211_BSS_STATUS]) {
        ap->status = nla_get_u32(bss[NL80211_BSS_STATUS]);
        // A status of 2 or less marks the record associated; iwnl_list_find_associated later
        // returns the first such record.
        ap->associated = ap->status <= 2 ? 1 : 0;
    }
    memcpy(ap->bssid, nla_data(bss[NL80211_BSS_BSSID]), 6);
    if (bss[NL80211_BSS_FREQUENCY]) {
        ap->flags |= IWNL_AP_FREQUENCY;
        ap->frequency_mhz = nla_get_u32(bss[NL80211_BSS_FREQUENCY]);
        ap->frequency = static_cast<double>(ap->frequency_mhz) * 1000000.0;
        ap->channel = iwnl_freq_to_channel(static_cast<int>(ap->frequency_mhz));
    }
    // A unitless signal is taken as a 0-100 score for both signal and quality.
    if (bss[NL80211_BSS_SIGNAL_UNSPEC]) {
        ap->flags |= IWNL_AP_SIGNAL | IWNL_AP_QUALITY;
        ap->signal = nla_get_u8(bss[NL80211_BSS_SIGNAL_UNSPEC]);
        ap->signal_max = 100;
        ap->quality = ap->signal;
        ap->quality_max = 100;
    }
    // When both signal attributes are present, this reading overwrites signal and quality, but
    // signal_max keeps the 100 set above; with only this one, signal_max stays 0.
    if (bss[NL80211_BSS_SIGNAL_MBM]) {
        const int mbm = static_cast<int32_t>(nla_get_u32(bss[NL80211_BSS_SIGNAL_MBM]));
        ap->flags |= IWNL_AP_SIGNAL | IWNL_AP_QUALITY;
        ap->signal = mbm / 100;
        ap->quality = iwnl_signal_quality(mbm, 100);
        ap->quality_max = 100;
    }
    if (bss[NL80211_BSS_CAPABILITY]) {
        ap->capability = nla_get_u16(bss[NL80211_BSS_CAPABILITY]);
        ap->privacy = (ap->capability & 0x0010) ? 1 : 0;
    }
    if (bss[NL80211_BSS_SEEN_MS_AGO])
        ap->age = nla_get_u32(bss[NL80211_BSS_SEEN_MS_AGO]);
    const int64_t now = bootTimeNanos();
    // A boottime stamp, when present and the clock can be read, replaces the milliseconds-ago
    // figure: two stamps 2500000000 ns apart give an age of 2500 ms.
    if (bss[NL80211_BSS_LAST_SEEN_BOOTTIME] && now >= 0)
        ap->age = static_cast<uint32_t>((now - static_cast<int64_t>(nla_get_u64(bss[NL80211_BSS_LAST_SEEN_BOOTTIME]))) /
                                        1000000);
    if (bss[NL80211_BSS_TSF])
        ap->tsf = nla_get_u64(bss[NL80211_BSS_TSF]);
    if (bss[NL80211_BSS_INFORMATION_ELEMENTS])
        readElements(ap, static_cast<const unsigned char*>(nla_data(bss[NL80211_BSS_INFORMATION_ELEMENTS])),
                     nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]));
    // A failed append discards the whole list built so far and this record, leaving *head null.
    if (rtnl_list_append(head, ap, free) != 0) {
        iwnl_log(LOG_ERR, "ERROR: output buffer is full; truncating AP.\n");
        rtnl_list_free(*head);
        *head = nullptr;
        free(ap);
    }
    return NL_SKIP;
}

int do_scan_trigger(nl_sock* sock, int ifindex, int family)
{
    const int group = iwnl_get_multicast_id(sock, "nl80211", "scan");
    if (group < 0)
        return group;
    // Membership is joined before the trigger goes out, and every later return path in this
    // function drops it again.
    nl_socket_add_membership(sock, group);
    nl_msg* msg = nlmsg_alloc();
    nl_msg* ssids = msg ? nlmsg_alloc() : nullptr;
    nl_cb* cb = ssids ? nl_cb_alloc(NL_CB_DEFAULT) : nullptr;
    if (!cb) {
        iwnl_log(LOG_ERR, !msg     ? "ERROR: Failed to allocate netlink message for msg.\n"
                          : !ssids ? "ERROR: Failed to allocate netlink message for ssids_to_scan.\n"
                                   : "ERROR: Failed to allocate netlink callbacks.\n");
        nlmsg_free(ssids);
        nlmsg_free(msg);
        nl_socket_drop_membership(sock, group);
        return -ENOMEM;
    }
    genlmsg_put(msg, 0, 0, family, 0, 0, NL80211_CMD_TRIGGER_SCAN, 0);
    nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
    // One empty SSID: the wildcard, so that the scan is active and not limited to one network.
    nla_put(ssids, 1, 0, "");
    nla_put_nested(msg, NL80211_ATTR_SCAN_SSIDS, ssids);

    iwnl_scan_wait wait {static_cast<uint32_t>(ifindex), 0, 0};
    int status = 1;
    nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, iwnl_trigger_handler, &wait);
    nl_cb_err(cb, NL_CB_CUSTOM, iwnl_error_handler, &status);
    nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, iwnl_finish_handler, &status);
    nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, iwnl_ack_handler, &status);
    // Scan events arrive as multicast messages, so sequence checks are turned off for this
    // callback set.
    nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, iwnl_no_seq_check, nullptr);

    int result = 0;
    const int sent = nl_send_auto(sock, msg);
    iwnl_log(LOG_DEBUG, "NL80211_CMD_TRIGGER_SCAN sent %d bytes to the kernel.\n", sent);
    iwnl_log(LOG_DEBUG, "Waiting for scan to complete...\n");
    if (sent < 0)
        result = sent;
    // One deadline covers both the wait for the kernel's answer to the trigger and the wait for
    // the scan to end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(IWNL_SCAN_TIMEOUT_MS);
    while (result == 0 && status > 0 && std::chrono::steady_clock::now() < deadline) {
        const int rc = nl_recvmsgs(sock, cb);
        // -NLE_AGAIN comes from the receive time-out and simply retries until the deadline.
        if (rc < 0 && rc != -NLE_AGAIN) {
            iwnl_log(LOG_ERR, "ERROR: nl_recvmsgs() returned %d (%s).\n", rc, nl_geterror(rc));
            result = rc;
        }
    }
    if (status < 0) {
        iwnl_log(LOG_INFO, "WARNING: err has a value of %d.\n", status);
        // Only a scan already running on the interface still ends with an event.
        if (status != -EBUSY)
            result = status;
    }
    // Reached with status 0 after an ack, or with -EBUSY; it now waits for the end-of-scan event.
    while (result == 0 && !wait.done && std::chrono::steady_clock::now() < deadline) {
        const int rc = nl_recvmsgs(sock, cb);
        if (rc < 0 && rc != -NLE_AGAIN) {
            iwnl_log(LOG_ERR, "ERROR: nl_recvmsgs() returned %d (%s).\n", rc, nl_geterror(rc));
            result = rc;
        }
    }
    if (result == 0 && !wait.done) {
        iwnl_log(LOG_ERR, "ERROR: scan did not end in time.\n");
        result = -ETIMEDOUT;
    } else if (result == 0 && wait.aborted) {
        iwnl_log(LOG_ERR, "ERROR: Kernel aborted scan.\n");
        // An aborted scan returns 1, a positive result, unlike the negative errors.
        result = 1;
    } else if (result == 0) {
        iwnl_log(LOG_DEBUG, "Scan is done.\n");
    }
    nl_cb_put(cb);
    nlmsg_free(ssids);
    nlmsg_free(msg);
    nl_socket_drop_membership(sock, group);
    return result;
}

int iwnl_scan_cb(const char* ifname, rtnl_list** head)
{
    if (!ifname || !*ifname || !head)
        return -1;
    const unsigned ifindex = if_nametoindex(ifname);
    nl_sock* sock = iwnl_socket_open();
    if (!sock) {
        iwnl_log(LOG_ERR, "ERROR: Failed to allocate socket for netlink.\n");
        return -1;
    }
    const int family = genl_ctrl_resolve(sock, "nl80211");
    if (family < 0)
        iwnl_log(LOG_ERR, "nl80211 not found");
    // Each failure from here on is reported as -1, except a failed receive of the results, which
    // keeps its netlink error.
    int result = family < 0 ? -1 : do_scan_trigger(sock, static_cast<int>(ifindex), family);
    if (family >= 0 && result != 0) {
        iwnl_log(LOG_ERR, "do_scan_trigger() failed with %d.\n", result);
        result = -1;
    }
    nl_msg* msg = result == 0 ? nlmsg_alloc() : nullptr;
    if (result == 0 && !msg) {
        iwnl_log(LOG_ERR, "ERROR: Failed to allocate netlink message for msg.\n");
        result = -1;
    }
    if (msg) {
        genlmsg_put(msg, 0, 0, family, 0, NLM_F_DUMP, NL80211_CMD_GET_SCAN, 0);
        nla_put_u32(msg, NL80211_ATTR_IFINDEX, ifindex);
        // The handler is installed on the socket's default callbacks, which nl_recvmsgs_default
        // uses, and each record goes into *head.
        nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, iwnl_scan_handler, head);
        const int sent = nl_send_auto(sock, msg);
        if (sent < 0) {
            iwnl_log(LOG_ERR, "ERROR: nl_send_auto() returned %d (%s).\n", sent, nl_geterror(sent));
            result = -1;
        } else {
            iwnl_log(LOG_DEBUG, "NL80211_CMD_GET_SCAN sent %d bytes to the kernel.\n", sent);
            const int rc = nl_recvmsgs_default(sock);
            if (rc < 0) {
                iwnl_log(LOG_ERR, "ERROR: nl_recvmsgs_default() returned %d (%s).\n", rc, nl_geterror(rc));
                result = rc;
            }
        }
        nlmsg_free(msg);
    }
    nl_socket_free(sock);
    return result;
}

// A null fn visits nothing.
void iwnl_list_foreach(rtnl_list* list, void (*fn)(void* record))
{
    for (; list && fn; list = list->next)
        fn(list->data);
}

// Returns the first associated record in list order, or null if there is none.
iwnl_ap_info* iwnl_list_find_associated(rtnl_list* list)
{
    for (; list; list = list->next) {
        auto* ap = static_cast<iwnl_ap_info*>(list->data);
        if (ap && ap->associated)
            return ap;
    }
    return nullptr;
}
