/*
 * Stands in for the device model that the policy check queries: a test fills the public fields,
 * and the overrides answer from them. Address look-ups parse "address/length" text on every call,
 * through mostSpecific over deviceMap and contains over portGroupMap. Reported legacy nodes are
 * gathered under a mutex and read back through discoveries(), and dirty is atomic, so both can be
 * written and read from different threads.
 */
#pragma once

#include <arpa/inet.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chanmodel/OverlayNetwork.h"
#include "chanmodel/OverlayPolicyItem.h"
#include "hipcfg/NodrikConfig.h"
#include "hipcfg/hipcfg_identity.h"
#include "policy/PolicyCacheKey.h"
#include "policy/PolicyModel.h"

namespace testsupport {

// A device model filled by hand for the policy check: device mappings,
// device records, overlays and port groups, with hooks that show what the
// check reported.
//
// two() builds the usual world: this device "own" (HIT 2001:10::1:1) serves
// 10.1.0.0/16, the peer "peer" (HIT 2001:10::2:2) serves 10.2.0.0/16, both on
// overlay "7"; the own overlay policy covers its network towards device
// group 2, the peer's policy covers its network from group 2.
class FakePolicyModel : public PolicyModel {
public:
    static constexpr const char* kOwnHit = "2001:10::1:1";
    static constexpr const char* kPeerHit = "2001:10::2:2";

    // The prefix must be written as address/length with a decimal length, because the length is
    // parsed with stoi.
    struct Mapping {
        std::string prefix; // "10.1.0.0/16"
        std::string value; // a HIT text, or a port-group id
    };

    void two()
    {
        // Replaces devices, overlays and deviceMap as a whole. Fields not set here, such as
        // portGroups and the flags, keep their values.
        ownUid = "own";
        NodrikConfig own("own");
        own.setHit(kOwnHit);
        NodrikConfig peer("peer");
        peer.setHit(kPeerHit);
        // The arguments are overlay, prefix, source groups and destination groups: the own policy
        // has source 1 and destination 2, and the peer's has them the other way round.
        own.getOverlayPolicies().insert(item("7", "10.1.0.0/16", {1}, {2}));
        peer.getOverlayPolicies().insert(item("7", "10.2.0.0/16", {2}, {1}));
        own.setUnderlayPolicies({{"7", "peer"}});
        devices = {{"own", own}, {"peer", peer}};
        OverlayNetwork network;
        network.setEnabled(true);
        overlays = {{"7", network}};
        deviceMap = {{"10.1.0.0/16", kOwnHit}, {"10.2.0.0/16", kPeerHit}};
        // ownLsi is copied once, so a later change to devices["own"] does not update what
        // ownLsiText() returns.
        ownLsi = own.getLsi();
    }

    // Block policies on both sides that match the same flow.
    void blockBetweenTheTwo()
    {
        // Expects two() to have run, since map operator[] would otherwise add a default
        // NodrikConfig. Own blocks destination group 3 and the peer blocks source group 3, each on
        // its own network.
        devices["own"].setBlockPolicies({item("7", "10.1.0.0/16", {}, {3})});
        NodrikConfig::PolicySet peerBlocks {item("7", "10.2.0.0/16", {3}, {})};
        devices["peer"].setBlockPolicies(peerBlocks);
    }

    static OverlayPolicyItem item(const std::string& overlay, const std::string& prefix, std::set<int> sources,
                                  std::set<int> destinations)
    {
        OverlayPolicyItem out(overlay, prefix);
        for (int group : sources)
            out.addDgSrc(group);
        for (int group : destinations)
            out.addDgDst(group);
        return out;
    }

    uint32_t lsiOf(const std::string& uid) const
    {
        in_addr address {};
        // devices.at throws for an unknown uid. The result stays in network byte order, as
        // inet_pton writes it.
        inet_pton(AF_INET, devices.at(uid).getLsi().c_str(), &address);
        return address.s_addr;
    }

