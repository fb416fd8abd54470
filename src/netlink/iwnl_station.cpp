// Interface and station information of nl80211, and the rate texts.

#include "netlink/iwnl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <syslog.h>

namespace {

iwnl_command stationCommand {NL80211_CMD_GET_STATION, nullptr, 0, iwnl_station_handler, nullptr, nullptr, 0};

// Filled once, by whichever thread asks first.
nla_policy* stationPolicy()
{
    // A function-local static is initialised once under the language's thread-safe rule, so the
    // lambda runs a single time and every later call returns the same table.
    static nla_policy* const table = [] {
        static nla_policy policy[NL80211_STA_INFO_MAX + 1] = {};
        for (const int u32 : {NL80211_STA_INFO_INACTIVE_TIME, NL80211_STA_INFO_RX_BYTES, NL80211_STA_INFO_TX_BYTES,
                              NL80211_STA_INFO_RX_PACKETS, NL80211_STA_INFO_TX_PACKETS, NL80211_STA_INFO_TX_RETRIES,
                              NL80211_STA_INFO_TX_FAILED, NL80211_STA_INFO_CONNECTED_TIME, NL80211_STA_INFO_BEACON_LOSS,
                              NL80211_STA_INFO_EXPECTED_THROUGHPUT})
            policy[u32].type = NLA_U32;
        for (const int u8 : {NL80211_STA_INFO_SIGNAL, NL80211_STA_INFO_SIGNAL_AVG, NL80211_STA_INFO_BEACON_SIGNAL_AVG})
            policy[u8].type = NLA_U8;
        for (const int u64 : {NL80211_STA_INFO_RX_DROP_MISC, NL80211_STA_INFO_BEACON_RX, NL80211_STA_INFO_T_OFFSET})
            policy[u64].type = NLA_U64;
        for (const int nested : {NL80211_STA_INFO_TX_BITRATE, NL80211_STA_INFO_RX_BITRATE, NL80211_STA_INFO_BSS_PARAM})
            policy[nested].type = NLA_NESTED;
        // The minimum length makes the nested parse reject a flags attribute shorter than
        // nl80211_sta_flag_update, which the station handler then reads as that whole struct.
        policy[NL80211_STA_INFO_STA_FLAGS].minlen = sizeof(nl80211_sta_flag_update);
        return policy;
    }();
    return table;
}

// Filled once, by whichever thread asks first.
nla_policy* ratePolicy()
{
    static nla_policy* const table = [] {
        static nla_policy policy[NL80211_RATE_INFO_MAX + 1] = {};
        policy[NL80211_RATE_INFO_BITRATE].type = NLA_U16;
        policy[NL80211_RATE_INFO_BITRATE32].type = NLA_U32;
        policy[NL80211_RATE_INFO_MCS].type = NLA_U8;
        policy[NL80211_RATE_INFO_VHT_MCS].type = NLA_U8;
        policy[NL80211_RATE_INFO_VHT_NSS].type = NLA_U8;
        for (const int flag :
             {NL80211_RATE_INFO_40_MHZ_WIDTH, NL80211_RATE_INFO_80_MHZ_WIDTH, NL80211_RATE_INFO_80P80_MHZ_WIDTH,
              NL80211_RATE_INFO_160_MHZ_WIDTH, NL80211_RATE_INFO_SHORT_GI})
            policy[flag].type = NLA_FLAG;
        return policy;
    }();
    return table;
}

// Filled once, by whichever thread asks first.
nla_policy* bssParamPolicy()
{
    static nla_policy* const table = [] {
        static nla_policy policy[NL80211_STA_BSS_PARAM_MAX + 1] = {};
        policy[NL80211_STA_BSS_PARAM_CTS_PROT].type = NLA_FLAG;
        policy[NL80211_STA_BSS_PARAM_SHORT_PREAMBLE].type = NLA_FLAG;
        policy[NL80211_STA_BSS_PARAM_SHORT_SLOT_TIME].type = NLA_FLAG;
        policy[NL80211_STA_BSS_PARAM_DTIM_PERIOD].type = NLA_U8;
        policy[NL80211_STA_BSS_PARAM_BEACON_INTERVAL].type = NLA_U16;
        return policy;
    }();
    return table;
}

int parseTop(nl_msg* msg, nlattr* tb[])
{
    auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
    // No policy is given for the top-level attributes, so their lengths are not checked here;
    // readers test nla_len themselves where they need fixed-size data, as for the WDEV and MAC
    // attributes.
    return nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
}

void setFlag(iwnl_station_info* info, uint8_t flag, bool on)
{
    // Sets or clears only the given bits and keeps the rest; for example, flags 0x05 with flag
    // 0x04 and on false gives 0x01.
    info->flags = on ? (info->flags | flag) : (info->flags & ~flag);
}

// Appends to the text at out, bounded by size.
void appendText(char* out, size_t size, const char* format, int value)
{
    // strnlen keeps the scan within size even if the text has no terminator; appending starts only
    // when at least one byte besides the NUL is free, and snprintf truncates the rest.
    const size_t used = strnlen(out, size);
    if (used + 1 < size)
        snprintf(out + used, size - used, format, value);
}

} // namespace

