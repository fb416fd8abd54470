// Applying an "initial" or "full" configuration: the own transform, the
// overlays, the device table and every device's policies. Each step takes
// hipCfgLock for itself, so the engine may see a configuration applied in
// part; every step leaves the tables consistent in themselves.
#include "hipcfg/HipConfigPlugin.h"

#include <algorithm>
#include <set>

#include "chanmodel/M2PolicyConfig.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigCommand.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "hipcfg/SerializebleUAuthToken.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

// The digest names a file below the peer certificate folder: only a SHA-1 in
// lowercase hex may, so that no server value reaches another path.
bool isCertDigest(const std::string& digest)
{
    return digest.size() == 40 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The certificate text of a digest; false (nothing read) when the digest is
// no file name of ours or the file is missing.
bool readPeerCertificate(const std::string& digest, std::string& pem)
{
    if (!isCertDigest(digest)) {
        if (!digest.empty())
            QVR_LOG_ERROR(logger(), "invalid cert_digest, peer gets no certificate").addParam("cert_digest", digest);
        return false;
    }
    std::string path = DeviceUtils::getConfigPath("peer_certs/" + digest);
    return FileUtils::isRegularFile(path) && DeviceUtils::readFile(path, pem);
}

} // namespace

void HipConfigPlugin::handleConfig(const JsonNode* config)
{
    QVR_LOG_TRACE(logger(), "HipConfigPlugin::handleConfig()");
    if (config == nullptr)
        return;
    M2PolicyConfig policies(*config);
    if (!policies.isValid()) {
        QVR_LOG_WARNING(logger(), "handleConfig() configuration invalid");
        return;
    }
    configureLocal(policies);
    configureOverlayNetworks(policies);
    configurePeers(policies);
    configurePolicies(policies);
    bool relaysChanged = configureRelays(policies);

    RwLockGuard hold(&hipCfgLock, true);
    pruneEngineTables();
    configChanged = true;
    clearPolicyCache();
    // New relay sets start with fresh latency estimates.
    if (relaysChanged)
        resetRelayProbes();
}

bool HipConfigPlugin::configureLocal(const M2PolicyConfig& config)
{
    QVR_LOG_TRACE(logger(), "HipConfigPlugin::configureLocal()");
    const JsonNode* own = config.getConfig().get(M2Utils::deviceChannel("attributes"));
    if (own == nullptr) {
        QVR_LOG_DEBUG(logger(), "ConfigMsgHandler::configureLocal() - no local nodrik attributes");
        return false;
    }
    const std::string& transform = own->getString("esp_encryption");
    if (transform.empty())
        return false;
    QVR_LOG_DEBUG(logger(), "ConfigMsgHandler::configureLocal() - setting HIP transform")
        .addParam("transform", transform);
    return setTransform(transform);
}

bool HipConfigPlugin::configureOverlayNetworks(const M2PolicyConfig& config)
{
    JsonNode::ConstSelection channels = M2Utils::queryChannels(config.getConfig(), "overlay:", "", ":attributes");
    std::map<std::string, OverlayNetwork> networks;
    bool changed;
    {
        RwLockGuard hold(&hipCfgLock, false);
        changed = channels.size() != overlayNetworks.size();
        for (const auto& [name, data] : channels) {
            std::string id = M2Utils::channelId(name);
            auto [it, added] = networks.emplace(id, OverlayNetwork(id, *data));
            if (!added || changed)
                continue;
            auto stored = overlayNetworks.find(id);
            changed = stored == overlayNetworks.end() || stored->second != it->second;
        }
    }
    if (!changed)
        return false;
    {
        RwLockGuard hold(&hipCfgLock, true);
        overlayNetworks.swap(networks);
        configChanged = true;
    }
    clearPolicyCache();
    return true;
}

