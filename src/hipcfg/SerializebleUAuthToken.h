#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class JsonNode;
class NodrikConfig;
class OverlayNetwork;

// A user-auth token: the management server's signed statement that a user is
// logged in on a device (the "hit" it names) from "ts" for "timeout" seconds.
// The own device's token goes to the peers in its serialized form; a peer's
// token decides whether that peer's user may use a shared overlay.
//
// The static members keep the process-wide state (the own token, the peers'
// tokens and decisions, the tunnel changes the engine has still to take);
// they are guarded by hipCfgLock, as each one notes.
class SerializebleUAuthToken {
public:
    using Ptr = std::shared_ptr<SerializebleUAuthToken>;

    // The engine's buffer for a token payload.
    static constexpr size_t kMaxPayload = 1024;

    // From the "data" of a "user_auth_token" message: success, username,
    // and with success the token text and its signature.
    void updateFromJson(const JsonNode& data);
    // The token text's "ts", "timeout", "user" and "hit", in that order,
    // stopping at the first that fails; false then.
    bool parseToken();
    void updateBuffer();
    // Copies the serialized form; its length, or 0 (and an error) when it
    // does not fit into size bytes.
    int getBuffer(char* out, size_t size) const;
    const std::string& getSerialized() const { return buffer; }

    bool isSuccess() const { return success; }
    const std::string& getUsername() const { return username; }
    const std::string& getToken() const { return token; }
    const std::string& getSignature() const { return signature; }
    const std::string& getUser() const { return user; }
    const std::string& getHit() const { return hit; }
    int64_t getTs() const { return ts; }
    int64_t getTimeout() const { return timeout; }
    // From now >= ts + timeout.
    bool isExpiredAt(int64_t now) const { return now >= ts + timeout; }

    // ---- The own token (each takes or expects hipCfgLock as noted)

    // Replaces the own token from management data; an empty object drops it.
    static void updateCurrentUAuthToken(const JsonNode& data, bool takeLock);
    // Once per change of the own token: its serialized form (caller holds
    // the lock exclusively).
    static int getUpdatedUauthToken(char* out, int size);
    // The own token's serialized form; 0 without one or when it does not fit.
    static int getCurrentUauthToken(char* out, int size);

    // ---- Peer tokens

    // Parses, checks the age and the signature of a received payload.
    static bool verifyPeerUAuthToken(SerializebleUAuthToken& token, const char* payload, int length);
    // The signature (Base64) of the token text by the management server's
    // certificate "vorn.pem".
    static bool validateOstrelSignature(const char* tokenText, size_t tokenLength, const char* signatureText,
                                        size_t signatureLength);
    // The caller holds hipCfgLock exclusively for these two.
    static void setPeerToken(const std::string& uid, const Ptr& entry);
    static void setPeerTokenState(const std::string& uid, bool allowed);
    // Under the caller's lock.
    static bool hasValidPeerToken(const std::string& uid);
    static std::string getPeerUAuthInfo(const std::string& uid);
    static bool isAllowedOnCommonOverlay(const SerializebleUAuthToken& token, const NodrikConfig& own,
                                         const NodrikConfig& peer);
    // The own uid asks the own token (usable only while successful and not
    // expired); any other uid its peer token.
    static bool isUserAuthorizedOnOverlay(const std::string& uid, const OverlayNetwork& overlay);

    // Writes "uauth_peer_tokens" and re-decides the peers; the caller holds
    // hipCfgLock exclusively.
    static void houseKeeping(const NodrikConfig& own, const std::map<std::string, NodrikConfig>& devices);
    // The decisions the engine has not taken yet (HIT text -> open), emptied.
    static std::map<std::string, bool> takeTunnelChanges();
    static void policiesChanged();
    static void notifyStatusChanges();

    // Status texts (SerializebleUAuthTokenStatus.cpp); each takes the shared
    // lock itself.
    static std::string getOwnUAuthStatusJson();
    // A JSON array of strings, one object text per peer.
    static std::string getPeersAuthStatusListJson();
    static const Ptr& ownToken();

private:
    static int currentToken(char* out, int size);

    std::string buffer;
    std::string username;
    bool success = false;
    std::string signature;
    std::string token;
    std::string user;
    int64_t timeout = 0;
    int64_t ts = 0;
    std::string hit;
    bool staged = false;
};