void iwnl_parse_bitrate(nlattr* rate, char* out, size_t size)
{
    if (!out || size == 0)
        return;
    // Starting from an empty text lets the appends below work when no bitrate attribute is
    // present, giving for example " MCS 7" with its leading space.
    out[0] = '\0';
    nlattr* ri[NL80211_RATE_INFO_MAX + 1];
    // A missing or malformed nested attribute leaves an error text in out instead of an empty one.
    if (!rate || nla_parse_nested(ri, NL80211_RATE_INFO_MAX, rate, ratePolicy()) < 0) {
        snprintf(out, size, "failed to parse nested rate attributes!");
        return;
    }
    int value = 0;
    // The 32-bit rate wins when both are sent; 1733 prints as "173.3 Mbit/s", and a rate of 0, or
    // no rate at all, writes no rate text.
    if (ri[NL80211_RATE_INFO_BITRATE32])
        value = static_cast<int>(nla_get_u32(ri[NL80211_RATE_INFO_BITRATE32]));
    else if (ri[NL80211_RATE_INFO_BITRATE])
        value = nla_get_u16(ri[NL80211_RATE_INFO_BITRATE]);
    // Units of 100 kbit/s.
    if (value > 0)
        snprintf(out, size, "%d.%d Mbit/s", value / 10, value % 10);
    // Pieces follow the rate in a fixed order: MCS, VHT-MCS, widths, short GI, then VHT-NSS, as in
    // "173.3 Mbit/s VHT-MCS 9 80MHz short GI VHT-NSS 2".
    if (ri[NL80211_RATE_INFO_MCS])
        appendText(out, size, " MCS %d", nla_get_u8(ri[NL80211_RATE_INFO_MCS]));
    if (ri[NL80211_RATE_INFO_VHT_MCS])
        appendText(out, size, " VHT-MCS %d", nla_get_u8(ri[NL80211_RATE_INFO_VHT_MCS]));
    // Flag attributes carry no value, so their presence alone adds the text; the 0 handed to
    // appendText is not used by these formats.
    const struct {
        int attr;
        const char* text;
    } flags[] = {{NL80211_RATE_INFO_40_MHZ_WIDTH, " 40MHz"},
                 {NL80211_RATE_INFO_80_MHZ_WIDTH, " 80MHz"},
                 {NL80211_RATE_INFO_80P80_MHZ_WIDTH, " 80P80MHz"},
                 {NL80211_RATE_INFO_160_MHZ_WIDTH, " 160MHz"},
                 {NL80211_RATE_INFO_SHORT_GI, " short GI"}};
    for (const auto& f : flags)
        if (ri[f.attr])
            appendText(out, size, f.text, 0);
    if (ri[NL80211_RATE_INFO_VHT_NSS])
        appendText(out, size, " VHT-NSS %d", nla_get_u8(ri[NL80211_RATE_INFO_VHT_NSS]));
}

