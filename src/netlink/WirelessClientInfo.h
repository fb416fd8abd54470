#pragma once

// The client side of a Wi-Fi link: the interface's nl80211 view and the
// station information of the access point it is associated with.

#include "netlink/iwnl.h"

#include <cstdint>
#include <iosfwd>
#include <string>

class WirelessClientInfo {
public:
    WirelessClientInfo() = default;
    // Each fills one half and leaves the other at its default.
    explicit WirelessClientInfo(const iwnl_interface_info* info) { setInterfaceInfo(info); }
    explicit WirelessClientInfo(const iwnl_station_info* info) { setStationInfo(info); }

    // None changes nothing.
    void setInterfaceInfo(const iwnl_interface_info* info);
    void setStationInfo(const iwnl_station_info* info);

    void toJson(std::ostream& out) const;
    std::string toString() const;

    bool hasBssid(const std::string& text) const { return bssid_ == text; }
    // The first ssid_len bytes of bytes equal the SSID.
    bool hasSsid(const unsigned char* bytes) const;
    bool hasIfindex(int ifindex) const { return ifindex_ == ifindex; }
    bool operator==(const WirelessClientInfo& other) const { return bssid_ == other.bssid_; }

    const std::string& getIfname() const { return ifname_; }
    const std::string& getIpaddr() const { return ipaddr_; }

private:
    uint32_t wiphy_ = 0;
    int32_t ifindex_ = 0;
    std::string ifname_;
    uint32_t wdev_ = 0;
    uint32_t iftype_ = 0;
    std::string ssid_; // as the interface information escaped it
    int32_t ssidLen_ = 0;
    std::string macaddr_;
    std::string ipaddr_;
    int32_t family_ = 0;
    uint32_t frequency_ = 0;
    int32_t chanWidth_ = 0;
    int32_t chanType_ = 0;
    int32_t freqCtr1_ = 0;
    int32_t freqCtr2_ = 0;

    uint32_t status_ = 0;
    std::string bssid_;
    uint32_t inactiveTime_ = 0, connectedTime_ = 0, rxBytes_ = 0, rxPackets_ = 0;
    uint64_t rxDropMisc_ = 0;
    uint16_t beaconInt_ = 0;
    uint8_t dtimPeriod_ = 0, beaconAvgSig_ = 0;
    uint64_t beacons_ = 0;
    uint32_t beaconLoss_ = 0, txBytes_ = 0, txPackets_ = 0, txRetries_ = 0, txFailed_ = 0, expectedThru_ = 0;
    int32_t signal_ = 0, signalAvg_ = 0, bssSignal_ = 0;
    int32_t bssSignalQual_ = 0;
    std::string txBitrate_, rxBitrate_;
    bool ctsProtection_ = false, longPreamble_ = false, shortSlotTime_ = false, wme_ = false, mfp_ = false,
         tdls_ = false;
};

// The IPv4 address of the interface in dotted form; empty for an empty name or
// an interface without one.
std::string interfaceIPv4Text(const std::string& ifname);
