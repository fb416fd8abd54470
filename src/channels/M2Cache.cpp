/*
 * Guards one persistent channel store with a pthread read-write lock: readers take it shared,
 * writers exclusive, and each getter returns a copy, so nothing points into the store after the
 * lock is released. Besides the store it keeps the cache state, the managed flag and the local and
 * HA peer ids. The private helpers storedPeerId and effectivePeerId take no lock, so only methods
 * already holding it call them. Update rules and channel kinds come from M2CacheTables, rebuilt by
 * reset and configure and read through current() without this lock.
 */
#include "channels/M2Cache.h"
#include "channels/M2Redaction.h"

#include <netinet/in.h>

#include <algorithm>

#include "chanmodel/M2Utils.h"
#include "channels/M2CacheTables.h"
#include "channels/M2ClientHooks.h"
#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("map2")

namespace M2 {

namespace {

// Arguments for RwLockGuard: false takes the lock for reading, true for writing.
constexpr bool kShared = false;
constexpr bool kExclusive = true;

} // namespace

M2Cache::M2Cache(M2SubscriptionTracker* tracker)
    : store_(DeviceUtils::getConfigPath("m2_cache")), unstoredChannels_ {M2Utils::deviceChannel("notify")},
      tracker_(tracker)
{
    pthread_rwlock_init(&lock_, nullptr);
}

M2Cache::~M2Cache()
{
    pthread_rwlock_destroy(&lock_);
}

void M2Cache::buildTables()
{
    // The built tables go to publish; classifyUpdate and isDynamicChannel read them back through
    // current().
    M2CacheTables::publish(M2CacheTables::build());
}

void M2Cache::reset()
{
    RwLockGuard guard(&lock_, kExclusive);
    buildTables();
    // reset also empties the store, while configure only rebuilds the tables.
    store_.clear();
    state_ = CACHE_RESET;
}

void M2Cache::configure()
{
    RwLockGuard guard(&lock_, kExclusive);
    buildTables();
}

bool M2Cache::load()
{
    RwLockGuard guard(&lock_, kExclusive);
    // A failed load returns false with the state, managed flag and local peer id unchanged.
    if (!store_.load())
        return false;
    setHAVars();
    const std::string ownAttributes = M2Utils::deviceChannel("attributes");
    // The managed flag and the local peer id are taken from the own attributes channel just
    // loaded.
    managed_ = store_.getBool(ownAttributes, "managed");
    localPeerId_ = storedPeerId();
    state_ = CACHE_COMPLETE;
    return true;
}

void M2Cache::restoreSaved()
{
    RwLockGuard guard(&lock_, kExclusive);
    store_.clear();
    // Unlike load, this leaves the managed flag and the local peer id as they were.
    store_.load();
    setHAVars();
    state_ = CACHE_COMPLETE;
}

void M2Cache::invalidateAll()
{
    RwLockGuard guard(&lock_, kExclusive);
    store_.markStale(std::string());
    state_ = CACHE_RESET;
}

void M2Cache::clear()
{
    RwLockGuard guard(&lock_, kExclusive);
    store_.clear();
    localPeerId_.clear();
    managed_ = false;
    state_ = CACHE_RESET;
}

CacheState M2Cache::getState() const
{
    RwLockGuard guard(&lock_, kShared);
    return state_;
}

void M2Cache::setState(CacheState state)
{
    RwLockGuard guard(&lock_, kExclusive);
    state_ = state;
}

bool M2Cache::isManaged() const
{
    RwLockGuard guard(&lock_, kShared);
    return managed_;
}

void M2Cache::setManaged(bool managed)
{
    RwLockGuard guard(&lock_, kExclusive);
    managed_ = managed;
}

std::string M2Cache::getLocalPeerId() const
{
    RwLockGuard guard(&lock_, kShared);
    return localPeerId_;
}

void M2Cache::setLocalPeerId(const std::string& peerId)
{
    RwLockGuard guard(&lock_, kExclusive);
    localPeerId_ = peerId;
}

std::string M2Cache::getHaPrimaryUid() const
{
    RwLockGuard guard(&lock_, kShared);
    return haPrimaryUid_;
}

std::string M2Cache::getHaPrimaryPeerId() const
{
    RwLockGuard guard(&lock_, kShared);
    return haPrimaryPeerId_;
}

std::string M2Cache::getHaSecondaryPeerId() const
{
    RwLockGuard guard(&lock_, kShared);
    return haSecondaryPeerId_;
}

std::string M2Cache::getInstanceId() const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.getInstanceId();
}

