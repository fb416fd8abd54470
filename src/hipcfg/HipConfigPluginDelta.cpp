// Delta configuration: single attributes of known overlays and devices, and
// the own "device_auto_detect" switch. A delta never adds or removes an
// overlay or a device; only full configurations do.

#include <algorithm>
#include <string>
#include <vector>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "hipcfg/HipConfigPlugin.h"

QVR_FILE_LOGGER("plugin")

namespace {

// The result is null when the member is absent, and otherwise whatever cast<T> gives. Every caller
// tests the result before use, so a member of another type is skipped.
template <typename T>
const T* memberAs(const JsonHash& contents, const char* name)
{
    const JsonNode* member = contents.get(name);
    return member != nullptr ? member->cast<T>() : nullptr;
}

} // namespace

// A channel name without a parsable peer id maps to 0.
uint64_t HipConfigPlugin::peerIdOf(const std::string& channel)
{
    int64_t id = 0;
    return M2Utils::peerIdOfChannel(channel, id) ? uint64_t(id) : 0;
}

// A linear scan in map order returns the first device with this peer id, or null. Callers hold
// hipCfgLock and use the pointer only while they hold it.
NodrikConfig* HipConfigPlugin::deviceByPeerId(uint64_t peerId)
{
    for (auto& [uid, device] : nodrikConfigs) {
        if (device.getPeerId() == peerId)
            return &device;
    }
    return nullptr;
}

// The own device_auto_detect switch is applied for full and delta configurations alike. For a full
// configuration the function returns right after it, so the overlay and peer attributes below are
// applied only for deltas.
void HipConfigPlugin::handleDeltaConfig(const JsonNode* config, bool full)
{
    QVR_LOG_TRACE(logger(), "HipConfigPlugin::handleDeltaConfig()");
    if (config == nullptr)
        return;
    const JsonNode* own = config->get(M2Utils::deviceChannel("attributes", _nkuid));
    const JsonHash* ownAttributes = own != nullptr ? own->asHash() : nullptr;
    if (ownAttributes != nullptr) {
        if (const JsonBool* detect = memberAs<JsonBool>(*ownAttributes, "device_auto_detect")) {
            // Exclusive, as setDeviceDiscoveryEnabled requires of its caller.
            RwLockGuard hold(&hipCfgLock, true);
            setDeviceDiscoveryEnabled(detect->getValue());
        }
    }
    if (full)
        return;
    for (const auto& [name, contents] : M2Utils::queryChannels(*config, "overlay", "", "attributes")) {
        if (const JsonHash* members = contents->asHash())
            handleOverlayNetworkUpdate(M2Utils::channelId(name), *members);
    }
    for (const auto& [name, contents] : M2Utils::queryChannels(*config, "peer", "", "attributes")) {
        const JsonHash* members = contents->asHash();
        if (members == nullptr)
            continue;
        // Each attribute present is applied on its own, and each handler takes hipCfgLock
        // separately. Other threads may therefore see a device with only some of this delta's
        // attributes applied.
        uint64_t peerId = peerIdOf(name);
        if (const JsonBool* enabled = memberAs<JsonBool>(*members, "enabled"))
            setPeerEnabled(peerId, enabled->getValue());
        if (const JsonString* address = memberAs<JsonString>(*members, "underlay_ip"))
            handleUnderlayIPUpdate(peerId, address->value());
        if (const JsonArray* addresses = memberAs<JsonArray>(*members, "underlay_ips"))
            handleUnderlayIPsUpdate(peerId, *addresses);
        // "overlay_ip" is accepted and ignored.
        if (const JsonString* nat = memberAs<JsonString>(*members, "ip_nat"))
            handleIPNatUpdate(peerId, nat->value());
        if (const JsonString* digest = memberAs<JsonString>(*members, "cert_digest"))
            handleCertDigestUpdate(peerId, digest->value());
    }
}

