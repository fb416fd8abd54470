/*
 * Turns a scanned access-point record into the site survey's JSON object, escaping the
 * radio-supplied SSID so the output stays valid JSON. The constructor copies the iwnl_ap_info
 * fields, then setMacText derives the BSSID text from the copied MAC. toJson writes every field,
 * adding quality, signal and noise only when the record's flags mark them, each scaled by
 * scaledText.
 */
#include "netlink/WirelessAccessPoint.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Length of the valid UTF-8 sequence at p (at most left bytes), or 0.
int utf8Length(const unsigned char* p, size_t left)
{
    int n;
    unsigned char low = 0x80, high = 0xBF;
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        n = 2;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        n = 3;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        n = 4;
    else
        return 0;
    // No overlong forms, surrogates or code points above U+10FFFF.
    if (p[0] == 0xE0)
        low = 0xA0;
    else if (p[0] == 0xED)
        high = 0x9F;
    else if (p[0] == 0xF0)
        low = 0x90;
    else if (p[0] == 0xF4)
        high = 0x8F;
    // The second byte is checked against the narrowed range only after left is known to cover the
    // whole sequence. E0 80 80 fails because 0x80 is below 0xA0, and ED A0 80 fails because 0xA0
    // is above 0x9F.
    if (left < static_cast<size_t>(n) || p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return n;
}

// "%3d%%" of value on the scale max (single precision, as the survey has
// always shown it), or the plain value with its unit.
std::string scaledText(int value, int max, const char* unit)
{
    char text[32];
    if (max != 0)
        snprintf(text, sizeof(text), "%3d%%", static_cast<int>(static_cast<float>(value) * 100.0f / max + 0.5f));
    else
        snprintf(text, sizeof(text), "%d%s", value, unit);
    return text;
}

} // namespace

std::string escapeJsonText(const char* bytes, size_t length)
{
    std::string out;
    if (!bytes)
        return out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\' || c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const int n = utf8Length(p + i, length - i)) {
            out.append(bytes + i, static_cast<size_t>(n));
            i += static_cast<size_t>(n);
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out;
}

std::string escapeJsonText(const std::string& text)
{
    return escapeJsonText(text.data(), text.size());
}

WirelessAccessPoint::WirelessAccessPoint(const iwnl_ap_info* info)
{
    if (!info)
        return;
    flags_ = info->flags;
    // The MAC must be copied before setMacText, which reads mac_.
    memcpy(mac_, info->bssid, sizeof(mac_));
    setMacText();
    // The length is clamped to 32 so the copy stays inside ssid_ and its last byte stays zero for
    // the strnlen in toJson.
    ssidLen_ = info->ssid_len > 32 ? 32 : info->ssid_len;
    memcpy(ssid_, info->ssid, ssidLen_);
    status_ = info->status;
    associated_ = info->associated != 0;
    quality_ = info->quality;
    qualityMax_ = info->quality_max;
    signal_ = info->signal;
    signalMax_ = info->signal_max;
    noise_ = info->noise;
    noiseMax_ = info->noise_max;
    bitrate_ = info->bitrate;
    channel_ = info->channel;
    frequency_ = info->frequency_mhz;
    hasKey_ = info->privacy != 0;
    age_ = info->age;
    tsf_ = info->tsf;
    bssCapa_ = info->capability;
    bssStaCount_ = info->bss_sta_count;
    bssChanUsage_ = info->bss_chan_usage;
}

uint64_t WirelessAccessPoint::setMacText()
{
    char text[18];
    iwnl_mac_to_str(text, mac_);
    bssid_ = text;
    uint64_t value = 0;
    // For example, 00:11:22:33:44:55 gives 0x001122334455.
    for (const unsigned char byte : mac_)
        value = (value << 8) | byte;
    return value;
}

bool WirelessAccessPoint::hasSsid(const unsigned char* bytes) const
{
    // With an ssid_len of 0, any non-null bytes match.
    return bytes && memcmp(bytes, ssid_, ssidLen_) == 0;
}

void WirelessAccessPoint::toJson(std::ostream& out) const
{
    const char* ssid = reinterpret_cast<const char*>(ssid_);
    // The SSID text stops at its first zero byte, while ssid_len gives the stored length. tsf is
    // written as its low 32 bits only.
    out << "{\"ssid\":\"" << escapeJsonText(ssid, strnlen(ssid, ssidLen_)) << "\",\"ssid_len\":" << ssidLen_
        << ",\"flags\":" << flags_ << ",\"bssid\":\"" << bssid_ << "\",\"status\":" << status_
        << ",\"channel\":" << static_cast<uint32_t>(channel_) << ",\"associated\":" << (associated_ ? 1 : 0)
        << ",\"frequency\":\"" << frequency_ << " MHz\",\"tsf\":" << static_cast<uint32_t>(tsf_) << ",\"age\":\""
        << age_ << " ms\",\"bss_capa\":" << bssCapa_ << ",\"bss_sta_count\":" << unsigned(bssStaCount_)
        << ",\"bss_chan_usage\":" << unsigned(bssChanUsage_) << ",\"bitrate \":\"" << bitrate_ << " kb/s\"";
    if (flags_ & IWNL_AP_QUALITY)
        out << ",\"quality\":\"" << scaledText(quality_, qualityMax_, "") << "\"";
    if (flags_ & IWNL_AP_SIGNAL)
        out << ",\"signal\":\"" << scaledText(signal_, signalMax_, " dBm") << "\"";
    if (flags_ & IWNL_AP_NOISE)
        out << ",\"noise\":\"" << scaledText(noise_, noiseMax_, " dBm") << "\"";
    out << ",\"has_key\":" << (hasKey_ ? 1 : 0) << "}";
}

std::string WirelessAccessPoint::toString() const
{
    std::ostringstream out;
    toJson(out);
    return out.str();
}
