/*
 * Collects the client side of a Wi-Fi link into one record and writes it as a JSON object.
 * setInterfaceInfo copies the nl80211 interface fields, looks up the interface name from its
 * index, and then looks up its IPv4 address through an ioctl. setStationInfo copies the associated
 * peer's counters, signal values, rate texts and flag bits. The two halves are filled
 * independently, and toJson writes both, passing every text value through escapeJsonText.
 */
#include "netlink/WirelessClientInfo.h"

#include "netlink/WirelessAccessPoint.h"

#include <cstring>
#include <sstream>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::string interfaceIPv4Text(const std::string& ifname)
{
    if (ifname.empty())
        return "";
    // The datagram socket serves only as a handle for the SIOCGIFADDR ioctl.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "";
    ifreq request {};
    // At most IFNAMSIZ - 1 bytes are copied into the zero-filled request, so ifr_name always ends
    // in a zero byte; a longer name is cut.
    strncpy(request.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    request.ifr_addr.sa_family = AF_INET;
    const bool found = ioctl(fd, SIOCGIFADDR, &request) == 0;
    // The socket is closed before the result is checked, so both paths release the descriptor.
    close(fd);
    if (!found)
        return "";
    char text[INET_ADDRSTRLEN] = {};
    // For an AF_INET request the kernel fills ifr_addr as a sockaddr_in, hence the cast. If
    // inet_ntop fails, the zero-filled buffer gives "".
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&request.ifr_addr)->sin_addr, text, sizeof(text));
    return text;
}

void WirelessClientInfo::setInterfaceInfo(const iwnl_interface_info* info)
{
    if (!info)
        return;
    wiphy_ = info->wiphy;
    ifindex_ = static_cast<int32_t>(info->ifindex);
    char name[IF_NAMESIZE] = {};
    // if_indextoname returns null for an index with no interface, which leaves the name, and then
    // the address, empty.
    ifname_ = if_indextoname(info->ifindex, name) ? name : "";
    wdev_ = info->wdev;
    iftype_ = info->iftype;
    frequency_ = info->frequency;
    chanWidth_ = info->channel_width;
    chanType_ = info->channel_type;
    freqCtr1_ = static_cast<int32_t>(info->center_freq1);
    freqCtr2_ = static_cast<int32_t>(info->center_freq2);
    // The whole escaped text: cutting it to the raw length would cut escapes apart.
    ssid_ = std::string(info->ssid, strnlen(info->ssid, sizeof(info->ssid)));
    ssidLen_ = static_cast<int32_t>(info->ssid_len);
    macaddr_ = std::string(info->mac_text, strnlen(info->mac_text, sizeof(info->mac_text)));
    // Only the IPv4 address is looked up, so the family is AF_INET whatever the lookup finds.
    family_ = AF_INET;
    // This must follow the ifname_ assignment, as the lookup goes by name.
    ipaddr_ = interfaceIPv4Text(ifname_);
}

void WirelessClientInfo::setStationInfo(const iwnl_station_info* info)
{
    if (!info)
        return;
    status_ = info->status;
    char text[18];
    iwnl_mac_to_str(text, info->bssid);
    bssid_ = text;
    inactiveTime_ = info->inactive_time;
    connectedTime_ = info->connected_time;
    rxBytes_ = info->rx_bytes;
    rxPackets_ = info->rx_packets;
    rxDropMisc_ = info->rx_drop_misc;
    beaconInt_ = info->beacon_int;
    dtimPeriod_ = info->dtim_period;
    beaconAvgSig_ = info->beacon_avg_sig;
    beacons_ = info->beacons;
    beaconLoss_ = info->beacon_loss;
    txBytes_ = info->tx_bytes;
    txPackets_ = info->tx_packets;
    txRetries_ = info->tx_retries;
    txFailed_ = info->tx_failed;
    expectedThru_ = info->expected_thru;
    signal_ = info->signal;
    signalAvg_ = info->signal_avg;
    bssSignal_ = info->bss_signal;
    bssSignalQual_ = info->bss_signal_qual;
    // strnlen bounds the read by the array size, so a text filling all 100 bytes without a zero is
    // taken whole without reading past the array.
    txBitrate_ = std::string(info->tx_bitrate, strnlen(info->tx_bitrate, sizeof(info->tx_bitrate)));
    rxBitrate_ = std::string(info->rx_bitrate, strnlen(info->rx_bitrate, sizeof(info->rx_bitrate)));
    // Each mask result converts to true when its bit is set.
    ctsProtection_ = info->flags & IWNL_STA_CTS_PROTECTION;
    longPreamble_ = info->flags & IWNL_STA_LONG_PREAMBLE;
    shortSlotTime_ = info->flags & IWNL_STA_SHORT_SLOT_TIME;
    wme_ = info->flags & IWNL_STA_WME;
    mfp_ = info->flags & IWNL_STA_MFP;
    tdls_ = info->flags & IWNL_STA_TDLS;
}