int iwnl_station_handler(nl_msg* msg, void* arg)
{
    // The handler never clears the record, so a field whose attribute is absent keeps what the
    // caller left there, and flags other than the preamble bit are only ever added.
    auto* info = static_cast<iwnl_station_info*>(arg);
    nlattr* tb[NL80211_ATTR_MAX + 1];
    nlattr* sta[NL80211_STA_INFO_MAX + 1];
    // A message without station info, or one failing the station policy, is skipped without
    // touching the record; every path returns NL_SKIP.
    if (!info || parseTop(msg, tb) < 0 || !tb[NL80211_ATTR_STA_INFO] ||
        nla_parse_nested(sta, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], stationPolicy()) < 0)
        return NL_SKIP;
    const struct {
        int attr;
        uint32_t* field;
    } u32s[] = {{NL80211_STA_INFO_INACTIVE_TIME, &info->inactive_time},
                {NL80211_STA_INFO_CONNECTED_TIME, &info->connected_time},
                {NL80211_STA_INFO_RX_BYTES, &info->rx_bytes},
                {NL80211_STA_INFO_RX_PACKETS, &info->rx_packets},
                {NL80211_STA_INFO_BEACON_LOSS, &info->beacon_loss},
                {NL80211_STA_INFO_TX_BYTES, &info->tx_bytes},
                {NL80211_STA_INFO_TX_PACKETS, &info->tx_packets},
                {NL80211_STA_INFO_TX_RETRIES, &info->tx_retries},
                {NL80211_STA_INFO_TX_FAILED, &info->tx_failed}};
    for (const auto& u : u32s)
        if (sta[u.attr])
            *u.field = nla_get_u32(sta[u.attr]);
    if (sta[NL80211_STA_INFO_RX_DROP_MISC])
        info->rx_drop_misc = nla_get_u64(sta[NL80211_STA_INFO_RX_DROP_MISC]);
    if (sta[NL80211_STA_INFO_BEACON_RX])
        info->beacons = nla_get_u64(sta[NL80211_STA_INFO_BEACON_RX]);
    if (sta[NL80211_STA_INFO_BEACON_SIGNAL_AVG])
        info->beacon_avg_sig = nla_get_u8(sta[NL80211_STA_INFO_BEACON_SIGNAL_AVG]);
    // The signal arrives as an unsigned byte and is reinterpreted as signed, so a byte of 0xC4
    // becomes -60.
    if (sta[NL80211_STA_INFO_SIGNAL])
        info->signal = static_cast<int8_t>(nla_get_u8(sta[NL80211_STA_INFO_SIGNAL]));
    if (sta[NL80211_STA_INFO_SIGNAL_AVG])
        info->signal_avg = static_cast<int8_t>(nla_get_u8(sta[NL80211_STA_INFO_SIGNAL_AVG]));
    if (sta[NL80211_STA_INFO_EXPECTED_THROUGHPUT])
        info->expected_thru = (nla_get_u32(sta[NL80211_STA_INFO_EXPECTED_THROUGHPUT]) * 1000u) >> 10;
    if (sta[NL80211_STA_INFO_TX_BITRATE])
        iwnl_parse_bitrate(sta[NL80211_STA_INFO_TX_BITRATE], info->tx_bitrate, sizeof(info->tx_bitrate));
    if (sta[NL80211_STA_INFO_RX_BITRATE])
        iwnl_parse_bitrate(sta[NL80211_STA_INFO_RX_BITRATE], info->rx_bitrate, sizeof(info->rx_bitrate));
    if (sta[NL80211_STA_INFO_STA_FLAGS]) {
        const auto* update = static_cast<const nl80211_sta_flag_update*>(nla_data(sta[NL80211_STA_INFO_STA_FLAGS]));
        // The mask says which flags are reported and set says their values; a bit counts as set
        // only when both hold it, so a set bit outside the mask is ignored.
        const auto reported = [&](int bit) { return (update->mask & (1u << bit)) != 0; };
        const auto set = [&](int bit) { return reported(bit) && (update->set & (1u << bit)) != 0; };
        // A reported short-preamble bit that is clear means a long preamble.
        if (reported(NL80211_STA_FLAG_SHORT_PREAMBLE))
            setFlag(info, IWNL_STA_LONG_PREAMBLE, !set(NL80211_STA_FLAG_SHORT_PREAMBLE));
        if (set(NL80211_STA_FLAG_WME))
            setFlag(info, IWNL_STA_WME, true);
        if (set(NL80211_STA_FLAG_MFP))
            setFlag(info, IWNL_STA_MFP, true);
        if (set(NL80211_STA_FLAG_TDLS_PEER))
            setFlag(info, IWNL_STA_TDLS, true);
    }
    nlattr* param[NL80211_STA_BSS_PARAM_MAX + 1];
    // Runs after the station flags, so a short-preamble mark here clears LONG_PREAMBLE even when
    // the station flags set it; a failed parse leaves every BSS field untouched.
    if (sta[NL80211_STA_INFO_BSS_PARAM] &&
        nla_parse_nested(param, NL80211_STA_BSS_PARAM_MAX, sta[NL80211_STA_INFO_BSS_PARAM], bssParamPolicy()) == 0) {
        if (param[NL80211_STA_BSS_PARAM_CTS_PROT])
            setFlag(info, IWNL_STA_CTS_PROTECTION, true);
        if (param[NL80211_STA_BSS_PARAM_SHORT_PREAMBLE])
            setFlag(info, IWNL_STA_LONG_PREAMBLE, false);
        if (param[NL80211_STA_BSS_PARAM_SHORT_SLOT_TIME])
            setFlag(info, IWNL_STA_SHORT_SLOT_TIME, true);
        if (param[NL80211_STA_BSS_PARAM_DTIM_PERIOD])
            info->dtim_period = nla_get_u8(param[NL80211_STA_BSS_PARAM_DTIM_PERIOD]);
        if (param[NL80211_STA_BSS_PARAM_BEACON_INTERVAL])
            info->beacon_int = nla_get_u16(param[NL80211_STA_BSS_PARAM_BEACON_INTERVAL]);
    }
    return NL_SKIP;
}

