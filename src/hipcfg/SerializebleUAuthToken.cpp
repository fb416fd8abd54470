/*
 * Keeps the process-wide user-auth state in one function-local instance: the own token, the peers'
 * tokens, the per-peer allow decisions and the pending tunnel changes. Management data enters
 * through updateCurrentUAuthToken, which builds a new token with updateFromJson, parses its JSON
 * text and stages its serialized form. getUpdatedUauthToken hands that form out once per change;
 * getCurrentUauthToken hands it out at any time. Received payloads pass verifyPeerUAuthToken
 * (parse, age, signature), and setPeerToken stores tokens per peer uid. houseKeeping then walks
 * the stored peer tokens against the device configurations, writes them to a state file, drops
 * empty or expired ones and queues open/close decisions, which takeTunnelChanges hands over and
 * empties.
 */
#include "hipcfg/SerializebleUAuthToken.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "common/RwLockGuard.h"
#include "device/CryptoUtils.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/NodrikConfig.h"

QVR_FILE_LOGGER("plugin")

namespace {

// The process-wide user-auth state; everything but the policies mark is
// guarded by hipCfgLock.
struct UAuthState {
    // Null while no own token is in use; updateCurrentUAuthToken replaces the whole object, so a
    // shared_ptr copy taken earlier keeps the previous token.
    SerializebleUAuthToken::Ptr own;
    // A null entry stays for a peer that had a token and lost it; houseKeeping erases it and
    // schedules that peer's tunnel.
    std::map<std::string, SerializebleUAuthToken::Ptr> peerTokens;
    // The last allow decision per peer uid; setPeerTokenState clears the policy cache only when a
    // stored decision flips.
    std::map<std::string, bool> peerStates;
    // HIT text to open (true) or close (false); a later decision for the same HIT overwrites an
    // earlier one until takeTunnelChanges empties the map.
    std::map<std::string, bool> pendingTunnelChanges;
    // Both marks are set on changes and cleared only by notifyStatusChanges.
    bool peerTokensChanged = false;
    bool ownTokenChanged = false;
    // Set by the policy cache clearing, which holds no plug-in lock.
    std::atomic<bool> policiesChanged {false};
};

// Constructed on first call, which removes any dependence on the order of static initialization
// across files; C++11 makes that construction thread-safe.
UAuthState& state()
{
    static UAuthState instance;
    return instance;
}

// Wall-clock seconds, the unit that is compared with a token's ts + timeout; the division
// truncates, so 5'999'999 µs gives 5.
int64_t nowSeconds()
{
    return Clock::wallMicros() / 1'000'000;
}

// The integer member; -1 when absent, so that only a given 0 fails.
int64_t memberOrMinusOne(const JsonNode& object, const char* name)
{
    const JsonNode* member = object.get(name);
    return member ? member->longValue() : -1;
}

// Drops the plug-in's cached policy results.
void clearPolicyCache()
{
    HipConfigPlugin::getInstance().clearPolicyCache();
}

} // namespace

// The result of parseToken is not checked, so a token text without the needed fields still becomes
// the token and is still serialized and staged. Without success the credentials are emptied, and
// the buffer holds just "0\n".
void SerializebleUAuthToken::updateFromJson(const JsonNode& data)
{
    success = data.getBool("success");
    username = data.getString("username");
    // Token and signature are credentials: only what identifies the data.
    QVR_LOG_TRACE(logger(), "Preparing uauth data").addBool("success", success).addParam("username", username);
    signature = success ? data.getString("signature") : std::string();
    token = success ? data.getString("token") : std::string();
    parseToken();
    updateBuffer();
    state().ownTokenChanged = true;
}

bool SerializebleUAuthToken::parseToken()
{
    // A text that is not a JSON object returns before any field is assigned; the fields keep their
    // previous values (0 on a fresh object).
    std::unique_ptr<JsonNode> json(JsonUtil::parse(token));
    if (!json || !json->asHash())
        return false;
    // A missing ts stores -1 and passes; only an explicit 0 fails, and ts is already 0 when it
    // does.
    if ((ts = memberOrMinusOne(*json, "ts")) == 0)
        return false;
    if ((timeout = memberOrMinusOne(*json, "timeout")) == 0)
        return false;
    if ((user = json->getAsString("user")).empty())
        return false;
    // hit is assigned before the check, so a failing token carries the empty hit.
    hit = json->getAsString("hit");
    return !hit.empty();
}

