#pragma once

// The one implementation of hipCfg and the home of the device's overlay
// configuration: built once per process by hipcfg_init, it loads the device
// identity, the CA store and the HA set-up, answers the engine's calls and
// relays the engine threads' heartbeats to the local watchdog.

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "chanmodel/OverlayNetwork.h"
#include "hipcfg/BridgePortGroup.h"
#include "hipcfg/DeviceDiscovery.h"
#include "hipcfg/PortGroupMap.h"
#include "hipcfg/NodrikConfig.h"
#include "hipcfg/RelayProbes.h"
#include "hipcfg/hipCfg.h"

class HAConfig;
class HbClient;
class PolicyCacheControl;
class JsonArray;
class JsonHash;
class JsonNode;
class JsonArray;
class M2PolicyConfig;
struct hipcfg_callbacks;

// High-availability roles of _ha_mode.
constexpr int HA_MODE_NONE = 0;
constexpr int HA_MODE_PRIMARY = 1;
constexpr int HA_MODE_SECONDARY = 2;

class HipConfigPlugin : public hipCfg {
public:
    static constexpr int kHeartbeatIds = 7;
    static constexpr int kHeartbeatRate = 10; // seconds

    // The process-wide plug-in, built on the first call.
    static HipConfigPlugin& getInstance();

    HipConfigPlugin();
    ~HipConfigPlugin() override;

    int loadCfg(hip_conf* conf) override;
    int stop() override;
    int verifyCert(const char* url, const hip_hit& hit) override;
    int setUnderlayIpAddress(const char* addresses) override;

    // 0, or -1 for an id outside the table.
    int heartBeat(uint16_t id);

    // An HA member that is not the active one refuses every peer.
    bool isHAStandby();
    void getHAState(int* mode, int* active);

    // Records a request for the hipd thread: "check_relay_connections" (bit 1,
    // with its key) or "rekey_tunnels" (bit 2). The options are not used.
    void setHipdRequest(const std::string& request, const std::string& key, const JsonHash* options);
    void rekeyTunnels();
    // The pending bits; with clear set they are taken, in the same hold.
    uint32_t getHipdRequests(bool clear);
    // The key of a request bit; the caller holds hipCfgLock.
    std::string getHipdRequestKey(uint32_t bit);

    // Asks the engine to close associations: "all" or a peer HIT text. A newer
    // request replaces one not yet taken.
    void requestClose(const std::string& hitOrAll);
    // True once per request, with the HIT (all zero for "all").
    bool takeAssociationsToClose(hip_hit* out);

    // An allocated array of the HITs to connect to automatically.
    int getAutoConnectPeers(sockaddr_storage** out, int* count);
    // "udp_port" of hip.conf; 0 when absent.
    int getUdpPort();

    hi_node* getHostIdentity() const { return _hostIdentity; }
    const std::string& getHIT() const { return _HIT; }
    const std::string& getLSI() const { return _LSI; }
    const std::string& getDN() const { return _DN; }
    const std::string& getLocalCert() const { return _localCert; }
    bool policyDebugEnabled() const { return policyDebug; }
    X509_STORE* certStore() const { return _certStore; }

    // ---- Identity (the loader calls these under hipCfgLock exclusive)

    // The own certificate for _localCert, _DN and _localCertUrl (HA mode).
    int loadCert(const char* path);
    // The local identity from the device certificate and its private key.
    int getHITFromCert(const char* path);
    // The local identity from the HA key pair.
    int setHAIdentity(const hi_node* haPublic, const HAConfig& haConfig);
    // The device private key of that algorithm; owned by the caller.
    EVP_PKEY* openPrivateKey(int algorithm, const char* passphrase);
    bool hasPrivateKey(const char* passphrase);
    // Adds a hashed CA folder and the library's default folder to the store.
    int getCACert(const char* directory);

    // ---- Configuration model, its application and the peer look-ups.
    // handleConfig and the configure* steps run on plugin-mh and take
    // hipCfgLock themselves; updateHipConfig, removeHipConfig,
    // pruneEngineTables, hitToPeerId, the status writers and the dumps need
    // the caller to hold it (exclusive, except hitToPeerId and the dumps).

