// The set of capability names the device announces to the management server.
#include "device/DeviceUtils.h"

#include <mutex>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "device/Capabilities.h"
#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// Holds the capability names together with the lock that guards them. The lock is recursive, so a
// thread that holds it may lock it again when it calls into loadCapabilities.
struct CapabilitySet {
    // Guards the first load as well: any thread may be the first user.
    std::recursive_mutex lock;
    // A std::set keeps each name once and iterates in sorted order; that order is the order
    // getCapabilitiesJson emits.
    std::set<std::string> names;
};

CapabilitySet& capabilities()
{
    // A function-local static is constructed once, and C++11 makes that construction thread-safe,
    // so the first caller from any thread gets a fully built set.
    static CapabilitySet set;
    return set;
}

// Locks the set and loads it when it is found empty.
std::set<std::string>& loadedNames(std::unique_lock<std::recursive_mutex>& guard)
{
    CapabilitySet& set = capabilities();
    // The lock is moved into the caller's guard, so it stays held after this returns. The returned
    // reference is read or changed only under that lock. loadCapabilities locks the same recursive
    // mutex again on this thread.
    guard = std::unique_lock<std::recursive_mutex>(set.lock);
    // An empty set counts as not loaded, so a load that yields no names is tried again on the next
    // query.
    if (set.names.empty())
        DeviceUtils::loadCapabilities();
    return set.names;
}

} // namespace

const std::vector<std::string>& applicationCapabilities()
{
    // The fixed list for the application product types; those types never read the capability
    // files.
    static const std::vector<std::string> names = {
        "check_online", "dg_aware",       "esp_encryption",  "esp_gcm",        "eth",
        "hipopt.port",  "devices_basic",  "port_stats",      "reboot",         "diag",
        "diag_report",  "diag_ping",      "diag_ping_peers", "diag_check_sas", "diag_pcap",
        "lsi_prefix",   "support_bundle", "relay_probes",    "revoke",         "m2",
        "net_devices",  "block",
    };
    return names;
}

void addCapabilitiesFromFile(std::set<std::string>& capabilities, const std::string& path, const char* missingMessage)
{
    std::vector<std::string> lines;
    // A missing or non-regular file only logs the given message and leaves the set unchanged.
    if (!FileUtils::isRegularFile(path)) {
        QVR_LOG_WARNING(logger(), missingMessage).addParam("file", path);
        return;
    }
    DeviceUtils::readLines(path, lines);
    // Each line is trimmed and blank lines are skipped; duplicates across both files collapse in
    // the set.
    for (std::string& line : lines) {
        trim(line);
        if (!line.empty())
            capabilities.insert(line);
    }
}

void DeviceUtils::loadCapabilities()
{
    const std::string& type = getProductType();
    CapabilitySet& set = capabilities();
    std::lock_guard<std::recursive_mutex> guard(set.lock);
    // Application types replace the set with the fixed list and return before either file is read.
    if (type == "nodrik_app" || type == "nodrik_app_shield") {
        set.names.clear();
        for (const std::string& name : applicationCapabilities()) {
            QVR_LOG_TRACE(logger(), "loadCapabilities adding item").addParam("name", name);
            set.names.insert(name);
        }
        return;
    }
    // Other types merge the common file first and then the product file into whatever the set
    // already holds; they do not clear it first.
    addCapabilitiesFromFile(set.names, getConfigPath("capabilities-common"), "no common capabilities files found");
    addCapabilitiesFromFile(set.names, getConfigPath("capabilities"), "no Tessaro capabilities file found");
}

bool DeviceUtils::hasCapability(const std::string& name)
{
    std::unique_lock<std::recursive_mutex> guard;
    return loadedNames(guard).count(name) != 0;
}

bool DeviceUtils::hasCapabilityContaining(const std::string& text)
{
    std::unique_lock<std::recursive_mutex> guard;
    // This is a substring test: "diag" matches "diag_ping" as well as "diag".
    for (const std::string& name : loadedNames(guard))
        if (name.find(text) != std::string::npos)
            return true;
    return false;
}

bool DeviceUtils::addCapability(const std::string& name)
{
    std::unique_lock<std::recursive_mutex> guard;
    // Returns true only when the name was not already present.
    return loadedNames(guard).insert(name).second;
}

bool DeviceUtils::removeCapability(const std::string& name)
{
    std::unique_lock<std::recursive_mutex> guard;
    return loadedNames(guard).erase(name) != 0;
}

bool DeviceUtils::removeCapabilitiesWithPrefix(const std::string& prefix)
{
    std::unique_lock<std::recursive_mutex> guard;
    std::set<std::string>& names = loadedNames(guard);
    bool erased = false;
    for (auto it = names.begin(); it != names.end();) {
        // compare(0, n, prefix) looks only at the first n characters. An empty prefix matches
        // every name and empties the set.
        if (it->compare(0, prefix.size(), prefix) == 0) {
            // set::erase returns the next iterator, so the loop advances without using the erased
            // one.
            it = names.erase(it);
            erased = true;
        } else {
            ++it;
        }
    }
    return erased;
}

void DeviceUtils::capabilitiesChanged() {}

std::unique_ptr<JsonArray> DeviceUtils::getCapabilitiesJson()
{
    std::unique_lock<std::recursive_mutex> guard;
    const std::set<std::string>& names = loadedNames(guard);
    return std::make_unique<JsonArray>(std::vector<std::string>(names.begin(), names.end()));
}
