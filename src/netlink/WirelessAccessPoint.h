#pragma once

// One scanned Wi-Fi access point, as the site survey reports it.

#include "netlink/iwnl.h"

#include <cstdint>
#include <iosfwd>
#include <string>

class WirelessAccessPoint {
public:
    WirelessAccessPoint() = default;
    // None gives the default record.
    explicit WirelessAccessPoint(const iwnl_ap_info* info);

    // Sets the BSSID text from the MAC and returns the MAC as a number, first byte most significant.
    uint64_t setMacText();

    // {"ssid":"...","ssid_len":4,...,"has_key":1}; quality, signal and noise
    // only when their flag is set.
    void toJson(std::ostream& out) const;
    std::string toString() const;

    const std::string& getBssid() const { return bssid_; }
    const unsigned char* getMac() const { return mac_; }
    bool isAssociated() const { return associated_; }
    bool hasBssid(const std::string& text) const { return bssid_ == text; }
    // The first ssid_len bytes of bytes equal the SSID.
    bool hasSsid(const unsigned char* bytes) const;
    // The same record, not an equal one.
    bool operator==(const WirelessAccessPoint& other) const { return this == &other; }

private:
    uint32_t flags_ = 0;
    std::string bssid_;
    unsigned char mac_[6] = {};
    unsigned char ssid_[33] = {};
    uint32_t ssidLen_ = 0;
    uint32_t status_ = 0;
    bool associated_ = false;
    int32_t quality_ = 0, qualityMax_ = 0;
    int32_t signal_ = 0, signalMax_ = 0;
    int32_t noise_ = 0, noiseMax_ = 0;
    int32_t bitrate_ = 0;
    int32_t channel_ = 0;
    uint32_t frequency_ = 0; // MHz
    bool hasKey_ = false;
    uint32_t age_ = 0;
    uint64_t tsf_ = 0;
    uint32_t bssCapa_ = 0;
    uint8_t bssStaCount_ = 0;
    uint8_t bssChanUsage_ = 0;
};

// JSON string content of bytes: '"', '\' and control bytes as \u00XX, valid
// UTF-8 as it is, and every byte of an invalid sequence as \ufffd, so that
// radio-supplied names always make valid JSON.
std::string escapeJsonText(const char* bytes, size_t length);
std::string escapeJsonText(const std::string& text);
