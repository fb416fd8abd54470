// Publishing devices into the tables the engine reads, withdrawing them, and
// the read-outs of the device table. The caller holds hipCfgLock.
#include "hipcfg/HipConfigPlugin.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "netlink/SockAddr.h"
#include "hipcfg/HitText.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

using DeviceMap = std::multimap<uint32_t, DeviceMapEntry>;

// Formats the entry's stored network address as text; the trace lines of both mapping helpers use
// it.
std::string networkText(const DeviceMapEntry& entry)
{
    return SockAddr(reinterpret_cast<const sockaddr*>(&entry.network)).toString();
}

// Removes every mapping to that HIT; traces each when asked.
void removeMappings(DeviceMap& map, const hip_hit& hit, bool trace)
{
    // The map is keyed by prefix length and not by HIT, so every entry is visited. erase returns
    // the following iterator, and the loop moves on by hand only when it keeps an entry.
    for (auto it = map.begin(); it != map.end();) {
        if (!hit_equal(it->second.hit, hit)) {
            ++it;
            continue;
        }
        if (trace)
            QVR_LOG_TRACE(logger(), "updateHipConfig - removing device mapping")
                .addParam("from", networkText(it->second))
                .addLong("to", long(it->first));
        it = map.erase(it);
    }
}

// Copies only as many bytes as the address family needs. The value-initialised entry leaves the
// rest of the storage zero. Because the container is a multimap, several networks with the same
// prefix length can sit side by side.
void addMapping(DeviceMap& map, const SockAddr& network, uint32_t prefixLength, const hip_hit& hit)
{
    DeviceMapEntry entry {};
    memcpy(&entry.network, network.sockaddrConst(),
           network.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    entry.hit = hit;
    map.emplace(prefixLength, entry);
    QVR_LOG_TRACE(logger(), "updateHipConfig - adding device mapping")
        .addParam("from", network.toString())
        .addLong("to", long(prefixLength));
}

// The 16 bytes of a HIT text; all zero when it is none.
hip_hit hitBytes(const std::string& text)
{
    hip_hit hit {};
    // The reset means the result does not depend on what text_to_hit leaves in hit after a failed
    // parse.
    if (text_to_hit(&hit, text.c_str()) < 0)
        hit = hip_hit {};
    return hit;
}

} // namespace

bool HipConfigPlugin::isOwnHAPartner(const NodrikConfig& device) const
{
    // True only for the other member of this node's HA pair: this node is the secondary, the
    // device names this node's HIT as its active HIT, and it has a different nkuid.
    // updateHipConfig skips such a device.
    return _ha_mode == HA_MODE_SECONDARY && device.getHaActiveHit() == _HIT && device.getNkuid() != _nkuid;
}

// Publishes a complete device into the engine tables under its current HIT: the allowed pair, the
// locators, the network mappings, the certificate and the peer record. Each table is rebuilt for
// that HIT, so calling this again replaces the entries instead of adding to them.
void HipConfigPlugin::updateHipConfig(NodrikConfig& device, bool clearCache)
{
    const std::string& current = device.getCurrentHit();
    if (!device.isComplete() || isOwnHAPartner(device))
        return;
    hip_hit hit = hitBytes(current);
    hip_hit own = hitBytes(_HIT);
    // The node's own device gets no pair with itself.
    if (!hit_equal(hit, own))
        _allowed_peers.insert(hitPair(hit, own));

    std::vector<std::string> locators;
    device.getLocators(locators);
    _nodrik2LlipMap[current].assign(locators.begin(), locators.end());

    // Old mappings go first, so networks dropped from the device's policies vanish. Only the IPv6
    // removals are traced.
    removeMappings(_device_map_v4, hit, false);
    removeMappings(_device_map_v6, hit, true);
    for (const OverlayPolicyItem& item : device.getOverlayPoliciesConst()) {
        const SockAddr& address = item.getAddress();
        addMapping(address.family() == AF_INET ? _device_map_v4 : _device_map_v6, address,
                   uint32_t(item.getPrefixLength()), hit);
    }
    // The LSI derived from the HIT is added as a /32 IPv4 mapping. A published device therefore
    // has at least one mapping even with no overlay policies.
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, hit);
    SockAddr lsiAddress(AF_INET);
    memcpy(&reinterpret_cast<sockaddr_in*>(lsiAddress.sa())->sin_addr, &lsi, sizeof lsi);
    addMapping(_device_map_v4, lsiAddress, 32, hit);

    QVR_LOG_TRACE(logger(), "adding cert for peer").addParam("bhi", device.getNkuid());
    // Certificates are keyed by nkuid, while peer records are keyed by HIT text.
    _certs[device.getNkuid()] = CertEntry(device.getCert());

    // operator[] inserts an empty pointer for a new HIT. A reused record is zeroed below, so
    // nothing from the earlier publication survives.
    std::unique_ptr<PeerRecord>& record = hit_to_peers[current];
    if (record) {
        QVR_LOG_TRACE(logger(), "Updating entry to hit_to_peers").addParam("HIT", current);
    } else {
        QVR_LOG_DEBUG(logger(), "creating new entry to hit_to_peers").addParam("HIT", current);
        record = std::make_unique<PeerRecord>();
    }
    memset(record.get(), 0, sizeof(PeerRecord));
    record->hit = hit;
    // After the memset, copying at most size-1 bytes keeps the last byte zero. A field of 32 bytes
    // holds a name of at most 31 characters.
    strncpy(record->name, device.getNkuid().c_str(), sizeof record->name - 1);
    record->r1_gen_counter = 10;
    record->algorithm = 0;

    // setUnderlayIPs and updateLocalUnderlayIps pass false here; setPublicUnderlayIP and
    // resetConfig pass true.
    if (clearCache)
        clearPolicyCache();
    showHipConfig();
}

