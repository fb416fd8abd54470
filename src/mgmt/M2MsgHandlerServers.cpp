// Where the device finds its management server ("mapconfig.static"), as the
// local "map config" command and the server's own configuration rewrite it,
// and the server's version and certificates.
#include <string>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/StatusVars.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

QVR_FILE_LOGGER("map2")

namespace {

// configureOstrelURIs and verifyCurrentUrl delete the cached file after they change or leave the
// server list. configureMapPort and handleMapUrls alone do not.
const char* const kServerFile = "mapconfig.static";
const char* const kCachedServerFile = "mapconfig.cached";

// Keys that the server's configuration owns in the server file.
bool isServerListedKey(const std::string& key)
{
    // The prefix is matched through rfind at position 0, so "m2_uri_3" and "map_master2" count but
    // "old_m2_uri" does not.
    for (const char* prefix : {"m2_uri", "map_master", "map_standby"})
        if (key.rfind(prefix, 0) == 0)
            return true;
    return false;
}

bool hasLineBreak(const std::string& text)
{
    // A CR, LF or NUL inside a value would break the file's one-entry-per-line layout.
    return text.find_first_of("\r\n") != std::string::npos || text.find('\0') != std::string::npos;
}

// One line of the server file from an element of the "map config" list: a
// URI under the next "map_uri" key, or a whole "key=value" line whose key is
// one the discovery reads. False for anything else.
bool serverFileLine(const JsonNode* element, int& counter, std::string& line)
{
    // A non-string element, an empty string or a string with a line break makes the caller refuse
    // the whole list.
    const JsonString* text = element != nullptr ? element->asStringConst() : nullptr;
    if (text == nullptr)
        return false;
    const std::string value = text->stringValue();
    if (value.empty() || hasLineBreak(value))
        return false;
    const size_t separator = value.find('=');
    if (separator == std::string::npos) {
        // Bare URIs are numbered by `counter`: the first becomes map_uri=…, the second map_uri2=…,
        // the third map_uri3=…. Key=value elements do not advance the counter.
        line = "map_uri" + (counter > 0 ? std::to_string(counter + 1) : std::string()) + "=" + value + "\n";
        ++counter;
        return true;
    }
    const std::string key = value.substr(0, separator);
    // The element is split at its first '=', so a value that itself contains '=' is checked and
    // kept whole.
    if (!M2Utils::isServerConfigKey(key) || !isWritableKeyValue(key, value.substr(separator + 1)))
        return false;
    line = value + "\n";
    return true;
}

} // namespace

void M2MsgHandler::configureOstrelURIs(const JsonArray* uris, bool clearCache)
{
    if (uris == nullptr)
        return;
    QVR_LOG_INFO(logger(), "Configuring MAP server URIs");
    // The whole list is checked before anything is touched: a refused list
    // leaves the servers the device knows in place.
    std::string text;
    int counter = 0;
    for (const JsonNode* element : *uris) {
        std::string line;
        if (!serverFileLine(element, counter, line)) {
            QVR_LOG_ERROR(logger(), "Could not configure MAP URIs").addParam("json", uris->toJson());
            return;
        }
        text += line;
    }
    const std::string path = DeviceUtils::getConfigPath(kServerFile);
    // The file is written with mode 0640 and an extra trailing newline. On failure the cached
    // file, the m2 cache and the connection are left alone.
    if (!FileUtils::writeFileAtomic(path, text + "\n", 0640).isOk()) {
        QVR_LOG_ERROR(logger(), "could not write config file").addParam("file", path);
        return;
    }
    const std::string cached = DeviceUtils::getConfigPath(kCachedServerFile);
    // The cached file is removed only after a successful write.
    if (FileUtils::isRegularFile(cached)) {
        QVR_LOG_DEBUG(logger(), "Removing mapconfig.cached file");
        FileUtils::removeFile(cached);
    }
    if (clearCache) {
        QVR_LOG_INFO(logger(), "Clearing m2 cache");
        FileUtils::removeFile(DeviceUtils::getConfigPath("m2_cache"));
    }
    // A successful write always ends in a reconnect, whether or not the cache was cleared.
    client.reConnect(true, false);
}

bool M2MsgHandler::handleMapUrls(const JsonArray* urls)
{
    if (urls == nullptr)
        return false;
    const std::string path = DeviceUtils::getConfigPath(kServerFile);
    KeyValueMap config;
    if (!readKeyValueFile(path, config, '=')) {
        QVR_LOG_WARNING(logger(), "could not load config file").addParam("file", path);
        return false;
    }
    // Keeping a copy of the map as read lets an unchanged result skip both the write and the check
    // of the current URL.
    const KeyValueMap before = config;
    // Every server-listed key is dropped first, so the new m2_uri_N entries replace the old ones
    // instead of merging with them. Other keys survive.
    for (auto it = config.begin(); it != config.end();)
        it = isServerListedKey(it->first) ? config.erase(it) : std::next(it);
    // Numbering starts at 1 and skips empty and refused URLs. Example: ["a", "", "b"] gives
    // m2_uri_1=a and m2_uri_2=b.
    int n = 1;
    for (const JsonNode* element : *urls) {
        const std::string url = element->stringValue();
        if (url.empty())
            continue;
        // A value that cannot stand on one line would add lines of its own.
        if (!isWritableKeyValue("m2_uri_1", url)) {
            QVR_LOG_ERROR(logger(), "ignoring an unusable map URL").addParam("url", url);
            continue;
        }
        config["m2_uri_" + std::to_string(n++)] = url;
    }
    // The same URLs in the same order return false without a write, while a new order renumbers
    // the keys and counts as a change.
    if (config == before) {
        QVR_LOG_DEBUG(logger(), "No change to map config");
        return false;
    }
    if (!writeKeyValueFile(path, config, '=')) {
        QVR_LOG_WARNING(logger(), "could not write config file").addParam("file", path);
        return false;
    }
    // The current connection is checked against the new list only after a successful write.
    verifyCurrentUrl(config);
    return true;
}

