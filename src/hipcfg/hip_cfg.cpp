// The plug-in's table of engine operations: each fetches the plug-in and
// forwards.
#include "hipcfg/engine_services.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "device/DeviceUtils.h"
#include "hip/hip_assoc.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hipcfg/HipConfigCommand.h"
#include "hipcfg/HipConfigFifoReader.h"
#include "hipcfg/HipConfigPlugin.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "hipcfg/SerializebleUAuthToken.h"
#include "hipcfg/HitText.h"
#include "hipcfg/hipcfg_identity.h"

QVR_FILE_LOGGER("plugin")

namespace {

// Null until init stores the engine's callback table. The pointer is atomic so that threads other
// than the one that ran init read either null or the whole pointer, never a torn value.
std::atomic<const hipcfg_callbacks*> engineCallbacks {nullptr};

// Written into the engine's settings by init when a settings record is given.
constexpr int kHeartbeatSeconds = 10;

} // namespace

const hipcfg_callbacks* hipcfg_engineCallbacks()
{
    // Returns null before init has run.
    return engineCallbacks.load();
}

namespace {

// ---- Life cycle

int init(hip_conf* conf, const hipcfg_callbacks* callbacks)
{
    // Any "ovl_info" state file is deleted before the configuration loads. A failure of
    // std::remove, such as when no file exists, is ignored.
    std::remove(DeviceUtils::getStatePath("ovl_info").c_str());
    // Stored before loadCfg runs, so code reached during loading can already fetch the callbacks
    // through hipcfg_engineCallbacks.
    engineCallbacks.store(callbacks);
    // A null record skips only the heartbeat setting. Null is still passed on to loadCfg.
    if (conf != nullptr)
        conf->nodrik_heartbeat_time.store(kHeartbeatSeconds);
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    int rc = plugin.loadCfg(conf);
    QVR_LOG_TRACE(logger(), "cfg-local hipcfg_init").addLong("rc", rc);
    // The hello message and the FIFO reader start only after a successful load. The engine
    // receives loadCfg's code unchanged either way.
    if (rc == 0) {
        MapClientFifoWriter::getInstance()->sendHello("hip");
        HipConfigFifoReader::startIfRequested();
    }
    return rc;
}

void stop()
{
    // The reverse of init's order: the reader that init started last is stopped before the
    // plug-in.
    HipConfigFifoReader::stopRunning();
    HipConfigPlugin::getInstance().stop();
}

int heartBeat(int thread_id)
{
    // A negative id selects kHeartbeatIds; for example, -1 becomes kHeartbeatIds. Other ids are
    // narrowed to uint16_t, so ids above 65535 wrap.
    if (thread_id < 0)
        thread_id = HipConfigPlugin::kHeartbeatIds;
    return HipConfigPlugin::getInstance().heartBeat(static_cast<uint16_t>(thread_id));
}

// ---- Identities and admission

hi_node* getHostIdentity()
{
    return HipConfigPlugin::getInstance().getHostIdentity();
}

int getPeerNode(hi_node* out, const hip_hit& peer)
{
    return HipConfigPlugin::getInstance().getPeerNode(out, peer);
}

EVP_PKEY* peerHitToPubKey(const hip_hit& peer)
{
    return HipConfigPlugin::getInstance().peerHitToPubKey(peer);
}

int allowed_peers(const hip_hit& own, const hip_hit& peer)
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    int rc;
    {
        // The shared hold covers only the standby test and is dropped before allowedPeers, for the
        // same reason given in deviceAddressToHit.
        RwLockGuard hold(&hipCfgLock, false);
        // While on standby rc becomes 0 and the peers are refused without asking the plug-in.
        // Otherwise -1 marks "not decided yet", and the next step replaces it.
        rc = plugin.isHAStandby() ? 0 : -1;
    }
    if (rc != 0)
        rc = plugin.allowedPeers(own, peer);
    // Only refusals are logged, with both HITs as text.
    if (rc == 0) {
        QVR_LOG_TRACE(logger(), "hipcfg_allowed_peers")
            .addParam("rc", "false")
            .addParam("hit1", hitText(own))
            .addParam("hit2", hitText(peer));
    }
    return rc;
}

int verifyCert(const char* url, const hip_hit& peer)
{
    int rc = HipConfigPlugin::getInstance().verifyCert(url, peer);
    // Both 0 and negative results count as a failed verification. A null url is logged as "null".
    if (rc < 1) {
        QVR_LOG_TRACE(logger(), "hipcfg_verifyCert returns false")
            .addParam("hit", hitText(peer))
            .addParam("url", url ? url : "null");
    }
    return rc;
}

int nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int take_lock)
{
    return HipConfigPlugin::getInstance().nodrik2Llip(peer, out, max, take_lock != 0);
}

int deviceAddressToHit(const sockaddr* addr, hip_hit* out)
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    {
        RwLockGuard hold(&hipCfgLock, false);
        // On standby this answers 1 at once, without looking the address up.
        if (plugin.isHAStandby())
            return 1;
    }
    // Not nested in the hold above: a second shared hold waits behind a
    // queued writer and would never be granted.
    return plugin.getHitForDeviceAddress(addr, out);
}