void SerializebleUAuthToken::updateBuffer()
{
    // Wire form: "0\n" on failure; otherwise "1\n<token>\n<signature>\n" plus a NUL byte that
    // counts in buffer.size(). A 40-byte token and an 88-byte signature give 2 + 41 + 89 + 1 = 133
    // bytes.
    std::string serialized = success ? "1\n" : "0\n";
    if (success) {
        serialized += token + "\n" + signature + "\n";
        serialized.push_back('\0');
    }
    buffer = serialized;
    QVR_LOG_TRACE(logger(), "Serialized uauth data").addLong("bytes", long(buffer.size()));
    // The staged mark lets getUpdatedUauthToken hand out each new form only once.
    staged = true;
}

int SerializebleUAuthToken::getBuffer(char* out, size_t size) const
{
    // Equal sizes fit, because the NUL is already part of buffer. On overflow nothing is copied,
    // and 0 tells the caller that no token was written.
    if (size < buffer.size()) {
        QVR_LOG_ERROR(logger(), "UAuth buffer is larger than protocol maximum")
            .addLong("size", long(buffer.size()))
            .addLong("limit", long(size));
        return 0;
    }
    memcpy(out, buffer.data(), buffer.size());
    return int(buffer.size());
}

void SerializebleUAuthToken::updateCurrentUAuthToken(const JsonNode& data, bool takeLock)
{
    {
        // With takeLock false the caller must already hold hipCfgLock exclusively, because a
        // pthread rwlock cannot be taken for writing again by its holder.
        std::unique_ptr<RwLockGuard> hold(takeLock ? new RwLockGuard(&hipCfgLock, true) : nullptr);
        const JsonHash* object = data.asHash();
        // Data that is empty or not an object drops the own token instead of keeping the previous
        // one.
        if (object && object->size() > 0) {
            QVR_LOG_TRACE(logger(), "New uauth token is ready to be sent to peers");
            auto next = std::make_shared<SerializebleUAuthToken>();
            next->updateFromJson(data);
            state().own = next;
        } else {
            QVR_LOG_TRACE(logger(), "Own uauth token is not used");
            state().own.reset();
        }
    }
    // This runs after the guarded block has closed, so the lock taken here is already released.
    clearPolicyCache();
}

int SerializebleUAuthToken::getUpdatedUauthToken(char* out, int size)
{
    // No lock is taken here; the caller holds hipCfgLock exclusively because staged is written.
    // The mark clears before the copy, so a form too large for size is consumed anyway and not
    // offered again.
    const Ptr& own = state().own;
    if (!own || !own->staged)
        return 0;
    QVR_LOG_TRACE(logger(), "Uauth token has been staged for sending to connected peers");
    own->staged = false;
    return currentToken(out, size);
}

int SerializebleUAuthToken::getCurrentUauthToken(char* out, int size)
{
    RwLockGuard hold(&hipCfgLock, false);
    return currentToken(out, size);
}

int SerializebleUAuthToken::currentToken(char* out, int size)
{
    const Ptr& own = state().own;
    // A negative size would turn into a huge size_t below, so it is refused here.
    if (!own || out == nullptr || size < 0)
        return 0;
    QVR_LOG_TRACE(logger(), "Uauth token has been staged for sending to peers");
    return own->getBuffer(out, size_t(size));
}