// Withdraws a device from every table updateHipConfig fills. It does nothing unless both its HIT
// and its nkuid are set, and it always clears the policy cache.
void HipConfigPlugin::removeHipConfig(const NodrikConfig& device)
{
    QVR_LOG_TRACE(logger(), "HipConfigPlugin::removeHipConfig()");
    if (device.getHit().empty() || device.getNkuid().empty())
        return;
    const std::string& current = device.getCurrentHit();
    hip_hit hit = hitBytes(current);
    if (!hit_equal(hit, hitBytes(_HIT)))
        _allowed_peers.erase(hitPair(hit, hitBytes(_HIT)));
    _nodrik2LlipMap.erase(current);
    // Both families: a removed peer must not keep its IPv6 networks.
    removeMappings(_device_map_v4, hit, false);
    removeMappings(_device_map_v6, hit, false);

    QVR_LOG_DEBUG(logger(), "removing cert for peer").addParam("bhi", device.getNkuid());
    _certs.erase(device.getNkuid());
    // A missing peer record is only warned about; the other tables have already been cleared.
    auto record = hit_to_peers.find(current);
    if (record != hit_to_peers.end()) {
        QVR_LOG_DEBUG(logger(), "Deleting entry to hit_to_peers").addParam("HIT", current);
        hit_to_peers.erase(record);
    } else {
        QVR_LOG_WARNING(logger(), "did not find entry in hit_to_peers").addParam("HIT", current);
    }
    clearPolicyCache();
    showHipConfig();
}

// Keeps in the engine tables only what the current HIT of some device in nodrikConfigs still
// carries. An allowed pair goes as soon as either of its HITs is not carried.
void HipConfigPlugin::pruneEngineTables()
{
    std::set<std::string> current;
    for (const auto& [uid, device] : nodrikConfigs)
        current.insert(device.getCurrentHit());
    // HIT bytes are turned back into text so they can be compared with the device texts.
    auto carried = [&current](const hip_hit& hit) { return current.count(hitText(hit)) != 0; };
    for (auto it = _allowed_peers.begin(); it != _allowed_peers.end();)
        it = carried(it->hit1) && carried(it->hit2) ? std::next(it) : _allowed_peers.erase(it);
    // Locators and peer records go with every HIT text that no device
    // carries; one in another than the canonical form counts as none.
    auto keep = [&](const std::string& text) { return current.count(text) != 0 && hitText(hitBytes(text)) == text; };
    // A key whose text differs from what hitText produces for the same HIT is removed, even when a
    // device carries that exact text.
    for (auto it = hit_to_peers.begin(); it != hit_to_peers.end();)
        it = keep(it->first) ? std::next(it) : hit_to_peers.erase(it);
    for (auto it = _nodrik2LlipMap.begin(); it != _nodrik2LlipMap.end();)
        it = keep(it->first) ? std::next(it) : _nodrik2LlipMap.erase(it);
    // Both families: a withdrawn peer must not keep its IPv6 networks.
    for (DeviceMap* map : {&_device_map_v4, &_device_map_v6}) {
        for (auto it = map->begin(); it != map->end();)
            it = carried(it->second.hit) ? std::next(it) : map->erase(it);
    }
}

// Scans every device and matches on either its HIT or its HA active HIT. The first match in nkuid
// order wins, and an empty string means no device matched.
std::string HipConfigPlugin::hitToPeerId(const std::string& text) const
{
    for (const auto& [uid, device] : nodrikConfigs) {
        if (device.getHit() == text || device.getHaActiveHit() == text)
            return device.getNkuid();
    }
    return "";
}

// Takes hipCfgLock itself. A device whose current HIT does not parse as IPv6 text is logged and
// skipped. If two devices share a HIT, the later one in nkuid order wins.
std::map<hip_hit, uint64_t> HipConfigPlugin::getHITtoPeerIdMap()
{
    std::map<hip_hit, uint64_t> map;
    RwLockGuard hold(&hipCfgLock, true);
    for (const auto& [uid, device] : nodrikConfigs) {
        in6_addr address {};
        if (inet_pton(AF_INET6, device.getCurrentHit().c_str(), &address) != 1) {
            QVR_LOG_ERROR(logger(), "Unable to parse NodrikConfig hit").addParam("active_hit", device.getCurrentHit());
            continue;
        }
        hip_hit hit;
        memcpy(hit.data(), &address, hit.size());
        map[hit] = device.getPeerId();
    }
    return map;
}

// The outputs are set before the lock is taken, so every early return leaves null and zero. The
// calloc'd array is not kept here; it passes to the caller.
void HipConfigPlugin::getPortGroups(hipcfg_port_group** out, unsigned* count)
{
    *out = nullptr;
    *count = 0;
    RwLockGuard hold(&hipCfgLock, false);
    if (portGroups.empty())
        return;
    auto* records = static_cast<hipcfg_port_group*>(calloc(portGroups.size(), sizeof(hipcfg_port_group)));
    if (records == nullptr)
        return;
    for (size_t i = 0; i < portGroups.size(); ++i)
        portGroups[i].toEngineRecord(records[i]);
    *out = records;
    *count = unsigned(portGroups.size());
}