void setUnderlayIpAddress(const char* addresses)
{
    HipConfigPlugin::getInstance().setUnderlayIpAddress(addresses);
}

int getUnderlayInfo(hipcfg_underlay_info** out, int* count, int request)
{
    *out = nullptr;
    *count = 0;
    // Both outputs are cleared first, so a caller that gets 0 still sees no array and a count of
    // 0. The plug-in's bool becomes 1 or 0.
    return HipConfigPlugin::getInstance().takeUnderlayInfo(out, count, request != 0) ? 1 : 0;
}

// ---- Polled by the hipd thread's housekeeping

int getHipdRequests(int clear)
{
    return static_cast<int>(HipConfigPlugin::getInstance().getHipdRequests(clear != 0));
}

int getAssociationsToClose(hip_hit* out)
{
    return HipConfigPlugin::getInstance().takeAssociationsToClose(out) ? 1 : 0;
}

// Always 1; the mode and active flags come back through the pointers.
int getHAState(int* mode, int* active)
{
    HipConfigPlugin::getInstance().getHAState(mode, active);
    return 1;
}

int getAutoConnectPeers(sockaddr_storage** out, int* count)
{
    return HipConfigPlugin::getInstance().getAutoConnectPeers(out, count);
}

int getMyRelays(sockaddr_storage** out, int* count)
{
    return HipConfigPlugin::getInstance().getMyRelays(out, count);
}

void executeIfNeeded(void* ctx)
{
    hipConfigCommandExecuteIfNeeded(ctx);
}

// ---- User authentication

int getCurrentUauthToken(char* buffer, int size)
{
    // Reads the current token without taking hipCfgLock, unlike getUpdatedUauthToken below.
    return SerializebleUAuthToken::getCurrentUauthToken(buffer, size);
}

int getUpdatedUauthToken(char* buffer, int size)
{
    // Held exclusively for the whole update, so no shared reader sees the token half changed.
    RwLockGuard hold(&hipCfgLock, true);
    return SerializebleUAuthToken::getUpdatedUauthToken(buffer, size);
}

int validateReceivedUauthToken(hip_assoc* assoc, const char* token, int length)
{
    // Without an association or a peer identity there is no HIT to check against, so the token is
    // rejected with 0.
    if (assoc == nullptr || assoc->peer_hi == nullptr)
        return 0;
    return HipConfigPlugin::getInstance().validateReceivedUauthToken(assoc->peer_hi->hit, token, length);
}

void applyUauthChanges()
{
    // The changes are taken out under the exclusive hold, and the engine's set_uauth_flag calls
    // run after it is released, so the callbacks run without hipCfgLock.
    std::map<std::string, bool> changes;
    {
        RwLockGuard hold(&hipCfgLock, true);
        changes = SerializebleUAuthToken::takeTunnelChanges();
    }
    const hipcfg_callbacks* callbacks = engineCallbacks.load();
    // With no callback installed, the changes already taken are dropped.
    if (callbacks == nullptr || callbacks->set_uauth_flag == nullptr)
        return;
    for (const auto& [text, open] : changes) {
        hip_hit hit {};
        // Entries whose HIT text text_to_hit does not accept with result 0 are skipped. The rest
        // are passed to the engine as 1 (open) or 0.
        if (text_to_hit(&hit, text.c_str()) == 0)
            callbacks->set_uauth_flag(hit, open ? 1 : 0);
    }
}

// ---- Relays

int isRelayEnabled()
{
    return HipConfigPlugin::getInstance().isRelayEnabled() ? 1 : 0;
}

int relayAllowed(const hip_hit& a, const hip_hit& b)
{
    return HipConfigPlugin::getInstance().relayAllowed(a, b);
}

int inRelayPolicy(const hip_hit& hit)
{
    return HipConfigPlugin::getInstance().inRelayPolicy(hit);
}

int getRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    return HipConfigPlugin::getInstance().getRelayAddresses(peer, out, max);
}

int getProbedRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    return HipConfigPlugin::getInstance().getProbedRelayAddresses(peer, out, max);
}

int peerRelaysChanged(const hip_hit& peer, int clear)
{
    return HipConfigPlugin::getInstance().peerRelaysChanged(peer, clear != 0);
}

int relayProbeSent(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros)
{
    return HipConfigPlugin::getInstance().relayProbeSent(relay, local, remote, micros);
}

int relayProbeReceived(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros)
{
    return HipConfigPlugin::getInstance().relayProbeReceived(relay, local, remote, micros);
}

void resetRelayProbes()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    // The instance is fetched before the exclusive hold is taken; the reset itself runs under the
    // hold.
    RwLockGuard hold(&hipCfgLock, true);
    plugin.resetRelayProbes();
}

void checkRelayReplyBegin()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    RwLockGuard hold(&hipCfgLock, true);
    // A relay-check reply is built from three calls, begin, add (once per entry) and finish, each
    // under its own exclusive hold. The engine must call them in that order. The reply is tagged
    // with the plug-in's key for the pending check-relays request.
    MapClientFifoWriter::getInstance()->beginCheckRelayReply(plugin.getHipdRequestKey(HIPCFG_REQ_CHECK_RELAYS));
}