void M2Cache::setInstanceId(const std::string& id)
{
    RwLockGuard guard(&lock_, kExclusive);
    store_.setInstanceId(id);
}

bool M2Cache::isDirty() const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.isDirty();
}

bool M2Cache::isStale(const std::string& channel) const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.isStale(channel);
}

bool M2Cache::update(const std::string& channel, const JsonHash& data, const std::string& marker)
{
    // Checked before taking the lock and before logging; a listed channel is reported as not
    // stored, with false.
    if (std::find(unstoredChannels_.begin(), unstoredChannels_.end(), channel) != unstoredChannels_.end())
        return false;
    QVR_LOG_TRACE(logger(), "M2Cache::update")
        .addParam("channel", channel)
        .addParam("data", redactedJson(data, isWifiChannel(channel)));
    RwLockGuard guard(&lock_, kExclusive);
    return store_.update(channel, data, marker);
}

void M2Cache::clearChannel(const std::string& channel)
{
    RwLockGuard guard(&lock_, kExclusive);
    QVR_LOG_TRACE(logger(), "M2Cache::clearChannel").addParam("channel", channel);
    store_.remove(channel);
}

UpdateFlags M2Cache::classifyUpdate(const std::string& channel, JsonHash& data) const
{
    // isStale takes the shared lock itself, so classifyUpdate runs without holding it; the tables
    // come from M2CacheTables::current, not from under the lock.
    const bool stale = isStale(channel);
    const std::shared_ptr<const M2CacheTables> tables = M2CacheTables::current();
    UpdateFlags flags = 0;
    bool removal = false;
    auto applies = [&channel](const UpdateRule& rule) {
        return M2Utils::matchChannel(channel, rule.kind, "", rule.suffix);
    };
    if (stale) {
        // A channel from disk or invalidated: its first update refreshes
        // everything that may depend on it, whatever keys it carries.
        for (const UpdateRule& rule : tables->updateRules)
            if (applies(rule))
                flags |= rule.flags;
    } else {
        // For a fresh channel, each key takes the flags of the first rule that applies to the
        // channel and names that key or no key; the break stops later rules for the same key.
        for (const auto& [key, value] : data.entries()) {
            // A removal marker on any key adds UPDATE_UNSET below; a stale update never sets it.
            if (M2ChannelMetadata::isRemoval(*value))
                removal = true;
            for (const UpdateRule& rule : tables->updateRules) {
                if (applies(rule) && (rule.key.empty() || rule.key == key)) {
                    flags |= rule.flags;
                    break;
                }
            }
        }
    }
    // An update that no rule covers still counts as a delta, e.g. a fresh channel whose keys no
    // rule lists.
    if (flags == 0)
        flags = UPDATE_DELTA | UPDATE_DELTA_FEATURES;
    if (removal)
        flags |= UPDATE_UNSET;
    // A server that publishes underlay addresses itself owns them: the peer's
    // own report is neither stored nor forwarded.
    if ((flags & UPDATE_UNDERLAY) && M2Utils::matchChannel(channel, "peer", "", "attributes") &&
        m2ClientHasServerCapability("oru_publish/underlay_ips"))
        delete data.remove("underlay_ip");
    QVR_LOG_TRACE(logger(), "M2Cache::classifyUpdate").addLong("type", static_cast<int32_t>(flags));
    return flags;
}

