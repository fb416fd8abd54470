// The plug-in's setters of hip.conf: the transform suites, overlay MTU, HIP
// UDP port, LSI prefix, SA statistics and relay probe interval. Each writes a
// key only when its value differs, and refuses values the engine could not
// start with (a restart with them would fail again on every start).

#include <cctype>
#include <cstdint>
#include <string>

#include "common/BasicLog.h"
#include "common/KeyValueFile.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_conf.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

struct TransformRow {
    const char* names[3];
    const char* esp;
    const char* hip;
};

// Suite numbers are the engine's; any other name selects the first row.
const TransformRow kTransforms[] = {
    {{"ESP_AES256_CBC_HMAC_SHA1", "default", "aes256-sha1"}, HIP_DEFAULT_SUITES, HIP_DEFAULT_SUITES},
    {{"ESP_AES128_CBC_HMAC_SHA1", "aes128-sha1", nullptr}, "1,7,8", "1,7,8"},
    {{"ESP_DEFLATE_AES256_CBC_HMAC_SHA1", "z-aes256-sha1", "aes256-sha1-z"}, "8,7,1", "8,7,1"},
    {{"ESP_AES256_CBC_HMAC_SHA256", "aes256-sha256", nullptr}, "9,10,11,12", "9,10"},
    {{"ESP_DEFLATE_AES256_CBC_HMAC_SHA256", "z-aes256-sha256", "aes256-sha256-z"}, "10,9,12,11", "10,9"},
    {{"ESP_NULL_HMAC_SHA1", "null-sha1", "null"}, "5", "5"},
    {{"ESP_AES256_GCM_HMAC_SHA1", "aes256-gcm-sha1", nullptr}, "11,12,7", "7,8,1"},
    {{"ESP_DEFLATE_AES256_GCM_HMAC_SHA1", "z-aes256-gcm-sha1", "aes256-gcm-z-sha1"}, "12,11,8,7", "8,7,1"},
    {{"ESP_AES256_GCM_HMAC_SHA256", "aes256-gcm-sha256", nullptr}, "11,12,9,10", "9,10"},
    {{"ESP_DEFLATE_AES256_GCM_HMAC_SHA256", "z-aes256-gcm-sha256", "aes256-gcm-z-sha256"}, "12,11,10,9", "10,9"},
};

// The row of the name; *known false when the name is none of the table's
// (the first row then).
const TransformRow& transformFor(const std::string& name, bool* known)
{
    *known = true;
    for (const TransformRow& row : kTransforms) {
        for (const char* listed : row.names) {
            if (listed != nullptr && name == listed)
                return row;
        }
    }
    *known = false;
    return kTransforms[0];
}

// Only plain decimal digits, no sign or blanks, within [low, high].
bool decimalInRange(const std::string& text, int64_t low, int64_t high)
{
    if (text.empty() || text.size() > 10)
        return false;
    for (char c : text) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    int64_t value = std::stoll(text);
    return value >= low && value <= high;
}

std::string hipConf()
{
    return DeviceUtils::getHipPath("hip.conf");
}

// Writes the key when it differs; the failure text names the setter.
bool setWhenChanged(const char* key, const std::string& value, const char* failure)
{
    if (getKeyValue(hipConf(), key) == value)
        return false;
    if (!setKeyValue(hipConf(), key, value)) {
        QVR_LOG_ERROR(logger(), failure);
        return false;
    }
    return true;
}

} // namespace

bool HipConfigPlugin::setTransform(const std::string& name)
{
    QVR_LOG_TRACE(logger(), "setTransform").addParam("transform", name);
    RwLockGuard hold(&hipCfgLock, true);
    std::string path = hipConf();
    bool known = false;
    const TransformRow& row = transformFor(name, &known);
    // A name the server should not send: the tunnels change their suites all
    // the same, so it must not pass unseen.
    if (!known)
        QVR_LOG_WARNING(logger(), name.empty() ? "setTransform() no transform named, using the default suites"
                                               : "setTransform() unknown transform, using the default suites")
            .addParam("transform", name);
    if (getKeyValue(path, "hip_sa_transforms") == row.hip && getKeyValue(path, "esp_sa_transforms") == row.esp)
        return false;
    QVR_LOG_TRACE(logger(), "transforms changed");
    if (!setKeyValue(path, "hip_sa_transforms", row.hip))
        QVR_LOG_ERROR(logger(), "setTransform() Unable to write hip_sa_transform");
    if (!setKeyValue(path, "esp_sa_transforms", row.esp))
        QVR_LOG_ERROR(logger(), "setTransform() Unable to write esp_sa_transform");
    // The engine reads both lists without the plug-in's lock: they are
    // published whole, never rewritten entry by entry.
    hip_conf_publish_transforms(hipcfg_conf(), hip_transforms {hip_suite_list(row.esp), hip_suite_list(row.hip)});
    return true;
}

