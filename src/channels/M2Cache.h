#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channels/M2MetadataStore.h"
#include "channels/M2UpdateFlags.h"

class RawJson;

namespace M2 {

class M2SubscriptionTracker;

enum CacheState : int32_t {
    // Nothing confirmed since the last reset, reconnect or clear.
    CACHE_RESET = 0,
    // The cache had data and subscriptions are outstanding.
    CACHE_PENDING = 1,
    // The cache may configure the device.
    CACHE_COMPLETE = 2,
};

// The instance id of the server's data store. A type of its own so that the
// two string arguments of getMarker cannot be swapped unnoticed.
struct InstanceId {
    explicit InstanceId(std::string id) : value(std::move(id)) {}
    std::string value;
};

// A high-availability pairing as the configuration rewriting sees it: the
// cache's pairing variables and the device's own peer id.
struct HaPairing {
    std::string primaryUid;
    std::string primaryPeerId;
    std::string secondaryPeerId;
    std::string ownPeerId;

    bool isSecondary() const { return !primaryUid.empty() && !primaryPeerId.empty(); }
    bool isPrimary() const { return !isSecondary() && !secondaryPeerId.empty(); }
    bool isKnown() const { return !primaryUid.empty() || !primaryPeerId.empty() || !secondaryPeerId.empty(); }
};

// The management client's replica of the server's configuration: classifies
// each pushed channel into update flags, stores it in the metadata store
// (file m2_cache of the configuration directory), and answers the daemon's
// questions about cached values. One read-write lock guards everything;
// lookups share it, changes take it alone, and no operation holding it calls
// another that takes it.
class M2Cache {
public:
    explicit M2Cache(M2SubscriptionTracker* tracker);
    M2Cache(const M2Cache&) = delete;
    M2Cache& operator=(const M2Cache&) = delete;
    virtual ~M2Cache();

    // Rebuilds the tables, empties the store, state CACHE_RESET.
    void reset();
    // Rebuilds the tables (the device uid or capabilities may have changed).
    void configure();
    // The saved copy of m2_cache; on success the cache is CACHE_COMPLETE with
    // managed, peer id and HA pairing from it. A missing or corrupt file
    // changes nothing.
    bool load();
    // The saved copy in place of a partly refreshed cache: CACHE_COMPLETE in
    // every case, even without a file.
    void restoreSaved();
    // Every channel stale, state CACHE_RESET.
    void invalidateAll();
    // No channels, no instance id, peer id "", unmanaged, CACHE_RESET.
    void clear();

    CacheState getState() const;
    void setState(CacheState state);
    bool isManaged() const;
    void setManaged(bool managed);
    std::string getLocalPeerId() const;
    void setLocalPeerId(const std::string& peerId);
    std::string getHaPrimaryUid() const;
    std::string getHaPrimaryPeerId() const;
    std::string getHaSecondaryPeerId() const;
    std::string getInstanceId() const;
    void setInstanceId(const std::string& id);
    bool isDirty() const;
    bool isStale(const std::string& channel) const;

    // Stores the data; false for an unstored channel or when nothing changed.
    bool update(const std::string& channel, const JsonHash& data, const std::string& marker);
    void clearChannel(const std::string& channel);
    // What must follow the update. May take "underlay_ip" out of a peer's
    // data when the server publishes underlay addresses itself.
    UpdateFlags classifyUpdate(const std::string& channel, JsonHash& data) const;
    // Logs the first missing item at WARNING when not.
    bool isComplete() const;

    std::unique_ptr<JsonNode> getNodeCopy(const std::string& channel, const std::string& key,
                                          const std::string& path = std::string()) const;
    std::unique_ptr<JsonHash> getChannelData(const std::string& channel) const;
    std::unique_ptr<JsonHash> getHashCopy(const std::string& channel, const std::string& key) const;
    std::unique_ptr<JsonArray> getArrayCopy(const std::string& channel, const std::string& key) const;
    std::string getString(const std::string& channel, const std::string& key) const;
    int32_t getInt(const std::string& channel, const std::string& key) const;
    bool getBool(const std::string& channel, const std::string& key) const;
    std::string getValueText(const std::string& channel, const std::string& key) const;
    // The channel's marker when the instance id is the cached one, else "".
    std::string getMarker(const InstanceId& instanceId, const std::string& channel) const;
    // The HA primary's peer id on the secondary, else the own one.
    std::string getEffectivePeerId() const;
    // The peer id the own attributes hold; "" when they hold none.
    std::string getOwnPeerId() const;
    // The pair's address ("ha/hit", "ha/lsi") when there is one, else the
    // peer's "hit" (AF_INET6) or "lsi".
    std::string getLocalOverlayAddress(int family) const;
    // The certificate named by the peer's "cert_digest"; "" when none.
    std::string getPeerCertificate(const std::string& peerId) const;
    std::unique_ptr<RawJson> getConfigJson(const std::vector<std::string>& exclusions) const;
    // Each matching channel's m2_cache line under its name.
    void collectChannels(const std::string& prefix, const std::string& suffix,
                         std::map<std::string, std::unique_ptr<JsonNode>>& out) const;
    void collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                       std::set<std::string>& out) const;

