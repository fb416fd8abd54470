#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "mgmt/M2ClientBase.h"

class HAConfig;

// The process-wide management client: the device's own channels, what
// happens when a session starts or is lost, and the managed state with the
// factory-reset marker and the pinned server identity.
class M2Client : public M2ClientBase {
public:
    static M2Client& getInstance();

    // Reads "nodrik.conf" and loads the saved cache. Tests make their own.
    M2Client();
    void configure(const Config& config) override;
    void connected(const M2Message& reply, const bool* managed) override;
    void disconnected() override;
    ~M2Client() override;
    void reconfigure(const Config& config) override;
    void reservedHook() override {}
    void resetHipConfig() override;
    std::string getBHI_UID() override;
    void subscribeAll() override;
    // The device description "nodrik_info", trimmed to what the connected
    // server understands.
    void publishNodrikInfo() override;

    void setOwnChannels();
    std::vector<std::string> getOwnChannels();
    // Applies a managed value from the server; the value applied.
    bool handleManaged(bool managed, bool allowResubscribe, bool blockingPublish);
    // Tells the server of the reset and records it in "factory_reset".
    bool markFactoryReset(bool blocking);
    void handleFactoryReset();
    void resubscribe(const std::string& instance);
    // The certificate request of an unmanaged device.
    void publishNodrikCertRequest();
    // Takes the alert; true when queued.
    bool publishAlert(JsonHash* alert);
    // "message" is left out when empty.
    void publishPcapStatus(const std::string& key, const std::string& status, const std::string& message);
    // Waits for the server's answer (30 s); true on success.
    bool publishHaConfig(const HAConfig& config, const std::string& sha1, const std::string& sha512);
    // Held for the next session when there is none; level "" reads "info".
    void publishHealthEvent(const std::string& value, const std::string& key, const std::string& level);
    // The options of a Curler request to `path` on the connected server with
    // the device's TLS identity: the server's certificate and name are
    // verified, the name pinned to the address the session reached. None
    // without a session. The options hold the key's pass phrase: never log
    // them.
    std::unique_ptr<JsonHash> makeAuthenticatedCurlConfig(const std::string& path);
    void forwardHipdRequest(const std::string& request, const std::string& key, const JsonNode* options);
    void setRenewInterval(int seconds) { renewInterval = seconds; }
    int getRenewInterval() const { return renewInterval; }

private:
    void reconfigureClient(const Config& config);
    // subscribeAll with channelStateMutex held.
    void subscribeOwnChannels();

    // Guarded by channelStateMutex.
    std::vector<std::string> ownChannels;
    int renewInterval = 120;
};

// gmtime_r, or none when either pointer is missing.
struct tm* gmtimeSafe(const time_t* time, struct tm* result);
