/*
 * Builds the process-wide plug-in and drives its start-up and the engine's calls into it. The
 * constructor sets up logging, ignores SIGPIPE, seeds the own device entry, connects to the local
 * watchdog and starts the configuration message handler. loadCfg then installs the engine's
 * settings and a CA store, waits for the device certificate, builds the local identity (from the
 * HA key pair or the certificate), applies every device's configuration and writes the status
 * files. The engine's threads report heartbeats, take pending hipd request bits and close
 * requests, and fetch auto-connect peers. Shared state is read and changed under hipCfgLock:
 * shared holds for reads, exclusive holds for changes.
 */
#include "hipcfg/HipConfigPlugin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/x509_vfy.h>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/HbClient.h"
#include "common/KeyValueFile.h"
#include "common/LogSetup.h"
#include "common/RwLockGuard.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/HAConfig.h"
#include "hip/hip_cfg.h"
#include "hip/hip_hi.h"
#include "hip/hip_signals.h"
#include "hipcfg/ConfigMsgHandler.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

const char* const kService = "idcore";
const char* const kWatchdogAddress = "127.0.0.1";
constexpr int kWatchdogPort = 54179;
// The certificate file is looked for once per second, while a stop signal is checked every 100 ms,
// so 10 checks fall on each poll.
constexpr int64_t kCertificatePollMicros = 1'000'000;
constexpr int64_t kStopCheckMicros = 100'000;

// Thread names by heartbeat id; null: no thread. Id 6 unregisters them all.
const char* const kHeartbeatThreads[HipConfigPlugin::kHeartbeatIds] = {
    "main", nullptr, "esp-output", "esp-input", "tun-reader", "status", nullptr,
};
// Handled before the table look-up, whose entry for this id is null and would otherwise be
// reported as a bad thread.
constexpr uint16_t kUnregisterAllId = 6;

} // namespace

HipConfigPlugin& HipConfigPlugin::getInstance()
{
    // A function-local static is built once, on the first call, even when several threads race; it
    // is destroyed at exit, which runs the destructor that stops the handler.
    static HipConfigPlugin plugin;
    return plugin;
}

HipConfigPlugin::HipConfigPlugin()
{
    initLogging(kService);
    signal(SIGPIPE, SIG_IGN);
    _nkuid = DeviceUtils::getBHI_UID();
    // The uid is both the key and the constructor argument; try_emplace keeps an entry that
    // already exists.
    nodrikConfigs.try_emplace(_nkuid, _nkuid);
    HbClient::init(kService, kWatchdogAddress, kWatchdogPort);
    QVR_LOG_DEBUG(logger(), "starting Message Handler");
    ConfigMsgHandler::getInstance()->start();
    // Whole seconds, truncated: 2'500'000 µs gives 2.
    lastTickTime = static_cast<time_t>(Clock::wallMicros() / 1'000'000);
}

HipConfigPlugin::~HipConfigPlugin()
{
    // The handler thread calls into the plug-in on every pass: it must end
    // before the plug-in does (a program that never called stop() ends here).
    ConfigMsgHandler::getInstance()->stop();
    // Clients are created on a thread's first heartbeat; slots that never beat stay null, and
    // deleting null does nothing.
    for (HbClient* client : heartbeatClients)
        delete client;
    if (_certStore != nullptr)
        X509_STORE_free(_certStore);
}

int HipConfigPlugin::loadCfg(hip_conf* conf)
{
    std::string appConf = DeviceUtils::getConfigPath("nodrik.conf");
    // Exactly "true": "TRUE" or "1" leave policy diagnostics off.
    policyDebug = getKeyValue(appConf, "policy_debug") == "true";
    // policyDebug is read even when no settings record was passed.
    if (conf == nullptr) {
        QVR_LOG_ERROR(logger(), "ERROR: HCNF not set");
        return -1;
    }
    {
        RwLockGuard hold(&hipCfgLock, true);
        hipcfg_setConf(conf);
        QVR_LOG_DEBUG(logger(), "Loading SSL functionality");
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        // The new store is built before the old one is freed, so a failed build leaves the
        // previous store in place.
        X509_STORE* store = newCertStore();
        if (store == nullptr) {
            fprintf(stderr, "HipConfigPlugin::loadCfg:Error calling X509_STORE_new\n");
            return -1;
        }
        if (_certStore != nullptr)
            X509_STORE_free(_certStore);
        _certStore = store;
    }

    // Read before the wait; it is still needed after the certificate arrives.
    std::unique_ptr<HAConfig> haConfig = HAConfig::loadHAConfig();
    // The certificate may still be on its way (first start, provisioning):
    // wait for it before checking that it names this device, which would
    // otherwise fail for a file that is merely missing.
    if (!waitForCertificate())
        return HIPCFG_INIT_STOPPED;
    if (!DeviceUtils::verifyDeviceId())
        return -1;

    // This exclusive hold lasts to the end, covering updateHipConfig and the status writers, which
    // need the caller to hold the lock.
    RwLockGuard hold(&hipCfgLock, true);
    _nkuid = DeviceUtils::getBHI_UID();
    // An existing entry is returned as is; an empty uid on it is then filled in.
    NodrikConfig& own = nodrikConfigs.try_emplace(_nkuid, _nkuid).first->second;
    if (own.getNkuid().empty())
        own.setNkuid(_nkuid);
    // Without a valid HA set-up, a certificate that yields no HIT fails loading; in HA mode,
    // loadHAMode's errors are only logged.
    bool haMode = haConfig != nullptr && haConfig->isValid();
    if (haMode) {
        loadHAMode(*haConfig);
    } else if (getHITFromCert(DeviceUtils::getCertificatePath().c_str()) != 0) {
        return -1;
    }
    own.setHit(_HIT);
    own.setCert(_localCert);
    DeviceUtils::setLocalLsi(_LSI);
    if (haMode && _ha_mode != HA_MODE_NONE) {
        own.setHaActiveHit(_HIT);
        own.setHaPubkey(haConfig->getPubkey());
    }
    showNodrikConfig();
    QVR_LOG_DEBUG(logger(), "Loading CA cert");
    if (getCACert(DeviceUtils::getCaCertDir().c_str()) != 0)
        return -1;
    // Recorded so that a later change to the CA folder can be detected against the store just
    // filled.
    caDirStamp = caFolderStamp();
    for (auto& [uid, device] : nodrikConfigs)
        updateHipConfig(device, true);
    // Both files are written before their results are combined, so a failure of the first does not
    // skip the second; configChanged stays set when either failed.
    bool peersWritten = writePeerStatus();
    bool stateWritten = writeHipState();
    configChanged = !(peersWritten && stateWritten);
    return 0;
}