bool SerializebleUAuthToken::verifyPeerUAuthToken(SerializebleUAuthToken& token, const char* payload, int length)
{
    if (payload == nullptr || length <= 0) {
        QVR_LOG_ERROR(logger(), "Couldn't parse UAuth HIP_UPDATE");
        return false;
    }
    // The payload ends at its terminator; the words are separated by blanks.
    std::istringstream words(std::string(payload, strnlen(payload, size_t(length))));
    std::string successWord;
    words >> successWord;
    // "0" or any other first word is rejected without an error log.
    if (successWord != "1")
        return false;
    words >> token.token >> token.signature;
    if (token.signature.empty()) {
        QVR_LOG_ERROR(logger(), "No signature in UAuth HIP_UPDATE");
        return false;
    }
    if (token.token.empty()) {
        QVR_LOG_ERROR(logger(), "No token in UAuth HIP_UPDATE");
        return false;
    }
    // success is set before parsing, so any token for which this returns true is a successful one.
    token.success = true;
    if (!token.parseToken())
        return false;
    // Equality passes here while isExpiredAt counts it as expired: with ts 100 and timeout 50, now
    // 150 passes here, yet isExpiredAt(150) is true. A token with neither member gets -1 + -1 = -2
    // and is rejected.
    if (token.ts + token.timeout < nowSeconds()) {
        QVR_LOG_ERROR(logger(), "Expired token").addParam("token", token.token);
        return false;
    }
    if (validateOstrelSignature(token.token.data(), token.token.size(), token.signature.data(), token.signature.size()))
        return true;
    QVR_LOG_ERROR(logger(), "Signature validation failed")
        .addParam("token", token.token)
        .addParam("signature", token.signature);
    return false;
}

bool SerializebleUAuthToken::validateOstrelSignature(const char* tokenText, size_t tokenLength,
                                                     const char* signatureText, size_t signatureLength)
{
    // The certificate comes from the device configuration directory; the lambda logs each reason
    // that qvr_verifySignature reports.
    std::string certificate = DeviceUtils::getConfigPath("vorn.pem");
    return qvr_verifySignature(certificate.c_str(), reinterpret_cast<const unsigned char*>(tokenText), tokenLength,
                               signatureText, signatureLength, [](const std::string& reason) {
                                   QVR_LOG_ERROR(logger(), "validateSignature").addParam("err", reason);
                               });
}

void SerializebleUAuthToken::setPeerToken(const std::string& uid, const Ptr& entry)
{
    QVR_LOG_TRACE(logger(), "Associating uauth token with peer")
        .addParam("token", entry ? entry->user : std::string("[empty]"))
        .addParam("peer", uid);
    UAuthState& s = state();
    // A null for a uid with no entry is skipped, so peers never seen with a token get no entry. A
    // null for a known uid is stored and left for houseKeeping.
    if (!entry && s.peerTokens.find(uid) == s.peerTokens.end())
        return;
    s.peerTokens[uid] = entry;
    s.peerTokensChanged = true;
}

void SerializebleUAuthToken::setPeerTokenState(const std::string& uid, bool allowed)
{
    // A first decision for a uid is only recorded. With stored false and then true, the value is
    // updated and the cache is cleared; a second true changes nothing.
    auto [it, added] = state().peerStates.try_emplace(uid, allowed);
    if (added || it->second == allowed)
        return;
    it->second = allowed;
    clearPolicyCache();
}

bool SerializebleUAuthToken::hasValidPeerToken(const std::string& uid)
{
    auto entry = state().peerTokens.find(uid);
    // Expiry is not checked here; a null entry counts as no token.
    return entry != state().peerTokens.end() && entry->second != nullptr;
}

std::string SerializebleUAuthToken::getPeerUAuthInfo(const std::string& uid)
{
    auto entry = state().peerTokens.find(uid);
    if (entry == state().peerTokens.end() || !entry->second)
        return "{}";
    // "{}" is an empty JSON object text; a present token text is returned raw.
    return entry->second->token;
}

bool SerializebleUAuthToken::isAllowedOnCommonOverlay(const SerializebleUAuthToken& token, const NodrikConfig& own,
                                                      const NodrikConfig& peer)
{
    // The own overlay ids are collected first. The result is true on the first overlay listed by
    // both devices where the token's user is a member.
    std::set<std::string> ownOverlays;
    for (const OverlayPolicyItem& item : own.getOverlayPoliciesConst())
        ownOverlays.insert(item.getOvlId());
    const HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    for (const OverlayPolicyItem& item : peer.getOverlayPoliciesConst()) {
        if (ownOverlays.count(item.getOvlId()) != 0 && plugin.isOverlayMember(token.user, item.getOvlId()))
            return true;
    }
    return false;
}