void HipConfigPlugin::configurePeers(const M2PolicyConfig& config)
{
    JsonNode::ConstSelection channels = M2Utils::queryChannels(config.getConfig(), "peer:", "", ":attributes");
    // Devices are kept by the ids the configuration names: a peer whose id
    // changed must leave no record under its old one.
    std::set<std::string> seen;
    RwLockGuard hold(&hipCfgLock, true);
    for (const auto& [name, data] : channels) {
        uint64_t peerId = peerIdOf(name);
        const std::string& uid = data->getString("nodrik_uid");
        if (uid.empty()) {
            // Devices are kept by id: a record without one would take the
            // place of every other such record.
            QVR_LOG_WARNING(logger(), "skipping a peer record without a device id").addParam("channel", name);
            continue;
        }
        seen.insert(uid);
        NodrikConfig& device = nodrikConfigs.try_emplace(uid, uid).first->second;
        device.setPeerId(peerId);
        device.setNkuid(uid);
        device.setEnabled(data->getBool("enabled"));
        if (uid != _nkuid) {
            if (const JsonArray* addresses = data->getArray("underlay_ips"))
                device.setUnderlayIpsFromJson(*addresses);
            else if (!data->getString("underlay_ip").empty())
                device.setUnderlayIp(data->getString("underlay_ip"));
        }
        device.setHit(data->getString("hit"));

        std::string previous = device.getHaActiveHit();
        device.parseHaAttributes(data->get("ha"));
        if (device.getHaActiveHit() != previous)
            closeHit = previous.empty() ? device.getHit() : previous;

        const std::string& digest = data->getString("cert_digest");
        if (digest != device.getCertDigest()) {
            std::string pem;
            bool read = readPeerCertificate(digest, pem);
            device.setCert(read ? pem : std::string());
            device.setCertDigest(read ? digest : std::string());
        }
        if (device.getHit().empty() && !device.getCert().empty()) {
            hip_hit hit {};
            std::string hitText;
            if (::getHITFromCert(device.getCert(), &hit, &hitText) == 0)
                device.setHit(hitText);
        }
        device.setIpNat(data->getString("ip_nat"));
        if (const JsonHash* userAuth = data->getHash("user_auth")) {
            bool enabled = userAuth->getBool("enabled");
            device.setUAuthEnabled(enabled);
            if (uid == _nkuid) {
                if (!enabled)
                    SerializebleUAuthToken::updateCurrentUAuthToken(JsonHash(), false);
                // On every configuration, changed or not: the client may have
                // started after the previous one.
                MapClientFifoWriter::getInstance()->sendMessage(std::string("{\"msg\": \"user_auth\", \"enabled\": ") +
                                                                (enabled ? "true" : "false") + "}\n");
            } else if (!SerializebleUAuthToken::hasValidPeerToken(uid)) {
                SerializebleUAuthToken::setPeerToken(uid, nullptr);
            }
        }
        updateHipConfig(device, false);
    }

    for (auto it = nodrikConfigs.begin(); it != nodrikConfigs.end();) {
        const NodrikConfig& device = it->second;
        if (device.getNkuid() == _nkuid || it->first == _nkuid || seen.count(it->first) != 0) {
            ++it;
            continue;
        }
        const std::string& hit = device.getCurrentHit();
        const bool carriedOn = !hit.empty() && std::any_of(seen.begin(), seen.end(), [&](const std::string& uid) {
            auto other = nodrikConfigs.find(uid);
            return other != nodrikConfigs.end() && other->second.getCurrentHit() == hit;
        });
        if (carriedOn) {
            // The same host under a new id: its HIT stays published under the
            // new record and its tunnel stays up; only the old id goes.
            _certs.erase(device.getNkuid());
        } else {
            removeHipConfig(device);
            if (!hit.empty())
                HipConfigCommand::schedule(hit);
        }
        it = nodrikConfigs.erase(it);
    }
}

void HipConfigPlugin::configurePolicies(const M2PolicyConfig& config)
{
    {
        RwLockGuard hold(&hipCfgLock, true);
        for (auto& [uid, device] : nodrikConfigs) {
            const std::string& id = uid; // a structured binding cannot be captured
            auto copyItems = [&id](const M2PolicyConfig::PolicyMap& from, NodrikConfig::PolicySet& to) {
                to.clear();
                auto items = from.find(id);
                if (items == from.end())
                    return;
                for (const auto& [key, item] : items->second)
                    to.insert(item);
            };
            copyItems(config.getOverlayPolicies(), device.getOverlayPolicies());
            NodrikConfig::PolicySet block;
            copyItems(config.getBlockPolicies(), block);
            device.setBlockPolicies(block);
            auto pairs = config.getUnderlayPolicies().find(uid);
            device.setUnderlayPolicies(pairs != config.getUnderlayPolicies().end() ? pairs->second
                                                                                   : NodrikConfig::UnderlayPolicies());
            updateHipConfig(device, false);
        }
    }
    clearPolicyCache();
}