bool HipConfigPlugin::waitForCertificate()
{
    bool told = false;
    std::string path;
    // The path is read again on every pass.
    while (!FileUtils::isRegularFile(path = DeviceUtils::getCertificatePath())) {
        // Once, so that an operator sees why the daemon does not come up.
        if (!told)
            QVR_LOG_WARNING(logger(), "waiting for the device certificate").addParam("file", path);
        told = true;
        // The file once a second, a stop at every step: an init system
        // stopping a device that was never enrolled must not have to kill it.
        for (int64_t slept = 0; slept < kCertificatePollMicros; slept += kStopCheckMicros) {
            if (hip_stop_signal_pending()) {
                QVR_LOG_NOTICE(logger(), "stop signal received while waiting for the device certificate; stopping");
                return false;
            }
            Clock::sleepMicros(kStopCheckMicros);
        }
    }
    return true;
}

void HipConfigPlugin::loadHAMode(const HAConfig& haConfig)
{
    QVR_LOG_DEBUG(logger(), "configuring HIP in HA mode");
    // Any primary uid other than this device's makes it the secondary.
    _ha_mode = haConfig.getPrimaryBhiUid() == _nkuid ? HA_MODE_PRIMARY : HA_MODE_SECONDARY;
    _ha_active = false;
    std::vector<std::string> lines;
    // _ha_active was reset just before, so a missing file or a file without an exact "ha_active"
    // line leaves this node as standby.
    DeviceUtils::readLines(DeviceUtils::getStatePath("run_mode"), lines);
    for (const std::string& line : lines) {
        if (line == "ha_active")
            _ha_active = true;
    }
    hi_node* haPublic = new_hi_node();
    hip_hit hit {};
    std::string hitText;
    // A null node skips both calls by short-circuit; any failure is logged and loading goes on
    // with the certificate below.
    if (haPublic == nullptr || getHITFromPubkey(haConfig.getPubkey(), &hit, &hitText, haPublic) != 0 ||
        setHAIdentity(haPublic, haConfig) != 0) {
        QVR_LOG_DEBUG(logger(), "error setting up HA mode");
    }
    free_hi_node(haPublic);
    if (loadCert(DeviceUtils::getCertificatePath().c_str()) != 0)
        QVR_LOG_DEBUG(logger(), "error loading device certificate");
    configChanged = true;
}

int HipConfigPlugin::stop()
{
    // The watchdog registration goes first; the destructor stops the handler again, which a
    // program that never calls stop() relies on.
    HbClient::unregisterService();
    ConfigMsgHandler::getInstance()->stop();
    return 0;
}

int HipConfigPlugin::heartBeat(uint16_t id)
{
    // With the watchdog off, every id returns 0, even one outside the table.
    if (!HbClient::isEnabled())
        return 0;
    if (id == kUnregisterAllId) {
        HbClient::unregisterAll(kService);
        return 0;
    }
    // For example, id 7 is out of range and id 1 has no thread: both give -1.
    if (id >= kHeartbeatIds || kHeartbeatThreads[id] == nullptr) {
        QVR_LOG_ERROR(logger(), "hipcfg_heartBeat() - bad threadID").addLong("id", id);
        return -1;
    }
    // Each id belongs to one engine thread, so its slot needs no lock.
    if (HbClient* client = heartbeatClients[id]) {
        client->beat();
        return 0;
    }
    // A thread's first heartbeat registers its client instead of beating.
    auto* client = new HbClient(kHeartbeatThreads[id], kHeartbeatRate);
    heartbeatClients[id] = client;
    client->registerClient();
    return 0;
}