    // Applies an "initial" or "full" configuration (channel name -> data);
    // null does nothing.
    void handleConfig(const JsonNode* config);
    bool configureLocal(const M2PolicyConfig& config);
    bool configureOverlayNetworks(const M2PolicyConfig& config);
    void configurePeers(const M2PolicyConfig& config);
    void configurePolicies(const M2PolicyConfig& config);
    bool configureRelays(const M2PolicyConfig& config);
    void pruneEngineTables();
    void updateHipConfig(NodrikConfig& device, bool clearCache);
    void removeHipConfig(const NodrikConfig& device);
    // The uid of the first device whose HIT or HA HIT is that text; "" if none.
    std::string hitToPeerId(const std::string& hitText) const;
    std::map<hip_hit, uint64_t> getHITtoPeerIdMap();
    // A new array (caller frees) with one record per port group; null and 0
    // when there are none.
    void getPortGroups(hipcfg_port_group** out, unsigned* count);
    // This node is the HA secondary and the device is its HA partner.
    bool isOwnHAPartner(const NodrikConfig& device) const;
    void clearPolicyCache();
    // The peer's public key (caller frees), or null.
    EVP_PKEY* peerHitToPubKey(const hip_hit& hit);
    // The device table; the caller holds hipCfgLock.
    const std::map<std::string, NodrikConfig>& getNodrikConfigs() const { return nodrikConfigs; }
    const std::map<std::string, OverlayNetwork>& getOverlayNetworks() const { return overlayNetworks; }
    // ---- Read by the per-frame policy check; the caller holds hipCfgLock.
    const std::string& getNkuid() const { return _nkuid; }
    const std::vector<BridgePortGroup>& getBridgePortGroups() const { return portGroups; }