    pthread_rwlock_t* lock() override { return &rwlock; }
    bool policyDebug() const override { return debug; }
    bool isHAStandby() override { return standby; }
    // Runs the hook before the search, so a test can change deviceMap mid-check. Returns false
    // when no prefix contains the address or when the HIT text does not parse.
    bool hitForAddress(const IpAddr& address, hip_hit& out) override
    {
        if (onHitLookup)
            onHitLookup();
        std::string text;
        if (!mostSpecific(deviceMap, address, text))
            return false;
        return text_to_hit(&out, text.c_str()) >= 0;
    }
    bool ownHit(hip_hit& out) override { return text_to_hit(&out, kOwnHit) >= 0; }
    // Only the source address of each reported key is kept.
    void discoveredLegacyNode(const PolicyCacheKey& key) override
    {
        std::lock_guard hold(mutex);
        discovered.push_back(key.srcIp.toString());
    }
    bool platformConfigExists() override { return platform; }
    void setPolicyCacheDirty() override { dirty = true; }

    std::string ownLsiText() const override { return ownLsi; }
    const NodrikConfig* ownDevice() const override { return device(ownUid); }
    const NodrikConfig* device(const std::string& uid) const override
    {
        auto it = devices.find(uid);
        return it == devices.end() ? nullptr : &it->second;
    }
    const OverlayNetwork* overlay(const std::string& id) const override
    {
        auto it = overlays.find(id);
        return it == overlays.end() ? nullptr : &it->second;
    }
    size_t portGroupCount() const override { return portGroups.size(); }
    int32_t portGroupId(size_t index) const override { return portGroups.at(index); }
    // Unlike hitForAddress, every matching prefix adds its group in vector order, and each value
    // must be a decimal group id.
    void getPortGroupsForAddress(const IpAddr& address, std::vector<int32_t>& out) const override
    {
        out.clear();
        for (const Mapping& m : portGroupMap) {
            if (contains(m.prefix, address))
                out.push_back(std::stoi(m.value));
        }
    }
    bool isUAuthAllowed(const NodrikConfig& device, const OverlayNetwork&) const override
    {
        return uauthAllowed.count(device.getNkuid()) != 0;
    }

    std::vector<std::string> discoveries()
    {
        std::lock_guard hold(mutex);
        return discovered;
    }

    bool debug = false;
    bool standby = false;
    bool platform = false;
    std::string ownUid;
    std::string ownLsi;
    std::map<std::string, NodrikConfig> devices;
    std::map<std::string, OverlayNetwork> overlays;
    std::vector<Mapping> deviceMap;
    std::vector<int32_t> portGroups;
    std::vector<Mapping> portGroupMap;
    std::set<std::string> uauthAllowed;
    std::atomic<bool> dirty {false};
    // Runs at each address look-up: lets a test change the world mid-check.
    std::function<void()> onHitLookup;

private:
    static bool contains(const std::string& prefix, const IpAddr& address)
    {
        size_t slash = prefix.find('/');
        IpAddr network = IpAddr::fromString(prefix.substr(0, slash));
        unsigned length = static_cast<unsigned>(std::stoi(prefix.substr(slash + 1)));
        if (network.family() != address.family())
            return false;
        IpAddr masked = address;
        masked.applyPrefixLength(length);
        return masked == network;
    }

    static bool mostSpecific(const std::vector<Mapping>& map, const IpAddr& address, std::string& out)
    {
        int best = -1;
        for (const Mapping& m : map) {
            int length = std::stoi(m.prefix.substr(m.prefix.find('/') + 1));
            if (length > best && contains(m.prefix, address)) {
                best = length;
                out = m.value;
            }
        }
        return best >= 0;
    }

    // The static initializer needs no init call. The fake itself never takes this lock; lock()
    // hands it to the check.
    pthread_rwlock_t rwlock = PTHREAD_RWLOCK_INITIALIZER;
    std::mutex mutex;
    std::vector<std::string> discovered;
};

} // namespace testsupport