int iwnl_interface_handler(nl_msg* msg, void* arg)
{
    auto* info = static_cast<iwnl_interface_info*>(arg);
    if (!info)
        return NL_SKIP;
    // Unlike the station handler, this one clears the record before each reply, so no field
    // carries over from an earlier message.
    memset(info, 0, sizeof(*info));
    // -1 marks width and type as absent, because 0 is a real value of each ("20 MHz (no HT)" and
    // "NO HT" in the text tables).
    info->channel_width = -1;
    info->channel_type = -1;
    nlattr* tb[NL80211_ATTR_MAX + 1];
    if (parseTop(msg, tb) < 0)
        return NL_SKIP;
    if (tb[NL80211_ATTR_WIPHY])
        info->wiphy = nla_get_u32(tb[NL80211_ATTR_WIPHY]);
    if (tb[NL80211_ATTR_IFINDEX])
        info->ifindex = nla_get_u32(tb[NL80211_ATTR_IFINDEX]);
    // The attribute must hold 8 bytes before it is read as 64 bits, and only its low 32 bits are
    // kept.
    if (tb[NL80211_ATTR_WDEV] && nla_len(tb[NL80211_ATTR_WDEV]) >= 8)
        info->wdev = static_cast<uint32_t>(nla_get_u64(tb[NL80211_ATTR_WDEV]));
    if (tb[NL80211_ATTR_SSID]) {
        // ssid_len keeps the raw byte count, while ssid receives the escaped text bounded by its
        // array.
        info->ssid_len = static_cast<uint32_t>(nla_len(tb[NL80211_ATTR_SSID]));
        iwnl_ssid_escape(info->ssid, sizeof(info->ssid),
                         static_cast<const unsigned char*>(nla_data(tb[NL80211_ATTR_SSID])),
                         nla_len(tb[NL80211_ATTR_SSID]));
    }
    if (tb[NL80211_ATTR_IFTYPE])
        info->iftype = nla_get_u32(tb[NL80211_ATTR_IFTYPE]);
    if (tb[NL80211_ATTR_WIPHY_FREQ]) {
        info->frequency = nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]);
        if (tb[NL80211_ATTR_CHANNEL_WIDTH]) {
            info->channel_width = static_cast<int32_t>(nla_get_u32(tb[NL80211_ATTR_CHANNEL_WIDTH]));
            if (tb[NL80211_ATTR_CENTER_FREQ1])
                info->center_freq1 = nla_get_u32(tb[NL80211_ATTR_CENTER_FREQ1]);
            if (tb[NL80211_ATTR_CENTER_FREQ2])
                info->center_freq2 = nla_get_u32(tb[NL80211_ATTR_CENTER_FREQ2]);
        }
        if (tb[NL80211_ATTR_WIPHY_CHANNEL_TYPE])
            info->channel_type = static_cast<int32_t>(nla_get_u32(tb[NL80211_ATTR_WIPHY_CHANNEL_TYPE]));
    }
    if (tb[NL80211_ATTR_MAC] && nla_len(tb[NL80211_ATTR_MAC]) >= 6) {
        // At least 6 bytes are required before the copy, and mac_text stays empty when the
        // attribute is short or missing.
        memcpy(info->mac, nla_data(tb[NL80211_ATTR_MAC]), 6);
        iwnl_mac_to_str(info->mac_text, info->mac);
    }
    return NL_SKIP;
}

