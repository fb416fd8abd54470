#pragma once

// The daemon's bus for local commands, on the worker "m2mh": the plug-in, the
// channel cache, the management client and the features post one-line JSON
// messages here, and the worker hands each to the client or to a feature by
// its "msg" member. The same worker runs the features' periodic tick and
// hands the server's configuration to the features, channel by channel.

#include <cstdint>
#include <string>

#include "common/JsonMessage.h"
#include "common/KeyValueFile.h"
#include "hipcfg/MessageHandler.h"

class JsonArray;
class JsonHash;
class JsonNode;
class M2Client;

class M2MsgHandler : public MessageHandler<JsonMessage> {
public:
    // The process's dispatcher for the process's client, made on first use
    // and never destroyed.
    static M2MsgHandler& getInstance();

    // Registers with the plug-in's writer (messages waiting there are queued
    // here at once) and as the channel cache's receiver of configurations.
    explicit M2MsgHandler(M2Client& client);
    // Withdraws both registrations.
    ~M2MsgHandler() override;

    void handle(JsonMessage* message) override;
    void onIdle() override;

    // ---- Builders: each posts one message to this dispatcher. The caller
    // keeps what it passes. Text values are escaped.

    // { "msg": "config","type": "TYPE","config":VALUE}
    void postConfig(const JsonNode* config, const std::string& type);
    // {"msg":"select_underlay","selected":ARRAY}
    void postSelectUnderlay(const JsonArray& selected);
    void postCreateCsr(const std::string& distinguishedName);
    void postInstallCert(const std::string& certificate);
    void postManaged();
    void postUnmanaged();
    void postReloadConfig(const std::string& feature);
    void postTimeDrift(int64_t seconds);
    void devicesBasic(const JsonNode& data);
    void postUnderlayIp(const std::string& ip);

    // ---- Configuration to the features (on m2mh)

    // "initial" and "full": the calls that take the whole configuration.
    void handleConfig(const JsonNode& config);
    // Channel by channel and key by key, for "delta" and after "initial".
    void handleDeltaConfig(const JsonNode& config);
    void handleWifiConfig(const JsonNode& config);
    void handleWirelessAttributes(const JsonHash& wifi);
    void handleManagedAttribute(const JsonNode* node);

    // ---- The server file "mapconfig.static" (on m2mh)

    // The "map config" command: the list becomes the whole file, written
    // only when every element is a URI or a "key=value" line of a key the
    // discovery reads, none with a line break; then the session starts over.
    void configureOstrelURIs(const JsonArray* uris, bool clearCache);
    // The server's own URIs as "m2_uri_<n>"; true when the file changed.
    bool handleMapUrls(const JsonArray* urls);
    void handleOstrelHA(const JsonHash& addresses);
    // Ends the session, and what is queued here, when its server is no
    // longer listed in the file just written.
    void verifyCurrentUrl(const KeyValueMap& config);
    // Every URL of the file gets the port; the session starts over.
    void configureMapPort(int32_t port);

    // ---- The server's version and certificates, and the handlers of
    // commands and server requests

    void handleServerVersion(const std::string& version);
    void handleServerCertificate(const std::string& digest);
    void handleCustomerCaChain(const std::string& digest);
    void handleBlink(const std::string& duration, const std::string& color, const std::string& times);
    void handleStatus(const JsonMessage& message);
    void handleWifiScan(const JsonMessage& message);
    void handleWifiScanRequest(const JsonHash& request);
    void handleCloudAttributesRequest(const JsonHash& request);
    bool handleUserAuthResponse(const JsonHash* response);
    bool handleAdvancedNetworking(const JsonNode* node);
    void handlePacketCaptureRequest(const JsonHash& request);
    void handlePacketCaptureEvent(const std::string& event);
    void handleSupportRequest(const JsonHash& request);
    bool handleTerminateRemoteSession();

    // Asks the plug-in for its underlay address (it answers with
    // "underlay_ips") and has the link manager publish the selected links.
    void handleCheckOnline();

    // ---- The two commands that run scripts (on m2mh, synchronously)

    // "/usr/bin/system_report.sh <file>.tmp"; the report is renamed to
    // <file> only when the script succeeded. The file must be an absolute
    // path without "..".
    void runDiagReport(const std::string& reportFile);
    // "/usr/bin/wifi.sh <ssid> <encryption>" with the key on standard input.
    void configureWifi(const std::string& ssid, const std::string& encryption, const std::string& key);

    // Ends the daemon for a device reboot (the restart hook "reboot <reason>"
    // takes it instead while one is set).
    static void reboot(const std::string& reason);

private:
    void postText(const std::string& text);
    // A number the server sets: true, with `out`, when the member is a whole
    // JSON integer in [low, high]. Read as an int, 4294967306 would keep its
    // low 32 bits (10) and 10.5 its whole part; any other value is refused
    // with the WARNING `refusal` naming the field and the value, and the
    // setting in use stays. An absent member is no refusal.
    static bool serverInteger(const JsonNode& section, const char* field, int64_t low, int64_t high, int64_t& out,
                              const char* refusal = "refusing a number from the server");

    M2Client& client;
};
