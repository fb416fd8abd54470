// The engine's plain functions: each fetches the plug-in and forwards.
#include "hip/hip_cfg.h"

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

std::atomic<const hipcfg_callbacks*> engineCallbacks {nullptr};

constexpr int kHeartbeatSeconds = 10;

} // namespace

const hipcfg_callbacks* hipcfg_engineCallbacks()
{
    return engineCallbacks.load();
}

// ---- Life cycle

int hipcfg_init(hip_conf* conf, const hipcfg_callbacks* callbacks)
{
    std::remove(DeviceUtils::getStatePath("ovl_info").c_str());
    engineCallbacks.store(callbacks);
    if (conf != nullptr)
        conf->nodrik_heartbeat_time.store(kHeartbeatSeconds);
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    int rc = plugin.loadCfg(conf);
    QVR_LOG_TRACE(logger(), "cfg-local hipcfg_init").addLong("rc", rc);
    if (rc == 0) {
        MapClientFifoWriter::getInstance()->sendHello("hip");
        HipConfigFifoReader::startIfRequested();
    }
    return rc;
}

void hipcfg_stop()
{
    HipConfigFifoReader::stopRunning();
    HipConfigPlugin::getInstance().stop();
}

int hipcfg_heartBeat(int thread_id)
{
    if (thread_id < 0)
        thread_id = HipConfigPlugin::kHeartbeatIds;
    return HipConfigPlugin::getInstance().heartBeat(static_cast<uint16_t>(thread_id));
}

// ---- Identities and admission

hi_node* hipcfg_getHostIdentity()
{
    return HipConfigPlugin::getInstance().getHostIdentity();
}

int hipcfg_getPeerNode(hi_node* out, const hip_hit& peer)
{
    return HipConfigPlugin::getInstance().getPeerNode(out, peer);
}

EVP_PKEY* hipcfg_peerHitToPubKey(const hip_hit& peer)
{
    return HipConfigPlugin::getInstance().peerHitToPubKey(peer);
}

int hipcfg_allowed_peers(const hip_hit& own, const hip_hit& peer)
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    int rc;
    {
        RwLockGuard hold(&hipCfgLock, false);
        rc = plugin.isHAStandby() ? 0 : -1;
    }
    if (rc != 0)
        rc = plugin.allowedPeers(own, peer);
    if (rc == 0) {
        QVR_LOG_TRACE(logger(), "hipcfg_allowed_peers")
            .addParam("rc", "false")
            .addParam("hit1", hitText(own))
            .addParam("hit2", hitText(peer));
    }
    return rc;
}

int hipcfg_peers_allowed(hip_hit* out1, hip_hit* out2, int max)
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    {
        RwLockGuard hold(&hipCfgLock, false);
        if (plugin.isHAStandby())
            return 0;
    }
    int count = plugin.peersAllowed(out1, out2, max);
    QVR_LOG_TRACE(logger(), "hipcfg_peers_allowed")
        .addParam("rc", count > 0 ? "true" : "false")
        .addParam("hit1", count > 0 ? hitText(out1[0]) : std::string())
        .addParam("hit2", count > 0 ? hitText(out2[0]) : std::string());
    return count;
}

int hipcfg_verifyCert(const char* url, const hip_hit& peer)
{
    int rc = HipConfigPlugin::getInstance().verifyCert(url, peer);
    if (rc < 1) {
        QVR_LOG_TRACE(logger(), "hipcfg_verifyCert returns false")
            .addParam("hit", hitText(peer))
            .addParam("url", url ? url : "null");
    }
    return rc;
}

int hipcfg_nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int take_lock)
{
    return HipConfigPlugin::getInstance().nodrik2Llip(peer, out, max, take_lock != 0);
}

int hipcfg_deviceAddressToHit(const sockaddr* addr, hip_hit* out)
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    {
        RwLockGuard hold(&hipCfgLock, false);
        if (plugin.isHAStandby())
            return 1;
    }
    // Not nested in the hold above: a second shared hold waits behind a
    // queued writer and would never be granted.
    return plugin.getHitForDeviceAddress(addr, out);
}