void checkRelayReplyAdd(const char* src, const char* dst, uint64_t packets, uint64_t bytes)
{
    RwLockGuard hold(&hipCfgLock, true);
    // Null source or destination texts are written as empty strings.
    MapClientFifoWriter::getInstance()->addCheckRelayEntry(src ? src : "", dst ? dst : "", packets, bytes);
}

void checkRelayReplyFinish()
{
    RwLockGuard hold(&hipCfgLock, true);
    MapClientFifoWriter::getInstance()->finishCheckRelayReply();
}

// ---- Bandwidth statistics: never reported

int bandwidthStatsBegin()
{
    // The three bandwidth operations ignore their arguments and always answer 0.
    return 0;
}

int bandwidthStatsAdd(int, const hip_hit&, const hip_hit&, int, int, const uint64_t*, const uint64_t*)
{
    return 0;
}

int bandwidthStatsEnd(int)
{
    return 0;
}

} // namespace

hipcfg_ops hipcfg_engine_services()
{
    // Value-initialised, so any member of hipcfg_ops not assigned below stays null. Each operation
    // defined in this file is assigned.
    hipcfg_ops ops {};
    ops.init = init;
    ops.stop = stop;
    ops.heartBeat = heartBeat;
    ops.getHostIdentity = getHostIdentity;
    ops.getPeerNode = getPeerNode;
    ops.peerHitToPubKey = peerHitToPubKey;
    ops.allowed_peers = allowed_peers;
    ops.verifyCert = verifyCert;
    ops.nodrik2Llip = nodrik2Llip;
    ops.deviceAddressToHit = deviceAddressToHit;
    ops.setUnderlayIpAddress = setUnderlayIpAddress;
    ops.getUnderlayInfo = getUnderlayInfo;
    ops.getHipdRequests = getHipdRequests;
    ops.getAssociationsToClose = getAssociationsToClose;
    ops.getHAState = getHAState;
    ops.getAutoConnectPeers = getAutoConnectPeers;
    ops.getMyRelays = getMyRelays;
    ops.executeIfNeeded = executeIfNeeded;
    ops.getCurrentUauthToken = getCurrentUauthToken;
    ops.getUpdatedUauthToken = getUpdatedUauthToken;
    ops.validateReceivedUauthToken = validateReceivedUauthToken;
    ops.applyUauthChanges = applyUauthChanges;
    ops.isRelayEnabled = isRelayEnabled;
    ops.relayAllowed = relayAllowed;
    ops.inRelayPolicy = inRelayPolicy;
    ops.getRelayAddresses = getRelayAddresses;
    ops.getProbedRelayAddresses = getProbedRelayAddresses;
    ops.peerRelaysChanged = peerRelaysChanged;
    ops.relayProbeSent = relayProbeSent;
    ops.relayProbeReceived = relayProbeReceived;
    ops.resetRelayProbes = resetRelayProbes;
    ops.checkRelayReplyBegin = checkRelayReplyBegin;
    ops.checkRelayReplyAdd = checkRelayReplyAdd;
    ops.checkRelayReplyFinish = checkRelayReplyFinish;
    ops.bandwidthStatsBegin = bandwidthStatsBegin;
    ops.bandwidthStatsAdd = bandwidthStatsAdd;
    ops.bandwidthStatsEnd = bandwidthStatsEnd;
    return ops;
}

void hipcfg_install_engine_services()
{
    // Builds a fresh table and hands it to hipcfg_install.
    hipcfg_install(hipcfg_engine_services());
}

// ---- Plug-in functions no engine code calls

int hipcfg_peers_allowed(hip_hit* out1, hip_hit* out2, int max)
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    {
        RwLockGuard hold(&hipCfgLock, false);
        // On standby this returns 0 and leaves both output arrays untouched.
        if (plugin.isHAStandby())
            return 0;
    }
    // Only the first pair is logged, and only when at least one pair came back.
    int count = plugin.peersAllowed(out1, out2, max);
    QVR_LOG_TRACE(logger(), "hipcfg_peers_allowed")
        .addParam("rc", count > 0 ? "true" : "false")
        .addParam("hit1", count > 0 ? hitText(out1[0]) : std::string())
        .addParam("hit2", count > 0 ? hitText(out2[0]) : std::string());
    return count;
}

int hipcfg_getLocalCertUrl(char* buffer, int length)
{
    return HipConfigPlugin::getInstance().getLocalCertUrl(buffer, static_cast<unsigned>(length));
}

int hipcfg_getPeerNodes(PeerRecord** out)
{
    return HipConfigPlugin::getInstance().getPeerNodes(out);
}

int hipcfg_getUdpPort()
{
    return HipConfigPlugin::getInstance().getUdpPort();
}

bool hipcfg_pathsResolved()
{
    return DeviceUtils::pathsResolved();
}

void hipcfg_getPortGroups(hipcfg_port_group** out, unsigned* count)
{
    HipConfigPlugin::getInstance().getPortGroups(out, count);
}
