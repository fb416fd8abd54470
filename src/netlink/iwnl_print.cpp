// Informational dumps of the wireless records, one log line per field.

#include "netlink/iwnl.h"

#include <cinttypes>
#include <cstdio>

#include <net/if.h>
#include <syslog.h>

namespace {

// Writes readable dumps of an access-point record, a station record and an interface record to the
// log at info level. Each dump starts with a "====" line, then has one label-and-value line per
// field. Values are formatted into a local buffer and quoted by this helper. Signal-type fields go
// through a scaler that prints a percentage when a maximum is known and the raw value with its
// unit otherwise. Optional access-point fields appear only when their flag bit is set, and
// interface frequency details only when a frequency is present.
void line(const char* label, const char* separator, const char* value)
{
    iwnl_log(LOG_INFO, "%s%s\"%s\"", label, separator, value);
}

// "%3d%%" of value on the scale max, or the plain value with its unit.
void scaled(char* out, size_t size, int value, int max, const char* unit)
{
    // The +0.5 rounds non-negative results to nearest: 2 of 3 gives 66.67+0.5, printed as " 67%".
    // With max 0, -55 and " dBm" give "-55 dBm".
    if (max != 0)
        snprintf(out, size, "%3d%%", static_cast<int>(value * 100.0 / max + 0.5));
    else
        snprintf(out, size, "%d%s", value, unit);
}

const char* yesNo(bool on)
{
    return on ? "yes" : "no";
}

} // namespace

// Divides by the largest of G, M or k whose threshold the rate reaches; anything below a million
// uses k, so 54000000 prints "54 Mb/s" and 500 prints "0.5 kb/s".
void iwnl_bitrate_text(char* out, size_t size, int rate)
{
    double x = rate;
    char unit = 'k';
    if (x >= 1e9) {
        unit = 'G';
        x /= 1e9;
    } else if (x >= 1e6) {
        unit = 'M';
        x /= 1e6;
    } else {
        x /= 1e3;
    }
    snprintf(out, size, "%g %cb/s", x, unit);
}

void iwnl_print_ap(const iwnl_ap_info* ap)
{
    if (!ap)
        return;
    char value[128];
    iwnl_log(LOG_INFO, "====");
    if (ap->flags & IWNL_AP_SSID)
        snprintf(value, sizeof(value), "%s (%u)", ap->essid, ap->ssid_len);
    else
        snprintf(value, sizeof(value), "(none)");
    line("essid", " : ", value);
    // The size of 33 caps the escaped text at 32 characters, so an SSID with many escaped bytes is
    // cut short here.
    iwnl_ssid_escape(value, 33, ap->ssid, static_cast<int>(ap->ssid_len));
    line("ssid", " : ", value);
    iwnl_mac_to_str(value, ap->bssid);
    line("bssid", " : ", value);
    snprintf(value, sizeof(value), "%u", ap->status);
    line("status", " : ", value);
    line("associated", " : ", yesNo(ap->associated));
    if (ap->flags & IWNL_AP_QUALITY) {
        scaled(value, sizeof(value), ap->quality, ap->quality_max, "");
        line("quality", " : ", value);
    }
    if (ap->flags & IWNL_AP_SIGNAL) {
        // A scan record filled from a millibel signal alone leaves signal_max at 0, so this line
        // shows plain dBm, not a percentage.
        scaled(value, sizeof(value), ap->signal, ap->signal_max, " dBm");
        line("signal", " : ", value);
    }
    if (ap->flags & IWNL_AP_NOISE) {
        scaled(value, sizeof(value), ap->noise, ap->noise_max, " dBm");
        line("noise", " : ", value);
    }
    if (ap->flags & IWNL_AP_FREQUENCY) {
        // frequency holds Hz and frequency_mhz holds MHz, both taken from the same scan attribute.
        snprintf(value, sizeof(value), "%1.1f GHz (%d MHz)", ap->frequency / 1e9, ap->frequency_mhz);
        line("frequency", " : ", value);
        snprintf(value, sizeof(value), "%d", ap->channel);
        line("channel", " : ", value);
    }
    // The fields from here on are printed whatever the flags say, showing zero when the scan did
    // not fill them.
    snprintf(value, sizeof(value), "%" PRIu64, ap->tsf);
    line("tsf", " : ", value);
    snprintf(value, sizeof(value), "%u ms", ap->age);
    line("age", " : ", value);
    snprintf(value, sizeof(value), "%u", ap->bss_sta_count);
    line("bss_sta_count", " : ", value);
    snprintf(value, sizeof(value), "%u", ap->bss_chan_usage);
    line("bss_chan_usage", " : ", value);
    iwnl_bitrate_text(value, sizeof(value), ap->bitrate);
    line("bitrate", " : ", value);
}