bool HipConfigPlugin::setOverlayMTU(const std::string& value)
{
    if (!decimalInRange(value, kMinOverlayMtu, kMaxOverlayMtu)) {
        QVR_LOG_ERROR(logger(), "setOverlayMTU() invalid overlay MTU").addParam("overlay_mtu", value);
        return false;
    }
    return setWhenChanged("overlay_mtu", value, "Unable to set value");
}

bool HipConfigPlugin::setHIPPortConfig(const std::string& value)
{
    if (!decimalInRange(value, kMinHipPort, kMaxHipPort)) {
        QVR_LOG_ERROR(logger(), "setHIPPortConfig() invalid port").addParam("portnum", value);
        return false;
    }
    return setWhenChanged("udp_port", value, "setHIPPortConfig() Unable to set value");
}

bool HipConfigPlugin::setLSIPrefix(const std::string& prefix)
{
    if (prefix.empty()) {
        QVR_LOG_ERROR(logger(), "setLSIPrefix() tried to set empty prefix!");
        return false;
    }
    // The prefix is the LSI network's first octet; anything else would be
    // written as an address the engine cannot read, and restart it in a loop.
    if (!decimalInRange(prefix, 1, 255)) {
        QVR_LOG_ERROR(logger(), "setLSIPrefix() invalid prefix").addParam("lsi_prefix", prefix);
        return false;
    }
    std::string value = prefix + ".0.0.0";
    if (getKeyValue(hipConf(), "lsi_prefix") == value)
        return false;
    if (!setKeyValue(hipConf(), "lsi_prefix", value)) {
        QVR_LOG_ERROR(logger(), "setLSIPrefix() Unable to set value").addParam("lsi_prefix_addr", value);
        return false;
    }
    DeviceUtils::restartHip();
    return true;
}

bool HipConfigPlugin::configureSAStatsInterval(int interval)
{
    if (interval < kMinSaStatsInterval || interval > kMaxSaStatsInterval) {
        QVR_LOG_ERROR(logger(), "Invalid sa_stats interval").addLong("interval", interval);
        return false;
    }
    std::string value = std::to_string(interval);
    if (getKeyValue(hipConf(), "sa_stats_interval") != value && !setKeyValue(hipConf(), "sa_stats_interval", value)) {
        QVR_LOG_ERROR(logger(), "HipConfigPlugin::configureSAStats() unable to set value");
        return false;
    }
    hip_conf* conf = hipcfg_conf();
    int running = conf->sa_stats_interval.load();
    if (running == interval)
        return false;
    // Switching statistics on or off needs a daemon restart, which brings the
    // new value in.
    if (running == 0 || interval == 0)
        return true;
    conf->sa_stats_interval.store(interval);
    return false;
}

void HipConfigPlugin::configureSAStatsWindow(int window)
{
    if (window < kMinSaStatsWindow || window > kMaxSaStatsWindow) {
        QVR_LOG_ERROR(logger(), "Invalid sa_stats window").addLong("window", window);
        return;
    }
    std::string value = std::to_string(window);
    if (getKeyValue(hipConf(), "sa_stats_window") != value && !setKeyValue(hipConf(), "sa_stats_window", value)) {
        QVR_LOG_ERROR(logger(), "HipConfigPlugin::configureSAStats() unable to set value");
        return;
    }
    hipcfg_conf()->sa_stats_window.store(window);
}

bool HipConfigPlugin::setRelayProbeInterval(uint32_t interval)
{
    if (interval < kMinRelayProbeInterval || interval > kMaxRelayProbeInterval) {
        QVR_LOG_ERROR(logger(), "HipConfigPlugin::setRelayProbeInterval() incorrect interval passed");
        return false;
    }
    std::string value = std::to_string(interval);
    KeyValueMap settings;
    readKeyValueFile(hipConf(), settings, '=');
    auto stored = settings.find("relay_probe_interval");
    if (stored != settings.end() && stored->second == value) {
        QVR_LOG_WARNING(logger(), "Relay probe interval not updated");
        return false;
    }
    if (!setKeyValue(hipConf(), "relay_probe_interval", value)) {
        QVR_LOG_ERROR(logger(), "HipConfigPlugin::setRelayProbeInterval() unable to set new value");
        return false;
    }
    hipcfg_conf()->relay_probe_interval.store(static_cast<int>(interval));
    return true;
}
