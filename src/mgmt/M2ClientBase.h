#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "channels/M2Cache.h"
#include "channels/M2SubscriptionTracker.h"
#include "channels/M2UpdateFlags.h"
#include "mgmt/M2Connection.h"

class UnderlayIPs;

// The session's application layer: turns the channel documents the server
// pushes, or answers to subscriptions, into the channel cache's contents,
// deltas for the plug-in and the features, and subscriptions of the
// channels the documents name; fetches the peer certificates they name; and
// publishes the device's reports on its own channels.
class M2ClientBase : public M2Connection {
public:
    using CertificateDone = std::function<void(const std::string& path)>;

    M2ClientBase();
    ~M2ClientBase() override;

    void configure(const Config& config) override;
    void handlePollResponse(std::unique_ptr<M2Message> message) override;
    void handleSubscriptionStatus(const M2Message* reply, const M2Message* request) override;
    // True: connect at once; false: the first connection waits a random time.
    bool skipConnectDelay() override;
    void reconfigure(const Config& config) override;
    // "enable_m2_https_proxy" of the cached "system::attributes".
    bool httpsProxyEnabled() override;
    virtual void reservedHook() = 0;
    virtual void resetHipConfig() = 0;
    virtual std::string getBHI_UID() = 0;
    virtual void subscribeAll() = 0;
    virtual void publishNodrikInfo() = 0;

    // ---- Channel documents ----

    // The body of one "update" message.
    void handleUpdate(JsonHash& body);
    // Deltas and the scheduling of configuration updates for one document.
    void processChanges(const std::string& channel, const JsonHash& data, M2::UpdateFlags flags, bool changed);
    // The cache's state machine; the full update to schedule, 0 for none.
    M2::UpdateFlags manageCacheState(M2::UpdateFlags flags, bool changed);
    void updateDynamicSubscriptions();
    void subscribeChannels(const std::set<std::string>& channels);
    // The once-a-second pass of the client thread.
    void doDelayed();
    M2::M2Cache& getCache() { return cache; }
    bool isManaged() const { return cache.isManaged(); }
    void setManaged(bool managed) { cache.setManaged(managed); }

    // ---- Certificates by digest ----

    // True when the file at path holds the certificate with that SHA-1.
    bool certificateMatches(const std::string& digest, const std::string& path, bool useLoadedSet);
    void getPeerCertificates(const std::set<std::string>& channels);
    bool loadCertificate(const std::string& digest, const std::string& path, CertificateDone done = nullptr);
    void handleGetCertificate(const M2Message* reply, const M2Message* request, const std::string& path,
                              const CertificateDone& done);
    void onPeerCertificateLoaded();
    void purgePeerCertificates();
    void forgetLoadedCertificate(const std::string& digest);
    bool publishCsr(const std::string& csr);

    // ---- Publications on the device's own channels ----

    bool publishFactoryReset(bool blocking);
    bool publishUnderlayAddresses(const UnderlayIPs& addresses);
    void publishBHIAddress(const std::string& ip);
    void publishDeviceEvent(const std::string& ip, const std::string& mac);
    void publishMacChanged(const std::string& ip, const std::string& mac);
    void publishDeviceEventObject(const JsonHash& event);
    bool publishRequest(const std::string& json, const std::string& type, bool resend, bool wantStatus);
    bool publishStatusRequest(const std::string& type, const std::string& key, const JsonNode& options);
    bool publishSupportStatus(const std::string& key, const JsonNode& options);
    void publishPeerNotify(const JsonHash& value, const std::string& key);

    // The tracker's name for an outstanding fetch of one key of a channel.
    static std::string fetchMarker(const std::string& channel, const std::string& key);

protected:
    // The channel, marker and data of an update or a subscription answer;
    // false (with the ERROR record `what`) when one is missing.
    static bool readDocument(JsonHash& body, const char* what, std::string& channel, std::string& marker,
                             JsonHash*& data);
    // Stores a document and sends what it asks for, as an update and a
    // subscription answer both do.
    void storeDocument(const std::string& channel, const std::string& marker, JsonHash& data, bool subscribed);
    void sendClearMarker(const std::string& channel, const std::string& marker);
    bool publishOn(const std::string& suffix, JsonNode* data, bool resend, bool wantStatus);
    // The publish message for the device's channel, with the current session.
    M2Message* devicePublish(const std::string& suffix, JsonNode* data);

    // Makes each change that spans the cache and the tracker whole: a
    // document taken in with the cache's state machine (connection thread)
    // against a session start or a resubscription (also the dispatcher's
    // thread), so that neither sees the other half done. Taken before the
    // cache's lock and never held while waiting for another thread.
    std::mutex channelStateMutex;
    M2::M2SubscriptionTracker tracker;
    M2::M2Cache cache;
    std::set<std::string> loadedCertificates;
    // The own peer id as the own attributes last stored it. A new id from
    // the server clears the cache (on the dispatcher's thread) while the
    // answers for that id come in here. Connection thread only.
    std::string storedOwnPeerId;
};