    // True for a channel nobody may want any more: another device's, one of
    // a dynamic kind, or (unmanaged) a fixed subscription. Takes no lock.
    static bool isDynamicChannel(const std::string& name, bool managed);

    // ---- Dynamic channels ----

    // Adds every channel the cached configuration asks for to `wanted`, and
    // updates the HA pairing on the way.
    void calculateDynamicChannels(std::set<std::string>& wanted);
    // Removes every dynamic channel that is not in `wanted` from the store.
    void purgeDynamicChannels(const std::set<std::string>& wanted);

    // ---- Configuration distribution ----

    // Performs the update at once when instant and the cache is complete
    // (an instant save needs no complete cache); otherwise adds the flags to
    // the pending update, which is performed delaySeconds after the last
    // scheduling.
    void scheduleConfigUpdate(UpdateFlags flags, bool instant);
    // The once-a-second pass: the pending update when due, and while the
    // cache is incomplete the resubscription of failed channels.
    void doDelayed();
    // The "initial" policy configuration to the plug-in; from the saved
    // m2_cache while the cache is incomplete.
    void initializePolicyConfig();
    // The "initial" overlay configuration and the Wi-Fi one to the dispatcher.
    void initializeOverlayConfig();
    // A new overlay configuration tree, rewritten for the HA role; null while
    // the cache is incomplete.
    std::unique_ptr<JsonHash> getOverlayConfig();

    // ---- High-availability rewriting ----

    // Whether a delta on the channel is to be sent, rewritten in place for
    // the role this device plays in its pair. Takes the lock shared, once per
    // pairing variable.
    bool transformHADeltaUpdate(JsonHash& delta, const std::string& channel) const;
    // The rewriting itself, over JSON only. Server data of the wrong kind
    // (members that are not objects, peer ids that are not 32-bit decimal
    // integers) is left as it is.
    static void transformHA(JsonHash& root, const HaPairing& pairing);
    static bool transformHADeltaUpdate(JsonHash& delta, const std::string& channel, const HaPairing& pairing);
    // Own keeps only the keys in `keep` (none without it) and takes every
    // other member from primary.
    static void mergePrimaryData(JsonHash& primary, JsonHash& own, const std::set<std::string>* keep);
    // Every "peer_id" number equal to primaryPeerId, at any depth.
    static void replaceGroupPeerId(JsonNode& value, int32_t primaryPeerId, int32_t ownPeerId);
    // Every number equal to primaryPeerId, at any depth.
    static void replaceRelayPeerId(JsonNode& value, int32_t primaryPeerId, int32_t ownPeerId);

private:
    void buildTables();
    // The HA pairing from the own "ha" channel; under the write lock.
    void setHAVars();
    // Performs an update; under the write lock.
    void do_update(UpdateFlags flags);
    // The configuration of the store less the exclusions: text straight from
    // the store, or with an HA pairing (or when asked) a tree rewritten for
    // the role. Under the write lock.
    std::unique_ptr<JsonNode> buildConfigObject(const M2MetadataStore& store,
                                                const std::vector<std::string>& exclusions, bool tree) const;
    // The "wifi" push when the own attributes name Wi-Fi configurations.
    void sendWifiConfig() const;
    // The steps of calculateDynamicChannels, under the write lock.
    void calculateMonitorChannels(std::set<std::string>& wanted) const;
    void calculateRelayChannels(std::set<std::string>& wanted) const;
    void calculateWifiChannels(std::set<std::string>& wanted) const;
    void calculatePeerPolicyChannels(std::set<std::string>& wanted) const;
    void calculateRelayPolicyChannels(std::set<std::string>& wanted) const;
    void calculateHAChannels(std::set<std::string>& wanted) const;
    // The pairing variables and the peer id of the own attributes in the
    // store (the cache's or a saved copy); under the lock.
    HaPairing haPairing(const M2MetadataStore& store) const;
    std::string effectivePeerId() const;
    // The peer id a device's attributes channel holds ("" for the own
    // device's); "" when it holds none by the rule of M2Utils::parsePeerId.
    std::string storedPeerId(const std::string& uid = std::string()) const;

    M2MetadataStore store_;
    std::vector<std::string> unstoredChannels_;
    CacheState state_ = CACHE_RESET;
    // Reached by the delayed update pass, which resends failed subscriptions.
    M2SubscriptionTracker* tracker_;
    mutable pthread_rwlock_t lock_;
    bool managed_ = false;
    std::string localPeerId_;
    std::string haPrimaryUid_;
    std::string haPrimaryPeerId_;
    std::string haSecondaryPeerId_;
    // The pending update: the flags of every delayed scheduling since the
    // last performed one, and the time (wall clock, seconds) of the last.
    UpdateFlags delayedFlags_ = 0;
    int64_t delayedSince_ = 0;
    int16_t delaySeconds_ = 2;
    int64_t lastResendTime_ = 0;
};

} // namespace M2