int HipConfigPlugin::setUnderlayIpAddress(const char* addresses)
{
    // A null argument publishes and stores an empty list.
    std::string text = addresses ? addresses : "";
    QVR_LOG_DEBUG(logger(), "will publish current IP").addParam("ips", text);
    MapClientFifoWriter::getInstance()->publishUnderlayIpAddress(text);
    QVR_LOG_TRACE(logger(), "adding underlay IP to local nodrik config");
    // Splits on single blanks; the lock is taken only after publishing and covers just the local
    // update.
    std::vector<std::string> words = split(text, ' ');
    RwLockGuard hold(&hipCfgLock, true);
    updateLocalUnderlayIps(words);
    return 0;
}

bool HipConfigPlugin::isHAStandby()
{
    return _ha_mode != HA_MODE_NONE && !_ha_active;
}

void HipConfigPlugin::getHAState(int* mode, int* active)
{
    RwLockGuard hold(&hipCfgLock, false);
    *mode = _ha_mode;
    *active = _ha_active ? 1 : 0;
}

void HipConfigPlugin::setHipdRequest(const std::string& request, const std::string& key, const JsonHash*)
{
    RwLockGuard hold(&hipCfgLock, true);
    if (request == "check_relay_connections") {
        QVR_LOG_TRACE(logger(), "got check_relay_connections key").addParam("key", key);
        // Bits are OR'd, so repeated requests collapse into one; the latest key replaces the
        // earlier one.
        hipdRequests |= HIPCFG_REQ_CHECK_RELAYS;
        hipdRequestKeys[HIPCFG_REQ_CHECK_RELAYS] = key;
    } else if (request == "rekey_tunnels") {
        hipdRequests |= HIPCFG_REQ_REKEY_ALL;
    } else {
        QVR_LOG_ERROR(logger(), "unhandled hipd request").addParam("key", key).addParam("request", request);
    }
}

void HipConfigPlugin::rekeyTunnels()
{
    setHipdRequest("rekey_tunnels", "", nullptr);
}

uint32_t HipConfigPlugin::getHipdRequests(bool clear)
{
    RwLockGuard hold(&hipCfgLock, true);
    uint32_t bits = hipdRequests;
    // Read and cleared in one exclusive hold, so a bit set in between is not lost.
    if (clear && bits != 0)
        hipdRequests = 0;
    return bits;
}

std::string HipConfigPlugin::getHipdRequestKey(uint32_t bit)
{
    // Takes no lock; the caller's hold covers the map.
    auto it = hipdRequestKeys.find(bit);
    return it == hipdRequestKeys.end() ? std::string() : it->second;
}

void HipConfigPlugin::requestClose(const std::string& hitOrAll)
{
    RwLockGuard hold(&hipCfgLock, true);
    closeHit = hitOrAll;
}

bool HipConfigPlugin::takeAssociationsToClose(hip_hit* out)
{
    {
        // A shared hold first, so the usual empty case never waits for the exclusive lock.
        RwLockGuard hold(&hipCfgLock, false);
        if (closeHit.empty())
            return false;
    }
    RwLockGuard hold(&hipCfgLock, true);
    // Read again: another caller may have taken it between the two holds.
    if (closeHit.empty())
        return false;
    hip_hit hit {};
    // A text that is no HIT must not read as the all-zero HIT, which closes
    // every association.
    bool valid = closeHit == "all" || text_to_hit(&hit, closeHit.c_str()) >= 0;
    if (!valid)
        QVR_LOG_ERROR(logger(), "invalid HIT in close request").addParam("hit", closeHit);
    // Cleared even when the text is invalid, so a bad request is reported once and not retried.
    closeHit.clear();
    if (valid)
        *out = hit;
    return valid;
}

int HipConfigPlugin::getAutoConnectPeers(sockaddr_storage** out, int* count)
{
    *count = 0;
    // The HITs are gathered under a shared hold and converted after it is released.
    std::list<std::string> hits;
    {
        RwLockGuard hold(&hipCfgLock, false);
        auto own = nodrikConfigs.find(_nkuid);
        if (own != nodrikConfigs.end()) {
            // One HIT per underlay policy: the engine starts an exchange per
            // entry. The pair naming this device itself names no peer.
            for (const auto& [ovlId, peerUid] : own->second.getUnderlayPolicies()) {
                if (peerUid == _nkuid)
                    continue;
                auto peer = nodrikConfigs.find(peerUid);
                // The peer must be known, complete and not carry the own HIT; a peer named by
                // several policies is listed once per policy.
                if (peer != nodrikConfigs.end() && peer->second.isComplete() && peer->second.getCurrentHit() != _HIT)
                    hits.push_back(peer->second.getCurrentHit());
            }
        }
    }
    return hitStringsToSockaddrs(hits, out, count);
}

int HipConfigPlugin::getUdpPort()
{
    // atoi gives 0 for a missing key or a non-numeric value, and reads "8080x" as 8080.
    return atoi(getKeyValue(DeviceUtils::getHipPath("hip.conf"), "udp_port").c_str());
}
