/*
 * Builds the classification and view tables from the device uid and capabilities, and keeps one
 * immutable set that the whole process shares behind a mutex. A caller builds a set, then
 * publishes it; readers take a shared_ptr to it through current(). A reader that already holds the
 * old set keeps it until it lets go, even after a new set is published. Before the first publish,
 * readers get an empty default set.
 */
#include "channels/M2CacheTables.h"

#include <mutex>

#include "chanmodel/M2Utils.h"
#include "device/DeviceUtils.h"

namespace M2 {

namespace {

// Guards the shared published pointer, so a copy in current() never overlaps a replacement in
// publish().
std::mutex& publishedLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<const M2CacheTables>& published()
{
    // Readers that call before any publish get this empty, default-built set.
    static std::shared_ptr<const M2CacheTables> tables = std::make_shared<const M2CacheTables>();
    return tables;
}

// Built fresh on each call, so each build() owns its own copy of the rules.
std::vector<UpdateRule> ruleTable()
{
    // Kinds and suffixes are matched as prefix and suffix of the name, so the
    // "nodrik" rows apply to the channels of any device uid. First match wins
    // per key; the catch-all rows come after the keyed ones of their kind.
    return {
        {"nodrik", "policy", "", 0x26000C},
        {"nodrik", "devices", "", 0x26000C},
        {"nodrik", "attributes", "managed", 0x240001},
        {"nodrik", "attributes", "peer_id", 0x26000D},
        {"nodrik", "attributes", "routes", 0x40008},
        {"nodrik", "attributes", "monitors", 0x240001},
        {"nodrik", "attributes", "relays", 0x220004},
        {"nodrik", "attributes", "peer_autoconnect_interval", 0x840001},
        {"nodrik", "attributes", "advanced_networking", 0x840001},
        {"nodrik", "attributes", "esp_encryption", 0x840001},
        {"nodrik", "attributes", "devices_basic", 0x6000C},
        {"nodrik", "attributes", "wifi_configs", 0x200010},
        {"nodrik", "attributes", "device_auto_detect", 0x20001},
        {"nodrik", "ha", "", 0x240008},
        {"nodrik", "notify", "", 0x50001},
        {"nodrik", "publish", "", 0x150001},
        {"device_group", "", "", 0x26000C},
        {"monitor", "attributes", "", 0x440001},
        {"wifi", "attributes", "", 0x400010},
        {"relay", "", "", 0x220004},
        {"overlay", "", "", 0x20001},
        {"peer", "", "overlay_ip", 0x60001},
        {"peer", "", "ip_nat", 0x60001},
        {"peer", "", "lsi", 0x6000C},
        {"peer", "", "hit", 0x6000C},
        {"peer", "", "ha", 0x6000C},
        {"peer", "", "cert_digest", 0x220001},
        {"peer", "", "underlay_ip", 0x1020001},
        {"peer", "", "user_auth", 0x20004},
        {"peer", "", "", 0x20001},
        {"system", "attributes", "version", 0x60001},
        {"system", "attributes", "hip_port", 0x840001},
        {"system", "attributes", "lsi_prefix", 0x840001},
        {"certificates", "attributes", "", 0x10000},
        {"wireless", "attributes", "", 0x440001},
    };
}

} // namespace

std::shared_ptr<const M2CacheTables> M2CacheTables::build()
{
    auto tables = std::make_shared<M2CacheTables>();
    const std::string ownAttributes = M2Utils::deviceChannel("attributes");
    // Own-attribute keys are appended to the own channel name, for example its name followed by
    // "/routes".
    tables->policyExclusions = {"wireless::attributes/*", "certificates::attributes/*"};
    for (const char* key :
         {"/port_stats", "/routes", "/firewall", "/dhcp", "/monitors", "/wifi_configs", "/esp_encryption"})
        tables->policyExclusions.push_back(ownAttributes + key);
    tables->policyExclusions.push_back("monitor::attributes/*");
    tables->policyExclusions.push_back("wifi::attributes/*");
    tables->overlayExclusions = {"certificates::attributes/*", "relay::attributes/*"};
    tables->dynamicKinds = {"device_group", "overlay", "peer", "monitor", "relay", "wifi"};
    tables->staticChannels = {M2Utils::deviceChannel("devices"), M2Utils::deviceChannel("policy"),
                              "system::attributes"};
    // The ha and wireless channels are static only on devices with those capabilities.
    if (DeviceUtils::hasCapability("ha"))
        tables->staticChannels.insert(M2Utils::deviceChannel("ha"));
    if (DeviceUtils::hasCapability("wifi"))
        tables->staticChannels.insert("wireless::attributes");
    tables->updateRules = ruleTable();
    return tables;
}

std::shared_ptr<const M2CacheTables> M2CacheTables::current()
{
    std::lock_guard<std::mutex> guard(publishedLock());
    return published();
}

void M2CacheTables::publish(std::shared_ptr<const M2CacheTables> tables)
{
    std::lock_guard<std::mutex> guard(publishedLock());
    // The old set is freed only when the last reader still holding it lets go.
    published() = std::move(tables);
}

} // namespace M2