bool M2Cache::isComplete() const
{
    RwLockGuard guard(&lock_, kShared);
    // An unmanaged cache counts as complete without any check.
    if (!managed_)
        return true;
    // Checks run in order: own peer id, the HA primary's nodrik attributes, the own peer channel,
    // then the HA primary's peer channel; the first missing one makes the cache incomplete.
    const std::string peerId = storedPeerId();
    if (peerId.empty()) {
        QVR_LOG_WARNING(logger(), "M2 cache incomplete (missing local peer_id)");
        return false;
    }
    if (!haPrimaryUid_.empty() &&
        storedPeerId(haPrimaryUid_).empty()) {
        QVR_LOG_WARNING(logger(), "M2 cache incomplete (missing HA-primary nodrik attributes)");
        return false;
    }
    if (store_.getString(M2Utils::peerChannel(peerId), "nodrik_uid").empty()) {
        QVR_LOG_WARNING(logger(), "M2 cache incomplete (missing local peer attributes channel data)");
        return false;
    }
    if (!haPrimaryPeerId_.empty() && store_.getString(M2Utils::peerChannel(haPrimaryPeerId_), "nodrik_uid").empty()) {
        QVR_LOG_WARNING(logger(), "M2 cache incomplete (missing HA-primary peer attributes channel data)");
        return false;
    }
    // This loop only logs; missing fields in other peers' channels do not make the cache
    // incomplete.
    for (const auto& [name, channel] : store_.channels()) {
        if (!M2Utils::matchChannel(name, "peer:", "", ":attributes"))
            continue;
        if (channel->getString("nodrik_uid").empty())
            QVR_LOG_WARNING(logger(), "No nodrik_uid found in cache").addParam("key", name);
        // The plug-in takes a missing LSI from the HIT: only a peer without
        // either is worth a warning.
        if (channel->getString("lsi").empty()) {
            const bool derived = !DeviceUtils::lsiOfHit(channel->getString("hit")).empty();
            QVR_LOG(logger(), derived ? BasicLog::DEBUG : BasicLog::WARNING, "No LSI found in cache")
                .addParam("key", name);
        }
        if (channel->getString("hit").empty())
            QVR_LOG_WARNING(logger(), "No HIT found in cache").addParam("key", name);
    }
    QVR_LOG_TRACE(logger(), "M2 cache is complete");
    return true;
}

std::unique_ptr<JsonNode> M2Cache::getNodeCopy(const std::string& channel, const std::string& key,
                                               const std::string& path) const
{
    RwLockGuard guard(&lock_, kShared);
    const JsonNode* node = store_.getNode(channel, key, path);
    // The node is cloned under the lock so the caller's copy outlives it; the result is null when
    // the node is absent.
    return std::unique_ptr<JsonNode>(node ? node->clone() : nullptr);
}

std::unique_ptr<JsonHash> M2Cache::getChannelData(const std::string& channel) const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.getChannelData(channel);
}

std::unique_ptr<JsonHash> M2Cache::getHashCopy(const std::string& channel, const std::string& key) const
{
    RwLockGuard guard(&lock_, kShared);
    const JsonNode* node = store_.getNode(channel, key);
    const JsonHash* object = node ? node->asHash() : nullptr;
    // A node that is no object gives null, just as a missing one does.
    return std::unique_ptr<JsonHash>(object ? new JsonHash(*object) : nullptr);
}

std::unique_ptr<JsonArray> M2Cache::getArrayCopy(const std::string& channel, const std::string& key) const
{
    RwLockGuard guard(&lock_, kShared);
    const JsonNode* node = store_.getNode(channel, key);
    const JsonArray* array = node ? node->asArray() : nullptr;
    return std::unique_ptr<JsonArray>(array ? new JsonArray(*array) : nullptr);
}

std::string M2Cache::getString(const std::string& channel, const std::string& key) const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.getString(channel, key);
}

int32_t M2Cache::getInt(const std::string& channel, const std::string& key) const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.getInt(channel, key);
}

bool M2Cache::getBool(const std::string& channel, const std::string& key) const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.getBool(channel, key);
}

std::string M2Cache::getValueText(const std::string& channel, const std::string& key) const
{
    RwLockGuard guard(&lock_, kShared);
    return store_.getValueText(channel, key);
}