void iwnl_print_station(const iwnl_station_info* sta)
{
    if (!sta)
        return;
    char value[128];
    iwnl_log(LOG_INFO, "====");
    snprintf(value, sizeof(value), "%u", sta->status);
    line("status", ": ", value);
    iwnl_mac_to_str(value, sta->bssid);
    line("bssid", ":  ", value);
    // Every counter is widened to 64 bits so that one table and one loop cover them all; each
    // row's format expects a uint64_t argument.
    const struct {
        const char* label;
        uint64_t value;
        const char* format;
    } numbers[] = {{"inactive_time", sta->inactive_time, "%" PRIu64 " ms"},
                   {"connected_time", sta->connected_time, "%" PRIu64 " seconds"},
                   {"rx_bytes", sta->rx_bytes, "%" PRIu64},
                   {"rx_packets", sta->rx_packets, "%" PRIu64},
                   {"rx_drop_misc", sta->rx_drop_misc, "%" PRIu64},
                   {"beacon_int", sta->beacon_int, "%" PRIu64},
                   {"dtim_period", sta->dtim_period, "%" PRIu64},
                   {"beacon_avg_sig", sta->beacon_avg_sig, "%" PRIu64},
                   {"beacons", sta->beacons, "%" PRIu64},
                   {"beacon_loss", sta->beacon_loss, "%" PRIu64},
                   {"tx_bytes", sta->tx_bytes, "%" PRIu64},
                   {"tx_packets", sta->tx_packets, "%" PRIu64},
                   {"tx_retries", sta->tx_retries, "%" PRIu64},
                   {"tx_failed", sta->tx_failed, "%" PRIu64},
                   {"expected_thru", sta->expected_thru, "%" PRIu64}};
    for (const auto& n : numbers) {
        snprintf(value, sizeof(value), n.format, n.value);
        line(n.label, ":  ", value);
    }
    const struct {
        const char* label;
        int value;
    } signals[] = {{"signal", sta->signal},
                   {"signal_avg", sta->signal_avg},
                   {"bss_signal", sta->bss_signal},
                   {"bss_signal_qual", sta->bss_signal_qual}};
    for (const auto& s : signals) {
        snprintf(value, sizeof(value), "%d", s.value);
        line(s.label, ":  ", value);
    }
    // These two fields are already text and are logged as they are.
    line("tx_bitrate", ":  ", sta->tx_bitrate);
    line("rx_bitrate", ":  ", sta->rx_bitrate);
    const char* flagNames[] = {"cts_protection", "long_preamble", "short_slot_time", "wme", "mfp", "tdls"};
    // Bit n of flags pairs with the n-th name, so bit 0 is cts_protection and bit 5 is tdls;
    // higher bits are not shown.
    for (int bit = 0; bit < 6; ++bit)
        line(flagNames[bit], ":  ", yesNo(sta->flags & (1u << bit)));
}

void iwnl_print_interface(const iwnl_interface_info* info)
{
    if (!info)
        return;
    char name[IF_NAMESIZE] = {};
    iwnl_log(LOG_INFO, "====");
    // An index that if_indextoname cannot resolve prints an empty name.
    iwnl_log(LOG_INFO, "interface: %s", if_indextoname(info->ifindex, name) ? name : "");
    if (info->ssid_len != 0) {
        iwnl_log(LOG_INFO, "ssid: %s", info->ssid);
        iwnl_log(LOG_INFO, "ssid_len: %u", info->ssid_len);
    }
    iwnl_log(LOG_INFO, "macaddr %s", info->mac_text);
    iwnl_log(LOG_INFO, "wiphy: %u", info->wiphy);
    iwnl_log(LOG_INFO, "ifindex: %d", info->ifindex);
    iwnl_log(LOG_INFO, "wdev: 0x%x", info->wdev);
    iwnl_log(LOG_INFO, "type: %s", iwnl_iftype_name(static_cast<int>(info->iftype)));
    // A zero frequency ends the dump: no frequency, centre, channel or width lines follow.
    if (info->frequency == 0)
        return;
    iwnl_log(LOG_INFO, "freq: %d MHz", info->frequency);
    // A centre frequency line appears only when the value is non-zero and differs from the values
    // already printed, so a center_freq1 equal to frequency adds no line.
    if (info->center_freq1 != 0 && info->center_freq1 != info->frequency)
        iwnl_log(LOG_INFO, "freq_ctr1: %d MHz", info->center_freq1);
    if (info->center_freq2 != 0 && info->center_freq2 != info->frequency && info->center_freq2 != info->center_freq1)
        iwnl_log(LOG_INFO, "freq_ctr2: %d MHz", info->center_freq2);
    iwnl_log(LOG_INFO, "channel: %d", iwnl_freq_to_channel(static_cast<int>(info->frequency)));
    // A negative value marks a width or type as absent. The width is preferred, and the type is
    // shown only when there is no width.
    if (info->channel_width >= 0)
        iwnl_log(LOG_INFO, "chan_width: %s", iwnl_channel_width_name(info->channel_width));
    else if (info->channel_type >= 0)
        iwnl_log(LOG_INFO, "chan_type: %s", iwnl_channel_type_name(info->channel_type));
}