bool SerializebleUAuthToken::isUserAuthorizedOnOverlay(const std::string& uid, const OverlayNetwork& overlay)
{
    if (uid == DeviceUtils::getBHI_UID()) {
        // An own token that failed or ran out authorizes nothing.
        const Ptr& own = state().own;
        return own && own->success && !own->isExpiredAt(nowSeconds()) && overlay.isMember(own->user);
    }
    auto entry = state().peerTokens.find(uid);
    // Success and expiry of peer tokens are not checked here; houseKeeping removes expired ones.
    return entry != state().peerTokens.end() && entry->second && overlay.isMember(entry->second->user);
}

void SerializebleUAuthToken::houseKeeping(const NodrikConfig& own, const std::map<std::string, NodrikConfig>& devices)
{
    std::ostringstream saved;
    int64_t now = nowSeconds();
    UAuthState& s = state();
    for (auto it = s.peerTokens.begin(); it != s.peerTokens.end();) {
        auto device = devices.find(it->first);
        // Tokens of uids with no device configuration stay but are neither written nor re-decided.
        if (device == devices.end()) {
            ++it;
            continue;
        }
        const std::string& uid = it->first;
        const Ptr& entry = it->second;
        const std::string& hit = device->second.getHit();
        // Each entry is written before the checks below, so tokens erased in this run still appear
        // in this run's file.
        saved << "{\n" << uid << "\n";
        if (!entry) {
            saved << "empty\n";
        } else {
            saved << "  uath_allowed: " << (entry->success ? 1 : 0) << "\n";
            if (entry->success)
                saved << "  token: " << entry->token << "\n  signature: " << entry->signature << "\n";
        }
        saved << "}\n";
        bool enabled = device->second.isUAuthEnabled();
        // With user authentication disabled, even a valid token is erased, and a new one must
        // arrive through setPeerToken once it is enabled again.
        if (!entry || !enabled || entry->isExpiredAt(now)) {
            // Without user authentication the tunnel opens; an empty or
            // expired token closes it.
            bool open = !enabled;
            s.pendingTunnelChanges[hit] = open;
            setPeerTokenState(uid, open);
            QVR_LOG_TRACE(logger(), open ? "Uauth schedule opening tunnel" : "Uauth schedule closing tunnel")
                .addParam(entry ? "hit" : "bhi", entry ? hit : uid);
            // erase returns the next iterator; the uid and entry references refer to the erased
            // node, so nothing may use them after this line.
            it = s.peerTokens.erase(it);
            continue;
        }
        // A peer without a stored decision counts as previously false, so a first true is queued
        // and a first false is not.
        if (s.policiesChanged) {
            bool allowed = isAllowedOnCommonOverlay(*entry, own, device->second);
            auto stored = s.peerStates.find(uid);
            bool previous = stored != s.peerStates.end() && stored->second;
            if (allowed != previous) {
                s.pendingTunnelChanges[hit] = allowed;
                setPeerTokenState(uid, allowed);
            }
        }
        ++it;
    }
    // Tokens and signatures are credentials: only this user may read them,
    // and a link planted in the file's place is not followed.
    if (!FileUtils::writeFileAtomic(DeviceUtils::getStatePath("uauth_peer_tokens"), saved.str(), 0600, false,
                                    FileUtils::AtomicRefuseLink | FileUtils::AtomicExactMode)
             .isOk())
        QVR_LOG_INFO(logger(), "Can not save uauth peer tokens");
    // Cleared only after the whole walk, so each remaining peer was re-decided once against the
    // changed policies.
    s.policiesChanged = false;
}

std::map<std::string, bool> SerializebleUAuthToken::takeTunnelChanges()
{
    std::map<std::string, bool> changes;
    // The swap hands the map out and leaves the stored one empty in one step, without a copy.
    changes.swap(state().pendingTunnelChanges);
    return changes;
}

void SerializebleUAuthToken::policiesChanged()
{
    // An atomic store, so no lock is needed here.
    state().policiesChanged = true;
}

const SerializebleUAuthToken::Ptr& SerializebleUAuthToken::ownToken()
{
    return state().own;
}

void SerializebleUAuthToken::notifyStatusChanges()
{
    // No observer takes the statuses in this system: the marks only clear.
    state().peerTokensChanged = false;
    state().ownTokenChanged = false;
}