bool WirelessClientInfo::hasSsid(const unsigned char* bytes) const
{
    // A negative ssidLen_ is treated as 0, which matches any non-null bytes, and a length beyond
    // the stored text gives false. ssid_ holds the escaped text, so raw bytes match only where
    // escaping left them unchanged.
    const size_t length = ssidLen_ > 0 ? static_cast<size_t>(ssidLen_) : 0;
    return bytes && length <= ssid_.size() && memcmp(bytes, ssid_.data(), length) == 0;
}

void WirelessClientInfo::toJson(std::ostream& out) const
{
    const auto text = [&](const char* name, const std::string& value) {
        out << ",\"" << name << "\":\"" << escapeJsonText(value) << "\"";
    };
    const auto number = [&](const char* name, uint64_t value) { out << ",\"" << name << "\":" << value; };
    out << "{\"ifname\":\"" << escapeJsonText(ifname_) << "\"";
    text("macaddr", macaddr_);
    text("ssid", ssid_);
    text("ssid_len", std::to_string(ssidLen_));
    number("family", static_cast<uint64_t>(family_));
    text("ipaddr", ipaddr_);
    number("wiphy", wiphy_);
    number("ifindex", static_cast<uint32_t>(ifindex_));
    number("wdev", wdev_);
    // The name is copied into a std::string at the call, before another call on this thread could
    // reuse the buffer holding an unknown type's name.
    text("iftype", iwnl_iftype_name(static_cast<int>(iftype_)));
    text("frequency ", std::to_string(frequency_) + " MHz");
    text("channel ", std::to_string(iwnl_freq_to_channel(static_cast<int>(frequency_))));
    text("chan_width", iwnl_channel_width_name(chanWidth_));
    text("chan_type", iwnl_channel_type_name(chanType_));
    text("freq_ctr1", std::to_string(freqCtr1_) + " MHz");
    text("freq_ctr2", std::to_string(freqCtr2_) + " MHz");
    text("bssid", bssid_);
    number("status", status_);
    text("inactive_time", std::to_string(inactiveTime_) + " ms");
    text("connected_time", std::to_string(connectedTime_) + " seconds");
    // Counters of different widths are widened to uint64_t so one loop can write them all with the
    // number helper.
    const struct {
        const char* name;
        uint64_t value;
    } counters[] = {{"rx_bytes", rxBytes_},          {"rx_packets", rxPackets_},   {"rx_drop_misc", rxDropMisc_},
                    {"beacon_int", beaconInt_},      {"dtim_period", dtimPeriod_}, {"beacon_avg_sig", beaconAvgSig_},
                    {"beacons", beacons_},           {"beacon_loss", beaconLoss_}, {"tx_bytes", txBytes_},
                    {"tx_packets", txPackets_},      {"tx_retries", txRetries_},   {"tx_failed", txFailed_},
                    {"expected_thru", expectedThru_}};
    for (const auto& c : counters)
        number(c.name, c.value);
    text("signal", std::to_string(signal_) + " dBm");
    text("signal_avg", std::to_string(signalAvg_) + " dBm");
    text("bss_signal", std::to_string(bssSignal_) + " dBm");
    text("bss_signal_qual", std::to_string(static_cast<uint32_t>(bssSignalQual_)) + " ");
    text("tx_bitrate", txBitrate_);
    text("rx_bitrate", rxBitrate_);
    const struct {
        const char* name;
        bool value;
    } flags[] = {{"cts_protection", ctsProtection_},
                 {"long_preamble", longPreamble_},
                 {"short_slot_time", shortSlotTime_},
                 {"wme", wme_},
                 {"mfp", mfp_},
                 {"tdls", tdls_}};
    for (const auto& f : flags)
        number(f.name, f.value ? 1 : 0);
    out << "}";
}

std::string WirelessClientInfo::toString() const
{
    std::ostringstream out;
    toJson(out);
    return out.str();
}