int iwnl_info_cb(const char* ifname, iwnl_interface_info* info)
{
    if (!ifname || !*ifname || !info)
        return -1;
    nl_sock* sock = iwnl_socket_open();
    if (!sock) {
        iwnl_log(LOG_ERR, "ERROR: Failed to allocate socket for netlink.\n");
        return -ENOMEM;
    }
    const int family = genl_ctrl_resolve(sock, "nl80211");
    if (family < 0) {
        iwnl_log(LOG_ERR, "nl80211 not found");
        nl_socket_free(sock);
        return -1;
    }
    // The callback must be installed before sending, since the reply is handled inside
    // nl_recvmsgs_default, which fills info through iwnl_interface_handler.
    nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, iwnl_interface_handler, info);
    nl_msg* msg = nlmsg_alloc();
    if (!msg) {
        iwnl_log(LOG_ERR, "ERROR: Failed to allocate netlink message for msg.\n");
        nl_socket_free(sock);
        return -1;
    }
    // result stays 0 unless a step fails; from here on, the message and the socket are freed on
    // every path.
    int result = 0;
    genlmsg_put(msg, 0, 0, family, 0, 0, NL80211_CMD_GET_INTERFACE, 0);
    if (nla_put_u32(msg, NL80211_ATTR_IFINDEX, if_nametoindex(ifname)) < 0) {
        result = -1;
    } else {
        const int sent = nl_send_auto(sock, msg);
        if (sent < 0) {
            iwnl_log(LOG_ERR, "ERROR: nl_send_auto_complete() returned %d (%s).\n", sent, nl_geterror(sent));
            result = -1;
        } else {
            const int rc = nl_recvmsgs_default(sock);
            if (rc < 0) {
                iwnl_log(LOG_ERR, "ERROR: nl_recvmsgs_default() returned %d (%s).\n", rc, nl_geterror(rc));
                // A receive error returns the library's own negative code, while the other
                // failures return -1.
                result = rc;
            }
        }
    }
    nlmsg_free(msg);
    nl_socket_free(sock);
    return result;
}

int iwnl_linkstats_cb(const unsigned char* mac, iwnl_station_info* info)
{
    if (!mac || !info)
        return -1;
    // The BSSID is copied first, so the record holds it even for an all-zero MAC, which returns 1
    // without sending any request.
    memcpy(info->bssid, mac, 6);
    static const unsigned char zero[6] = {};
    if (memcmp(mac, zero, 6) == 0)
        return 1;
    const iwnl_attr attr {NL80211_ATTR_MAC, 6, mac};
    // The shared command points at this call's stack attribute and record only while iwnl_exec
    // runs; clearing the fields afterwards leaves no pointer to either once the call returns.
    stationCommand.arg = info;
    stationCommand.attrs = &attr;
    stationCommand.nattrs = 1;
    const int result = iwnl_exec(&stationCommand);
    stationCommand.arg = nullptr;
    stationCommand.attrs = nullptr;
    stationCommand.nattrs = 0;
    return result;
}