    // ---- Relays (HipConfigPluginRelays.cpp) and user authentication
    // (HipConfigPluginUAuth.cpp). Each takes hipCfgLock itself, except
    // resetRelayProbes, whose caller holds it exclusively.
    // A new array (caller frees) of the own relays' HITs; -1 when one is no HIT.
    int getMyRelays(sockaddr_storage** out, int* count);
    // The locators of the peer's relays; -1 for a HIT of no device.
    int getRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max);
    // Pairs of slots (relay address, local address towards it), fastest
    // probed path first, at most max / 2 pairs; the number of pairs, -1 for a
    // HIT of no device.
    int getProbedRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max);
    int peerRelaysChanged(const hip_hit& peer, bool clear);
    bool isRelayEnabled();
    int relayAllowed(const hip_hit& a, const hip_hit& b);
    int inRelayPolicy(const hip_hit& hit);
    int relayProbeSent(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t now);
    int relayProbeReceived(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t now);
    void resetRelayProbes();
    // True when the relay setting changed.
    bool setRelayEnabled(bool enabled);
    // The "user_auth_token" data; takeLock false when the caller holds
    // hipCfgLock exclusively.
    void updateCurrentUAuthToken(const JsonHash& data, bool takeLock);
    // The tick's user-auth pass (caller holds hipCfgLock exclusively) and
    // the status notification after it.
    void uauthHouseKeeping();
    void uauthNotifyStatusChanges();
    void uauthPoliciesChanged();
    // 1 when the peer's user may use a shared overlay; stores its token.
    int validateReceivedUauthToken(const hip_hit& peer, const char* payload, int length);
    // The overlay exists, is enabled and lists the member; caller holds the lock.
    bool isOverlayMember(const std::string& member, const std::string& ovlId) const;
    const std::string& getOwnUid() const { return _nkuid; }

    // ---- Status files and dumps
    // Each false when its file could not be written.
    bool writePeerStatus();
    bool writeHipState();
    // "hipconfig" or "nkconfig"; any other kind does nothing.
    void showConfig(const std::string& kind);
    void showHipConfig();
    void showNodrikConfig();
    // ---- Policy cache: built by the policy library above the plug-in, which
    // installs it on first use; until then there is nothing to clear or dump.
    void setPolicyCache(PolicyCacheControl* cache) { policyCache.store(cache); }
    PolicyCacheControl* getPolicyCache() const { return policyCache.load(); }
    // Set by any datapath thread under the shared lock; the tick takes it.
    void setPolicyCacheDirty() { std::atomic_ref<bool>(policyCacheDirty).store(true, std::memory_order_relaxed); }

    // ---- Management messages: delta configuration, hip.conf settings,
    // tick and reset (the configuration message handler calls these)

    // A delta changes single attributes of known overlays and devices; with
    // full set (after an initial or full configuration) only the own
    // "device_auto_detect" is applied.
    void handleDeltaConfig(const JsonNode* config, bool full);
    void handleOverlayNetworkUpdate(const std::string& id, const JsonHash& members);
    void setPeerEnabled(uint64_t peerId, bool enabled);
    void handleUnderlayIPUpdate(uint64_t peerId, const std::string& address);
    void handleUnderlayIPsUpdate(uint64_t peerId, const JsonArray& addresses);
    void handleIPNatUpdate(uint64_t peerId, const std::string& address);
    void handleCertDigestUpdate(uint64_t peerId, const std::string& digest);
    void setOwnEnabled(bool enabled);
    bool isOwnEnabled();

    // Ranges of the numeric hip.conf settings. The overlay MTU's is the range
    // the daemon sets hip0 to (it ignores any other value at start); the
    // engine keeps the relay probe interval as a signed int.
    static constexpr int64_t kMinHipPort = 1;
    static constexpr int64_t kMaxHipPort = 65535;
    static constexpr int64_t kMinOverlayMtu = 1280;
    static constexpr int64_t kMaxOverlayMtu = 65534;
    static constexpr int64_t kMinSaStatsInterval = 0;
    static constexpr int64_t kMaxSaStatsInterval = 86400;
    static constexpr int64_t kMinSaStatsWindow = 20;
    static constexpr int64_t kMaxSaStatsWindow = 500;
    static constexpr int64_t kMinRelayProbeInterval = 6;
    static constexpr int64_t kMaxRelayProbeInterval = INT32_MAX;

    // Setters of hip.conf: true when the file changed (configureSAStatsInterval:
    // when the daemon must restart). Values the running engine can take over
    // are copied into its settings record.
    bool setTransform(const std::string& name);
    bool setOverlayMTU(const std::string& value);
    bool setHIPPortConfig(const std::string& value);
    // Restarts HIP itself when it stored a new prefix.
    bool setLSIPrefix(const std::string& prefix);
    bool configureSAStatsInterval(int interval);
    void configureSAStatsWindow(int window);
    bool setRelayProbeInterval(uint32_t interval);

    // The periodic work, at most once in 11 seconds.
    void tick();
    time_t getLastTickTime();
    // Forgets overlays, policies and the engine tables; keeps the own device.
    void resetConfig();
    void resetDevicePolicies();
    void dumpPolicyCache();

    // ---- Messages that change nothing here
    void unmanaged();
    void setOruVersion(const std::string& version);
    void policyCacheClear();
    void policyCacheDump();