// Changes only attributes that are present in the delta and differ from the stored value.
// configChanged is raised and the policy cache cleared only if one of them really changed, and the
// clearing happens after the lock is released.
void HipConfigPlugin::handleOverlayNetworkUpdate(const std::string& id, const JsonHash& members)
{
    bool changed = false;
    {
        RwLockGuard hold(&hipCfgLock, true);
        auto found = overlayNetworks.find(id);
        if (found == overlayNetworks.end()) {
            QVR_LOG_DEBUG(logger(), "dropping delta update for unknown overlay network").addParam("id", id);
            return;
        }
        OverlayNetwork& network = found->second;
        if (const JsonString* name = memberAs<JsonString>(members, "name");
            name && name->value() != network.getName()) {
            network.setName(name->value());
            changed = true;
        }
        if (const JsonBool* enabled = memberAs<JsonBool>(members, "enabled");
            enabled && enabled->getValue() != network.isEnabled()) {
            network.setEnabled(enabled->getValue());
            changed = true;
        }
        if (const JsonHash* vlan = memberAs<JsonHash>(members, "vlan_policy")) {
            // The policy is merged into a copy and compared, so a delta that repeats the current
            // VLAN settings flags no change.
            VlanPolicy policy = network.getVlanPolicy();
            policy.setFrom(id, *vlan);
            if (policy != network.getVlanPolicy()) {
                network.setVlanPolicy(policy);
                changed = true;
            }
        }
        if (const JsonArray* list = memberAs<JsonArray>(members, "members")) {
            OverlayNetwork::Members uids;
            // Elements that are not strings are skipped.
            for (const JsonNode* element : *list) {
                if (const JsonString* uid = element->asString())
                    uids.insert(uid->value());
            }
            // Compared by exact text, so a change of case is taken over.
            if (!std::equal(uids.begin(), uids.end(), network.getMembers().begin(), network.getMembers().end())) {
                network.setMembers(uids);
                changed = true;
            }
        }
        if (changed)
            configChanged = true;
    }
    if (changed)
        clearPolicyCache();
}

void HipConfigPlugin::setPeerEnabled(uint64_t peerId, bool enabled)
{
    // An unknown peer id, or a value equal to the stored one, changes nothing and leaves the cache
    // alone.
    bool changed = false;
    {
        RwLockGuard hold(&hipCfgLock, true);
        NodrikConfig* device = deviceByPeerId(peerId);
        if (device != nullptr && device->isEnabled() != enabled) {
            device->setEnabled(enabled);
            changed = true;
        }
    }
    if (changed)
        clearPolicyCache();
}

void HipConfigPlugin::handleUnderlayIPUpdate(uint64_t peerId, const std::string& address)
{
    // An empty address becomes an empty list rather than a list holding one empty string.
    std::vector<std::string> addresses;
    if (!address.empty())
        addresses.push_back(address);
    replaceUnderlayIPs(peerId, addresses, "dropping underlay_ip config update peer ID not found");
}

void HipConfigPlugin::handleUnderlayIPsUpdate(uint64_t peerId, const JsonArray& list)
{
    std::vector<std::string> addresses;
    // Each element contributes its "ip" member, in list order.
    for (const JsonNode* element : list)
        addresses.push_back(element->getString("ip"));
    replaceUnderlayIPs(peerId, addresses, "dropping underlay_ips config update peer ID not found");
}

// The device is looked up under the shared lock and only its uid is kept. setUnderlayIPs runs
// after the lock is released.
void HipConfigPlugin::replaceUnderlayIPs(uint64_t peerId, const std::vector<std::string>& addresses,
                                         const char* notFound)
{
    std::string uid;
    {
        RwLockGuard hold(&hipCfgLock, false);
        NodrikConfig* device = deviceByPeerId(peerId);
        if (device == nullptr) {
            QVR_LOG_DEBUG(logger(), notFound).addLong("id", long(peerId));
            return;
        }
        // The own addresses come from the host, not from the server.
        if (device->getNkuid() == _nkuid)
            return;
        uid = device->getNkuid();
    }
    setUnderlayIPs(uid, addresses);
}

void HipConfigPlugin::handleIPNatUpdate(uint64_t peerId, const std::string& address)
{
    // This follows the same pattern as replaceUnderlayIPs, except that any device, the own one
    // included, is accepted, and an unchanged address is not passed on.
    std::string uid;
    {
        RwLockGuard hold(&hipCfgLock, false);
        NodrikConfig* device = deviceByPeerId(peerId);
        if (device == nullptr) {
            QVR_LOG_ERROR(logger(), "handleUnderlayIPUpdate - peer ID not found").addLong("id", long(peerId));
            return;
        }
        if (device->getIpNat() == address)
            return;
        uid = device->getNkuid();
    }
    setPublicUnderlayIP(uid, address);
}

void HipConfigPlugin::handleCertDigestUpdate(uint64_t, const std::string&)
{
    // A device's certificate changes only with the full configuration that
    // follows every delta: nothing is lost here, so nothing to warn about.
    QVR_LOG_DEBUG(logger(), "handleCertDigestUpdate() not yet implemented");
}

void HipConfigPlugin::setOwnEnabled(bool enabled)
{
    {
        RwLockGuard hold(&hipCfgLock, true);
        // operator[] creates the own record when it is missing, so this never fails for lack of a
        // record.
        nodrikConfigs[_nkuid].setEnabled(enabled);
    }
    clearPolicyCache();
}

bool HipConfigPlugin::isOwnEnabled()
{
    RwLockGuard hold(&hipCfgLock, false);
    auto own = nodrikConfigs.find(_nkuid);
    // A missing own record reads as enabled: with no entry for _nkuid the result is true.
    return own == nodrikConfigs.end() || own->second.isEnabled();
}
