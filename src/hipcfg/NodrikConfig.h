#pragma once

#include "chanmodel/OverlayNetwork.h"
#include "chanmodel/OverlayPolicyItem.h"
#include "chanmodel/RelayPolicy.h"
#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "netlink/SockAddr.h"

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The plug-in's record of one device of the overlay, the local one included:
// identity, where it is reached, the policies that pair it with others, and
// its high-availability identity. Guarded by the plug-in's model lock; the
// derived LSIs are computed when their HIT is set, so that readers under the
// shared lock never write the record.
class NodrikConfig {
public:
    using PolicySet = std::set<OverlayPolicyItem>;
    // (overlay id, device uid): every device this one pairs with on an
    // overlay, itself included when it serves a member of the policy.
    using UnderlayPolicies = std::set<std::pair<std::string, std::string>>;

    NodrikConfig() = default;
    explicit NodrikConfig(const std::string& uid) : nkuid(uid) {}
    // Copies every field; the LSIs are derived again from the copied HITs.
    NodrikConfig(const NodrikConfig& other);
    NodrikConfig& operator=(const NodrikConfig& other);
    virtual ~NodrikConfig() = default;

    const std::string& getNkuid() const { return nkuid; }
    void setNkuid(const std::string& value) { nkuid = value; }
    uint64_t getPeerId() const { return peer_id; }
    void setPeerId(uint64_t value) { peer_id = value; }
    const std::string& getHit() const { return hit; }
    void setHit(const std::string& value);
    const std::string& getLsi() const { return lsi; }
    const std::vector<std::string>& getUnderlayIps() const { return underlay_ips; }
    void setUnderlayIps(const std::vector<std::string>& value) { underlay_ips = value; }
    // The "ip" of every element, skipping empty ones.
    void setUnderlayIpsFromJson(const JsonArray& list);
    void setUnderlayIp(const std::string& value) { underlay_ips = {value}; }
    const std::string& getIpNat() const { return ip_nat; }
    void setIpNat(const std::string& value) { ip_nat = value; }
    const std::string& getCert() const { return cert; }
    void setCert(const std::string& value) { cert = value; }
    const std::string& getCertDigest() const { return cert_digest; }
    void setCertDigest(const std::string& value) { cert_digest = value; }
    bool isEnabled() const { return enabled; }
    void setEnabled(bool value) { enabled = value; }

    PolicySet& getOverlayPolicies() { return overlay_policies; }
    const PolicySet& getOverlayPoliciesConst() const { return overlay_policies; }
    PolicySet::const_iterator overlayPoliciesBegin() const { return overlay_policies.begin(); }
    PolicySet::const_iterator overlayPoliciesEnd() const { return overlay_policies.end(); }
    const PolicySet& getBlockPolicies() const { return block_policies; }
    void setBlockPolicies(const PolicySet& value) { block_policies = value; }
    const UnderlayPolicies& getUnderlayPolicies() const { return underlay_policies; }
    void setUnderlayPolicies(const UnderlayPolicies& value) { underlay_policies = value; }
    UnderlayPolicies::const_iterator underlayPoliciesBegin() const { return underlay_policies.begin(); }
    UnderlayPolicies::const_iterator underlayPoliciesEnd() const { return underlay_policies.end(); }

    bool isRelayEnabled() const { return relay_enabled; }
    void setRelayEnabled(bool value) { relay_enabled = value; }
    const std::set<std::string>& getAllowedRelays() const { return allowed_relays; }
    void setAllowedRelays(const std::set<std::string>& value) { allowed_relays = value; }
    bool relaysChanged() const { return relays_changed; }
    void setRelaysChanged(bool value) { relays_changed = value; }

    const std::string& getHaActiveHit() const { return ha_active_hit; }
    void setHaActiveHit(const std::string& value);
    const std::string& getHaPubkey() const { return ha_pubkey; }
    void setHaPubkey(const std::string& value) { ha_pubkey = value; }
    const std::vector<std::string>& getFloatingIps() const { return ha_floating_ips; }
    bool isUAuthEnabled() const { return uauth_enabled; }
    void setUAuthEnabled(bool value) { uauth_enabled = value; }

    const std::string& getCurrentHit() const { return ha_active_hit.empty() ? hit : ha_active_hit; }
    const std::string& getCurrentLsi() const { return ha_active_hit.empty() ? lsi : ha_lsi; }
    const std::string& getHaLsi() const { return ha_lsi; }
    bool isComplete() const { return !getCurrentHit().empty() && !nkuid.empty(); }
    // Appends the addresses the engine reaches the device at: the NAT address
    // (a name as "@name"), else the floating addresses of an active HA
    // identity, else the underlay addresses.
    void getLocators(std::vector<std::string>& out) const;

    // Some item of the block (block) or overlay policies for that overlay
    // holds the address and one of the device groups in its sources.
    bool matchPolicy(const std::string& ovlId, const SockAddr& address, const std::set<int>& deviceGroups,
                     bool block) const;
    // Takes the "ha" attributes object (may be null); true when the device
    // has an HA identity.
    bool parseHaAttributes(const JsonNode* ha);
    void resetPolicies();

    // overlays: for the names in "ul_policies"; null gives empty names.
    void toJson(std::ostream& out, const std::map<std::string, OverlayNetwork>* overlays = nullptr) const;
    void log(const BasicLog::LogLevel* level) const;

    // ---- Relay policies this device enforces, and user authentication.
    std::set<RelayPolicy>& getRelayPolicies() { return relay_policies; }
    const std::set<RelayPolicy>& getRelayPoliciesConst() const { return relay_policies; }
    // Some relay policy holds one HIT text in each of its sets.
    bool relayPolicyAllows(const std::string& hitA, const std::string& hitB) const;
    bool inRelayPolicy(const std::string& hitText) const;
    // True without user authentication; else the device's user (its own
    // token, or the peer's) is a member of the overlay.
    bool isUAuthAllowed(const OverlayNetwork& overlay) const;
    // The peer token's text, "{}" when there is none.
    std::string getUAuthInfo() const;

    // Every field but the user-auth flag and the derived LSIs.
    bool operator==(const NodrikConfig& other) const;
    bool operator!=(const NodrikConfig& other) const { return !(*this == other); }

private:
    static std::string lsiOf(const std::string& hitText);

    std::string nkuid;
    uint64_t peer_id = 0;
    std::string hit;
    std::string lsi;
    std::vector<std::string> underlay_ips;
    std::string ip_nat;
    std::string cert;
    std::string cert_digest;
    bool enabled = true;
    PolicySet overlay_policies;
    PolicySet block_policies;
    UnderlayPolicies underlay_policies;
    bool relay_enabled = false;
    std::set<std::string> allowed_relays;
    bool relays_changed = false;
    std::string ha_pubkey;
    std::string ha_active_hit;
    std::vector<std::string> ha_floating_ips;
    std::string ha_lsi;
    bool uauth_enabled = false;
    // ---- Relay policies (see getRelayPolicies)
    std::set<RelayPolicy> relay_policies;
};