void M2MsgHandler::handleOstrelHA(const JsonHash& addresses)
{
    JsonArray urls;
    // The addresses are appended in standby, shared, master order, so the standby pair takes
    // m2_uri_1 and m2_uri_2. handleMapUrls skips any that are empty, and its result is dropped.
    for (const char* key : {"standby_uri1", "standby_uri2", "shared_uri1", "shared_uri2", "master_uri1", "master_uri2"})
        urls.append(addresses.getString(key));
    handleMapUrls(&urls);
}

void M2MsgHandler::verifyCurrentUrl(const KeyValueMap& config)
{
    const std::string url = client.getServerUrl();
    // With no current server URL there is nothing to check.
    if (url.empty())
        return;
    // An exact match against any value in the map, not only the m2_uri keys, keeps the connection.
    for (const auto& [key, value] : config)
        if (value == url)
            return;
    QVR_LOG_INFO(logger(), "disconnecting from Ostrel because URI not found in mapconfig.static").addParam("addr", url);
    FileUtils::removeFile(DeviceUtils::getConfigPath(kCachedServerFile));
    // What is queued belongs to the session that ends here; the next one
    // brings the configuration again.
    clear();
    client.reConnect(true, false);
}

void M2MsgHandler::configureMapPort(int32_t port)
{
    QVR_LOG_INFO(logger(), "M2MsgHandler configuring map port").addLong("port", port);
    // A zero or negative port is logged and then ignored.
    if (port <= 0)
        return;
    const std::string path = DeviceUtils::getConfigPath(kServerFile);
    KeyValueMap config;
    if (!readKeyValueFile(path, config, '=')) {
        QVR_LOG_WARNING(logger(), "could not load config file").addParam("file", path);
        return;
    }
    const std::string portText = std::to_string(port);
    bool changed = false;
    // Every value that splitUrl accepts is rewritten, whatever its key. Values already on the new
    // port, or ones that buildUrl refuses, stay as they are.
    for (auto& [key, value] : config) {
        std::string scheme, host, oldPort, rest, url;
        if (!splitUrl(scheme, host, oldPort, rest, value) || oldPort == portText)
            continue;
        if (!buildUrl(scheme, host, portText, rest, url))
            continue;
        value = url;
        // The global state is set for each rewritten entry, so it ends up holding the last one in
        // map order.
        globalstate_set_string("ostrel.url", url);
        changed = true;
    }
    // With no change there is no write and no reconnect.
    if (!changed) {
        QVR_LOG_DEBUG(logger(), "No change to map config");
        return;
    }
    if (!writeKeyValueFile(path, config, '=')) {
        QVR_LOG_WARNING(logger(), "could not write config file").addParam("file", path);
        return;
    }
    QVR_LOG_DEBUG(logger(), "config file written").addParam("filename", path);
    client.reConnect(true, false);
}

void M2MsgHandler::handleServerVersion(const std::string& version)
{
    const std::string path = DeviceUtils::getConfigPath("vorn_version");
    std::string stored;
    // A missing or unreadable file counts as empty, so any non-empty version differs from it and
    // gets written.
    if (!FileUtils::isRegularFile(path) || !DeviceUtils::readFile(path, stored))
        stored.clear();
    if (stored != version && !FileUtils::writeFileAtomic(path, version + "\n", 0640).isOk())
        QVR_LOG_ERROR(logger(), "could not write config file").addParam("file", path);
    // The feature is told the version whether the write was skipped, succeeded or failed.
    FeatureCall {&HipConfigFeatureInterface::setOruVersion}(version);
}

void M2MsgHandler::handleServerCertificate(const std::string& digest)
{
    const std::string path = DeviceUtils::getConfigPath("vorn.pem");
    // The server certificate passes false as the third argument and the CA chain passes true. A
    // new file is loaded only on a mismatch.
    if (!client.certificateMatches(digest, path, false))
        client.loadCertificate(digest, path);
}

void M2MsgHandler::handleCustomerCaChain(const std::string& digest)
{
    const std::string path = DeviceUtils::getConfigPath("customer-certs/Customer-CA-Chain.pem");
    if (!client.certificateMatches(digest, path, true))
        client.loadCertificate(digest, path, [](const std::string& stored) {
            // For the CA chain only, the loaded text is then handed to the feature through this
            // callback.
            FeatureCall {&CustomerPkiFeatureInterface::installTrustChain}(stored);
        });
}