private:
    // Tests fill and read the model through it.
    friend class HipConfigPluginModelAccess;

    // The peer id of a peer channel's name; 0 when its id field is none.
    static uint64_t peerIdOf(const std::string& channel);
    // ---- Delta configuration helpers; the caller holds hipCfgLock
    NodrikConfig* deviceByPeerId(uint64_t peerId);
    // Takes its own locks.
    void replaceUnderlayIPs(uint64_t peerId, const std::vector<std::string>& addresses, const char* notFound);

    void setHostIdentity(hi_node* identity);
    void loadHAMode(const HAConfig& haConfig);
    // True once the device certificate exists; false when a stop signal came
    // first.
    bool waitForCertificate();

    std::string _DN;
    std::string _nkuid;
    std::string _HIT;
    std::string _LSI;
    bool policyDebug = false;
    bool configChanged = false;
    bool policyCacheDirty = false;
    int _ha_mode = HA_MODE_NONE;
    bool _ha_active = false;
    std::string closeHit;
    time_t lastTickTime = 0;
    int64_t lastUnderlayInfoRequest = 0;
    std::array<HbClient*, kHeartbeatIds> heartbeatClients {};
    uint32_t hipdRequests = 0;
    std::map<uint32_t, std::string> hipdRequestKeys;

    // ---- Configuration model: devices by uid (the own one under _nkuid),
    // overlays by id, the local port groups of the last "bridge_up".
    std::map<std::string, NodrikConfig> nodrikConfigs;
    std::map<std::string, OverlayNetwork> overlayNetworks;
    std::vector<BridgePortGroup> portGroups;
    // ---- Relay probe times (HipConfigPluginRelays.cpp)
    RelayProbes relayProbes;
    bool applyRelayEnabled(NodrikConfig& own, bool enabled);
    // The CA folder's modification time when _certStore was filled; a change
    // rebuilds the store and drops every cached verification.
    timespec caDirStamp {};
    void refreshCaStore();
    static timespec caFolderStamp();
    // The store with the chain-check callback and the library's defaults.
    static X509_STORE* newCertStore();

public:
    // ---- Underlay addresses, HA changes, port groups and LAN discovery. The
    // message operations take hipCfgLock themselves; updateLocalUnderlayIps,
    // getPortGroupsForAddress and deviceDiscovery need the caller to hold it.
    void setUnderlayIPs(const std::string& uid, const std::vector<std::string>& addresses);
    void setPublicUnderlayIP(const std::string& uid, const std::string& address);
    // The own underlay addresses joined by one blank.
    std::string getOwnUnderlayIps();
    // The management client's choice ("selected"); null or empty changes nothing.
    void selectUnderlay(const JsonArray* selected);
    // Hands over the chosen interfaces (the caller frees the array); with
    // request set and nothing to hand over, asks for them at most every 6 s.
    bool takeUnderlayInfo(hipcfg_underlay_info** out, int* count, bool request);
    void updateLocalUnderlayIps(const std::vector<std::string>& addresses);
    void setHAMode(bool active);
    // Closes the associations of the primary's HA HIT, all of them for "".
    void deactivateHAConfig(const std::string& primaryUid);
    // Null keeps the port groups and ovl_info.
    void bridgeUp(const JsonArray* portGroupList);
    // Null keeps the mapping.
    void setPortGroupMapping(const JsonArray* map);
    void getPortGroupsForAddress(const IpAddr& address, std::set<int>& out) const;
    void managed();
    // The own "device_auto_detect"; off also forgets the hosts seen. The
    // caller holds hipCfgLock exclusive.
    void setDeviceDiscoveryEnabled(bool enabled);
    void reportDiscoveredDevices();
    // A LAN host on port group portGroupId (counted from 1) that no mapping
    // gives to this device; from datapath threads.
    void discoveredLegacyNode(int portGroupId, const IpAddr& source, const MacAddr& sourceMac);
    DeviceDiscovery& deviceDiscovery() { return *discovery; }
    const std::vector<BridgePortGroup>& getPortGroupList() const { return portGroups; }

private:
    void writeOvlInfo();
    hipcfg_underlay_info* underlayInfoItems = nullptr;
    int underlayInfoCount = 0;
    PortGroupMap portGroupMap;
    std::unique_ptr<DeviceDiscovery> discovery = std::make_unique<DeviceDiscovery>();

    // The policy cache's control surface (see setPolicyCache).
    std::atomic<PolicyCacheControl*> policyCache {nullptr};
};

// The engine's callbacks kept by hipcfg_init; null before.
const hipcfg_callbacks* hipcfg_engineCallbacks();

// Engine-interface functions that no engine code calls.
int hipcfg_peers_allowed(hip_hit* out1, hip_hit* out2, int max);
int hipcfg_getLocalCertUrl(char* buffer, int length);
int hipcfg_getPeerNodes(PeerRecord** out);
int hipcfg_getUdpPort();
bool hipcfg_pathsResolved();
void hipcfg_getPortGroups(hipcfg_port_group** out, unsigned* count);
