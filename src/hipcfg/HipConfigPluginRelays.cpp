// Relay sets of the devices, the relay policies this device enforces, and the
// engine's relay questions.
#include "hipcfg/HipConfigPlugin.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "chanmodel/M2PolicyConfig.h"
#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_conf.h"
#include "hipcfg/HitText.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

// The bytes of a socket address as the engine reads it back.
size_t addressLength(const SockAddr& address)
{
    // Any family other than AF_INET is sized as IPv6.
    return address.family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

void copyAddress(const SockAddr& address, sockaddr_storage& slot)
{
    // Zeroing first leaves every byte past the copied address at zero.
    memset(&slot, 0, sizeof slot);
    memcpy(&slot, address.sockaddrConst(), addressLength(address));
}

// Both sets are sorted the same way, so after a size check one loop walks them in step.
bool samePolicies(const std::set<RelayPolicy>& a, const std::set<RelayPolicy>& b)
{
    if (a.size() != b.size())
        return false;
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (*x != *y)
            return false;
    }
    return true;
}

} // namespace

// Under the write lock, gives each known device the relay set the configuration lists for its uid,
// or an empty set when none is listed. Devices whose set changed are flagged for
// peerRelaysChanged. Uids listed for unknown devices are ignored. Then this device's relay
// policies and relay switch are updated. Returns true when anything changed.
bool HipConfigPlugin::configureRelays(const M2PolicyConfig& config)
{
    RwLockGuard hold(&hipCfgLock, true);
    bool changed = false;
    const M2PolicyConfig::RelayUidMap& relays = config.getPeerRelayUids();
    for (auto& [uid, device] : nodrikConfigs) {
        auto entry = relays.find(uid);
        if (entry != relays.end()) {
            QVR_LOG_TRACE(logger(), "HipConfigPlugin::configureRelays()")
                .addLong("count", long(entry->second.size()))
                .addParam("uid", uid);
            if (device.getAllowedRelays() != entry->second) {
                device.setAllowedRelays(entry->second);
                device.setRelaysChanged(true);
                changed = true;
            }
        } else if (!device.getAllowedRelays().empty()) {
            device.setAllowedRelays({});
            device.setRelaysChanged(true);
            changed = true;
        }
    }
    // try_emplace builds this device's own entry from _nkuid when it is missing, so the policies
    // always have a place.
    NodrikConfig& own = nodrikConfigs.try_emplace(_nkuid, _nkuid).first->second;
    if (!samePolicies(own.getRelayPoliciesConst(), config.getRelayPolicies())) {
        QVR_LOG_TRACE(logger(), "replacing relay policies").addParam("nkuid", _nkuid);
        own.getRelayPolicies() = config.getRelayPolicies();
        changed = true;
    }
    if (applyRelayEnabled(own, config.isRelay()))
        changed = true;
    return changed;
}

// Caller holds the write lock. Returns true only when the flag flips. Turning relaying off also
// deletes the saved state file; the result of the removal is not used.
bool HipConfigPlugin::applyRelayEnabled(NodrikConfig& own, bool enabled)
{
    if (own.isRelayEnabled() == enabled)
        return false;
    own.setRelayEnabled(enabled);
    if (!enabled) {
        // The engine's saved relay state must not outlive relaying; the
        // datapath keeps it in the state directory.
        const std::string saved = DeviceUtils::getStatePath("relay.state");
        QVR_LOG_TRACE(logger(), "removing file").addParam("relay_save_file", saved);
        std::remove(saved.c_str());
    }
    return true;
}

bool HipConfigPlugin::setRelayEnabled(bool enabled)
{
    RwLockGuard hold(&hipCfgLock, true);
    return applyRelayEnabled(nodrikConfigs.try_emplace(_nkuid, _nkuid).first->second, enabled);
}

// Collects the current HITs of this device's allowed relays, skipping itself, unknown uids and
// incomplete devices. The conversion to addresses runs after the read lock is released.
int HipConfigPlugin::getMyRelays(sockaddr_storage** out, int* count)
{
    QVR_LOG_DEBUG(logger(), "HipConfigPlugin::getMyRelays()");
    *count = 0;
    std::list<std::string> hits;
    {
        RwLockGuard hold(&hipCfgLock, false);
        auto own = nodrikConfigs.find(_nkuid);
        if (own != nodrikConfigs.end()) {
            const std::set<std::string>& relays = own->second.getAllowedRelays();
            QVR_LOG_DEBUG(logger(), "HipConfigPlugin::getMyRelays() uids").addLong("count", long(relays.size()));
            for (const std::string& uid : relays) {
                auto relay = nodrikConfigs.find(uid);
                if (uid == _nkuid || relay == nodrikConfigs.end() || !relay->second.isComplete())
                    continue;
                hits.push_back(relay->second.getCurrentHit());
            }
        }
    }
    return hitStringsToSockaddrs(hits, out, count);
}