void hipcfg_setUnderlayIpAddress(const char* addresses)
{
    HipConfigPlugin::getInstance().setUnderlayIpAddress(addresses);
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

// The per-frame policy check (hipcfg_packetPolicyCheck) lives in the policy
// library, above the plug-in.

// ---- Polled by the hipd thread's housekeeping

int hipcfg_getHipdRequests(int clear)
{
    return static_cast<int>(HipConfigPlugin::getInstance().getHipdRequests(clear != 0));
}

int hipcfg_getAssociationsToClose(hip_hit* out)
{
    return HipConfigPlugin::getInstance().takeAssociationsToClose(out) ? 1 : 0;
}

int hipcfg_getHAState(int* mode, int* active)
{
    HipConfigPlugin::getInstance().getHAState(mode, active);
    return 1;
}

int hipcfg_getAutoConnectPeers(sockaddr_storage** out, int* count)
{
    return HipConfigPlugin::getInstance().getAutoConnectPeers(out, count);
}

int hipcfg_getMyRelays(sockaddr_storage** out, int* count)
{
    return HipConfigPlugin::getInstance().getMyRelays(out, count);
}

void hipcfg_executeIfNeeded(void* ctx)
{
    hipConfigCommandExecuteIfNeeded(ctx);
}

void hipcfg_getPortGroups(hipcfg_port_group** out, unsigned* count)
{
    HipConfigPlugin::getInstance().getPortGroups(out, count);
}

// ---- User authentication

int hipcfg_getCurrentUauthToken(char* buffer, int size)
{
    return SerializebleUAuthToken::getCurrentUauthToken(buffer, size);
}

int hipcfg_getUpdatedUauthToken(char* buffer, int size)
{
    RwLockGuard hold(&hipCfgLock, true);
    return SerializebleUAuthToken::getUpdatedUauthToken(buffer, size);
}

int hipcfg_validateReceivedUauthToken(hip_assoc* assoc, const char* token, int length)
{
    if (assoc == nullptr || assoc->peer_hi == nullptr)
        return 0;
    return HipConfigPlugin::getInstance().validateReceivedUauthToken(assoc->peer_hi->hit, token, length);
}

void hipcfg_applyUauthChanges()
{
    std::map<std::string, bool> changes;
    {
        RwLockGuard hold(&hipCfgLock, true);
        changes = SerializebleUAuthToken::takeTunnelChanges();
    }
    const hipcfg_callbacks* callbacks = engineCallbacks.load();
    if (callbacks == nullptr || callbacks->set_uauth_flag == nullptr)
        return;
    for (const auto& [text, open] : changes) {
        hip_hit hit {};
        if (text_to_hit(&hit, text.c_str()) == 0)
            callbacks->set_uauth_flag(hit, open ? 1 : 0);
    }
}

// ---- Relays

int hipcfg_isRelayEnabled()
{
    return HipConfigPlugin::getInstance().isRelayEnabled() ? 1 : 0;
}

int hipcfg_relayAllowed(const hip_hit& a, const hip_hit& b)
{
    return HipConfigPlugin::getInstance().relayAllowed(a, b);
}

int hipcfg_inRelayPolicy(const hip_hit& hit)
{
    return HipConfigPlugin::getInstance().inRelayPolicy(hit);
}

int hipcfg_getRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    return HipConfigPlugin::getInstance().getRelayAddresses(peer, out, max);
}

int hipcfg_getProbedRelayAddresses(const hip_hit& peer, sockaddr_storage* out, int max)
{
    return HipConfigPlugin::getInstance().getProbedRelayAddresses(peer, out, max);
}

int hipcfg_peerRelaysChanged(const hip_hit& peer, int clear)
{
    return HipConfigPlugin::getInstance().peerRelaysChanged(peer, clear != 0);
}

int hipcfg_relayProbeSent(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros)
{
    return HipConfigPlugin::getInstance().relayProbeSent(relay, local, remote, micros);
}

int hipcfg_relayProbeReceived(const hip_hit& relay, const sockaddr* local, const sockaddr* remote, uint64_t micros)
{
    return HipConfigPlugin::getInstance().relayProbeReceived(relay, local, remote, micros);
}

void hipcfg_resetRelayProbes()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    RwLockGuard hold(&hipCfgLock, true);
    plugin.resetRelayProbes();
}

void hipcfg_checkRelayReplyBegin()
{
    HipConfigPlugin& plugin = HipConfigPlugin::getInstance();
    RwLockGuard hold(&hipCfgLock, true);
    MapClientFifoWriter::getInstance()->beginCheckRelayReply(plugin.getHipdRequestKey(HIPCFG_REQ_CHECK_RELAYS));
}

void hipcfg_checkRelayReplyAdd(const char* src, const char* dst, uint64_t packets, uint64_t bytes)
{
    RwLockGuard hold(&hipCfgLock, true);
    MapClientFifoWriter::getInstance()->addCheckRelayEntry(src ? src : "", dst ? dst : "", packets, bytes);
}

void hipcfg_checkRelayReplyFinish()
{
    RwLockGuard hold(&hipCfgLock, true);
    MapClientFifoWriter::getInstance()->finishCheckRelayReply();
}

// ---- Bandwidth statistics: never reported

int hipcfg_bandwidthStatsBegin()
{
    return 0;
}

int hipcfg_bandwidthStatsAdd(int, const hip_hit&, const hip_hit&, int, int, const uint64_t*, const uint64_t*)
{
    return 0;
}

int hipcfg_bandwidthStatsEnd(int)
{
    return 0;
}
