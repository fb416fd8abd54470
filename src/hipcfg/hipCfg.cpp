#include "hipcfg/hipCfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"

QVR_FILE_LOGGER("plugin")

pthread_rwlock_t hipCfgLock = PTHREAD_RWLOCK_INITIALIZER;

void hitPair::print() const
{
    char text[64];
    snprintf(text, sizeof text, "hit1: %02x%02x, hit2: %02x%02x\n", hit1[14], hit1[15], hit2[14], hit2[15]);
    QVR_LOG_INFO(logger(), "hitPair::print").addParam("text", text);
}

hipCfg::hipCfg() = default;

hipCfg::~hipCfg() = default;

int hipCfg::nodrik2Llip(const sockaddr*, sockaddr_storage*, int, bool)
{
    // No peer locators are known before the configuration arrives.
    return 0;
}

int hipCfg::allowedPeers(const hip_hit& a, const hip_hit& b)
{
    if (hit_equal(a, b))
        return 0;
    hitPair pair(a, b);
    RwLockGuard hold(&hipCfgLock, false);
    return _allowed_peers.count(pair) != 0 ? 1 : 0;
}

int hipCfg::peersAllowed(hip_hit* out1, hip_hit* out2, int max)
{
    RwLockGuard hold(&hipCfgLock, false);
    int written = 0;
    for (const hitPair& pair : _allowed_peers) {
        if (written == max)
            return -1;
        out1[written] = pair.hit1;
        out2[written] = pair.hit2;
        ++written;
    }
    return written;
}

int hipCfg::getHitForDeviceAddress(const sockaddr*, hip_hit*)
{
    // No device networks are known before the configuration arrives.
    return 1;
}

int hipCfg::getPeerNode(hi_node*, const hip_hit&)
{
    // No peers are known before the configuration arrives.
    return -1;
}

int hipCfg::getPeerNodes(PeerRecord** out)
{
    RwLockGuard hold(&hipCfgLock, false);
    *out = nullptr;
    if (hit_to_peers.empty())
        return 0;
    auto* records = static_cast<PeerRecord*>(calloc(hit_to_peers.size(), sizeof(PeerRecord)));
    if (records == nullptr)
        return -1;
    int count = 0;
    for (const auto& entry : hit_to_peers)
        records[count++] = *entry.second;
    *out = records;
    return count;
}

int hipCfg::getLocalCertUrl(char* buffer, unsigned length)
{
    if (_localCertUrl.empty())
        return 1;
    if (_localCertUrl.size() < length) {
        memcpy(buffer, _localCertUrl.c_str(), _localCertUrl.size() + 1);
        return 0;
    }
    printf("getLocalCertUrl: buffer too small.\n");
    return -1;
}