// Returns -1 for an unknown peer, otherwise the number of addresses written, at most max. Relays
// whose HIT does not parse as IPv6 are skipped. Each nodrik2Llip call gets only the slots left:
// with max 4 and 3 found for the first relay, the next gets 1.
int HipConfigPlugin::getRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    RwLockGuard hold(&hipCfgLock, false);
    auto device = nodrikConfigs.find(hitToPeerId(hitText(peer)));
    if (device == nodrikConfigs.end())
        return -1;
    int count = 0;
    for (const std::string& uid : device->second.getAllowedRelays()) {
        if (count >= max)
            break;
        auto relay = nodrikConfigs.find(uid);
        if (relay == nodrikConfigs.end())
            continue;
        SockAddr hit(relay->second.getCurrentHit());
        if (hit.family() != AF_INET6)
            continue;
        int found = nodrik2Llip(hit.sockaddrConst(), out + count, max - count, false);
        if (found > 0)
            count += found;
    }
    return count;
}

int HipConfigPlugin::getProbedRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    RwLockGuard hold(&hipCfgLock, false);
    auto device = nodrikConfigs.find(hitToPeerId(hitText(peer)));
    if (device == nodrikConfigs.end())
        return -1;
    const std::set<std::string>& allowed = device->second.getAllowedRelays();
    int pairs = 0;
    // Paths are taken in the order latencyList yields them.
    for (const auto& [average, path] : relayProbes.latencyList()) {
        // Each pair takes two slots, remote then local. With max 5, a third pair needs (2+1)*2 = 6
        // > 5 and stops the loop at 2 pairs.
        if ((pairs + 1) * 2 > max)
            break;
        const auto& [hit, local, remote] = path;
        if (allowed.count(hitToPeerId(hit.toString())) == 0)
            continue;
        copyAddress(remote, out[2 * pairs]);
        copyAddress(local, out[2 * pairs + 1]);
        ++pairs;
    }
    return pairs;
}

// Returns -1 for an unknown peer, 1 when its relay set changed since the flag was last cleared,
// else 0. The lock is taken for writing only when clear resets the flag.
int HipConfigPlugin::peerRelaysChanged(const hip_hit& peer, bool clear)
{
    RwLockGuard hold(&hipCfgLock, clear);
    auto device = nodrikConfigs.find(hitToPeerId(hitText(peer)));
    if (device == nodrikConfigs.end())
        return -1;
    if (!device->second.relaysChanged())
        return 0;
    if (clear)
        device->second.setRelaysChanged(false);
    return 1;
}

bool HipConfigPlugin::isRelayEnabled()
{
    RwLockGuard hold(&hipCfgLock, false);
    auto own = nodrikConfigs.find(_nkuid);
    return own != nodrikConfigs.end() && own->second.isRelayEnabled();
}

int HipConfigPlugin::relayAllowed(const hip_hit& a, const hip_hit& b)
{
    RwLockGuard hold(&hipCfgLock, false);
    auto own = nodrikConfigs.find(_nkuid);
    // Answers 0 when this device has no entry yet.
    return own != nodrikConfigs.end() && own->second.relayPolicyAllows(hitText(a), hitText(b)) ? 1 : 0;
}

int HipConfigPlugin::inRelayPolicy(const hip_hit& hit)
{
    RwLockGuard hold(&hipCfgLock, false);
    auto own = nodrikConfigs.find(_nkuid);
    return own != nodrikConfigs.end() && own->second.inRelayPolicy(hitText(hit)) ? 1 : 0;
}

// The interval is read before locking, and is 0 with no configuration. Probe state is saved only
// when txProbe returns 1.
int HipConfigPlugin::relayProbeSent(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t now)
{
    hip_conf* conf = hipcfg_conf();
    int32_t interval = conf ? conf->relay_probe_interval.load() : 0;
    RwLockGuard hold(&hipCfgLock, true);
    int result = relayProbes.txProbe(int64_t(now), relay, local, remote, interval);
    if (result == 1)
        relayProbes.save();
    return result;
}

int HipConfigPlugin::relayProbeReceived(const hip_hit& relay, const sockaddr* local, const sockaddr* remote,
                                        uint64_t now)
{
    RwLockGuard hold(&hipCfgLock, true);
    // Every received probe is saved, whatever rxProbe returns.
    int result = relayProbes.rxProbe(int64_t(now), relay, local, remote);
    relayProbes.save();
    return result;
}

void HipConfigPlugin::resetRelayProbes()
{
    // Clears all probe state and saves the emptied state.
    relayProbes.reset();
    relayProbes.save();
}