std::string M2Cache::getMarker(const InstanceId& instanceId, const std::string& channel) const
{
    RwLockGuard guard(&lock_, kShared);
    // A marker is only given for the instance id the store holds; for any other instance it is
    // empty.
    return instanceId.value == store_.getInstanceId() ? store_.getMarker(channel) : std::string();
}

std::string M2Cache::effectivePeerId() const
{
    // When an HA primary peer id is set, it takes the place of the own stored peer id.
    if (!haPrimaryPeerId_.empty())
        return haPrimaryPeerId_;
    return storedPeerId();
}

std::string M2Cache::storedPeerId(const std::string& uid) const
{
    // An empty uid reads the own device channel; a peer_id that fails parsePeerId gives "".
    return M2Utils::peerIdText(store_.getNode(M2Utils::deviceChannel("attributes", uid), "peer_id"));
}

std::string M2Cache::getOwnPeerId() const
{
    RwLockGuard guard(&lock_, kShared);
    return storedPeerId();
}

std::string M2Cache::getEffectivePeerId() const
{
    RwLockGuard guard(&lock_, kShared);
    return effectivePeerId();
}

std::string M2Cache::getLocalOverlayAddress(int family) const
{
    RwLockGuard guard(&lock_, kShared);
    // effectivePeerId picks the HA primary's peer channel when one is set; with no peer id the
    // address is empty.
    const std::string peerId = effectivePeerId();
    if (peerId.empty())
        return std::string();
    const std::unique_ptr<JsonHash> data = store_.getChannelData(M2Utils::peerChannel(peerId));
    // AF_INET6 selects the HIT, and any other family the LSI.
    const bool v6 = family == AF_INET6;
    // An HA pair answers on the pair's address, not on either device's own.
    if (const JsonNode* pair = data->getPath(v6 ? "ha/hit" : "ha/lsi"))
        return pair->stringValue();
    return data->getString(v6 ? "hit" : "lsi");
}

std::string M2Cache::getPeerCertificate(const std::string& peerId) const
{
    // getString takes the lock itself; the certificate file is read after the lock is released.
    const std::string digest = getString(M2Utils::peerChannel(peerId), "cert_digest");
    if (digest.empty())
        return std::string();
    // Empty for a digest that could lead out of the certificate store.
    const std::string path = M2Utils::peerCertPath(digest);
    std::string text;
    if (path.empty() || !DeviceUtils::readFile(path, text))
        return std::string();
    return text;
}

std::unique_ptr<RawJson> M2Cache::getConfigJson(const std::vector<std::string>& exclusions) const
{
    RwLockGuard guard(&lock_, kShared);
    return std::make_unique<RawJson>(store_.writeConfig(exclusions));
}

void M2Cache::collectChannels(const std::string& prefix, const std::string& suffix,
                              std::map<std::string, std::unique_ptr<JsonNode>>& out) const
{
    RwLockGuard guard(&lock_, kShared);
    for (const auto& [name, channel] : store_.channels())
        if (M2Utils::matchChannel(name, prefix, "", suffix))
            out[name] = std::make_unique<RawJson>(channel->toString());
}

void M2Cache::collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                            std::set<std::string>& out) const
{
    RwLockGuard guard(&lock_, kShared);
    store_.collectValues(prefix, suffix, key, out);
}

// Static and reading no cache field, so it takes no lock.
bool M2Cache::isDynamicChannel(const std::string& name, bool managed)
{
    std::string kind, id, suffix;
    M2Utils::parseChannel(name, kind, id, suffix);
    // Any nodrik channel of another device is dynamic, e.g. "nodrik:<other uid>:attributes"; the
    // own device's channels fall through to the tables.
    if (kind == "nodrik" && id != DeviceUtils::getBHI_UID())
        return true;
    const std::shared_ptr<const M2CacheTables> tables = M2CacheTables::current();
    if (tables->dynamicKinds.count(kind) != 0)
        return true;
    // Channels listed as static count as dynamic only while the device is unmanaged.
    return !managed && tables->staticChannels.count(name) != 0;
}

} // namespace M2
