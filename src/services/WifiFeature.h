#pragma once

// The Wi-Fi feature ("Wifi"): joins the wireless interface to the network
// the management server configures through the installation script
// "wireless-config.sh" (looked up on PATH), clears that configuration, and
// runs site surveys on the job queue, published on "oru_publish".
//
// The script gets the SSID, the encryption and the key as separate
// arguments, never through a shell, and only after they passed their
// checks; the key never reaches the log.

#include <string>

#include "features/FeaturePluggables.h"

class WifiFeaturePluggableImpl : public WifiFeaturePluggable {
public:
    static constexpr const char* kScript = "wireless-config.sh";
    // Where the script leaves its error text (under $QVR_APPLIANCE_ROOT).
    static constexpr const char* kErrorFile = "/tmp/wireless-config.sh";
    static constexpr size_t kMaxErrorBytes = 4096;

    void configureWifi(const std::string& ssid, const std::string& encryption, const std::string& key) override;
    void clearWifi() override;
    void wifiScanAsync(const std::string& interfaceName) override;

    // The survey a "wifi_scan" job runs, on the calling thread.
    static void siteSurvey(const std::string& interfaceName);
};

WifiFeaturePluggableImpl& wifiFeature();

// Lower case; "psk", "wpa-psk", "psk2" and "wpa2-psk" become "psk2", "open" "none".
std::string normaliseEncryption(const std::string& encryption);
// 1 to 32 bytes, none of them a control character.
bool isValidSsid(const std::string& ssid);
// Printable ASCII only, at most 128 bytes.
bool isValidWifiKey(const std::string& key);
