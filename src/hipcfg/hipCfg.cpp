/*
 * Answers the engine's queries on the plug-in's tables: the underlay locators of a peer, the
 * allowed HIT pairs, longest-prefix mapping of device addresses to HITs, and copies of peer
 * records. Most queries take hipCfgLock shared, and nodrik2Llip does so only when asked. Results
 * are plain C values: counts, 0/1/-1 codes, or calloc'ed arrays that the caller frees. The
 * protected tables are filled elsewhere and only read here. The file also defines the lock itself
 * and appendUniqueAddress, the list helper.
 */
#include "hipcfg/hipCfg.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>

#include "common/BasicLog.h"
#include "common/RwLockGuard.h"
#include "hip/hip_addr.h"
#include "hip/hip_hi.h"
#include "hipcfg/hipcfg_identity.h"
#include "netlink/NetworkUtils.h"
#include "netlink/SockAddr.h"

QVR_FILE_LOGGER("plugin")

pthread_rwlock_t hipCfgLock = PTHREAD_RWLOCK_INITIALIZER;

// Only the last two bytes of each HIT are printed.
void hitPair::print() const
{
    char text[64];
    snprintf(text, sizeof text, "hit1: %02x%02x, hit2: %02x%02x\n", hit1[14], hit1[15], hit2[14], hit2[15]);
    QVR_LOG_INFO(logger(), "hitPair::print").addParam("text", text);
}

hipCfg::hipCfg() = default;

hipCfg::~hipCfg() = default;

int hipCfg::nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, bool takeLock)
{
    std::string peerText = NetworkUtils::addrToString(peer);
    if (peerText.empty())
        return -1;
    std::list<std::string> locators;
    {
        // Only the copy is made under the lock: name resolution may take the
        // resolver's time-outs, and writers must not wait for them.
        std::optional<RwLockGuard> hold;
        if (takeLock)
            hold.emplace(&hipCfgLock, false);
        std::string hitText = peerText;
        // An IPv4 peer is an LSI. Only /32 entries are scanned, from the back of the multimap
        // where the largest keys sit, and the loop stops at the first smaller key. An IPv6 peer's
        // text is used directly as the HIT key.
        if (peer->sa_family == AF_INET) {
            hitText.clear();
            for (auto it = _device_map_v4.rbegin(); it != _device_map_v4.rend() && it->first == 32; ++it) {
                if (SockAddr(reinterpret_cast<const sockaddr*>(&it->second.network)).equals(peer)) {
                    char text[INET6_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET6, it->second.hit.data(), text, sizeof text);
                    hitText = text;
                    break;
                }
            }
            if (hitText.empty()) {
                QVR_LOG_DEBUG(logger(), "LSI lookup failed").addParam("sa", peerText);
                // 0 means no locators; -1 is kept for an address that cannot be written as text.
                return 0;
            }
        }
        auto entry = _nodrik2LlipMap.find(hitText);
        if (entry == _nodrik2LlipMap.end())
            return 0;
        locators = entry->second;
    }
    int written = 0;
    for (const std::string& locator : locators) {
        if (written >= max)
            break;
        if (locator.empty())
            continue;
        // '@' marks a host name; it is resolved outside the lock, and resolved addresses are taken
        // until max slots are filled.
        if (locator[0] == '@') {
            NetworkUtils::lookup(locator.substr(1), [&](const sockaddr* address) {
                if (written >= max)
                    return;
                memcpy(&out[written++], address,
                       address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            });
            continue;
        }
        sockaddr_storage slot {};
        slot.ss_family = locator.substr(0, 5).find('.') != std::string::npos ? AF_INET : AF_INET6;
        if (NetworkUtils::StrToAddr(locator, &slot) != 0) {
            QVR_LOG_DEBUG(logger(), "Address conversion failed").addParam("ip", locator);
            continue;
        }
        out[written++] = slot;
    }
    return written;
}

int hipCfg::allowedPeers(const hip_hit& a, const hip_hit& b)
{
    if (hit_equal(a, b))
        return 0;
    // The constructor orders the two HITs, so (a, b) and (b, a) find the same set element.
    hitPair pair(a, b);
    RwLockGuard hold(&hipCfgLock, false);
    return _allowed_peers.count(pair) != 0 ? 1 : 0;
}

int hipCfg::peersAllowed(hip_hit* out1, hip_hit* out2, int max)
{
    RwLockGuard hold(&hipCfgLock, false);
    int written = 0;
    for (const hitPair& pair : _allowed_peers) {
        // Exactly max pairs returns max; -1 comes only when a further pair remains after max were
        // written.
        if (written == max)
            return -1;
        out1[written] = pair.hit1;
        out2[written] = pair.hit2;
        ++written;
    }
    return written;
}

int hipCfg::getHitForDeviceAddress(const sockaddr* addr, hip_hit* out)
{
    RwLockGuard hold(&hipCfgLock, false);
    const auto& map = addr->sa_family == AF_INET ? _device_map_v4 : _device_map_v6;
    SockAddr address(addr);
    SockAddr cut = address;
    // Longest prefix first; among equal lengths the mapping added last wins.
    uint32_t length = UINT32_MAX;
    for (auto it = map.rbegin(); it != map.rend(); ++it) {
        if (it->first != length) {
            length = it->first;
            cut = address;
            cut.applyPrefixLength(length);
        }
        if (SockAddr(reinterpret_cast<const sockaddr*>(&it->second.network)) == cut) {
            *out = it->second.hit;
            return 0;
        }
    }
    return 1;
}

int hipCfg::getPeerNode(hi_node* out, const hip_hit& hit)
{
    char text[INET6_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET6, hit.data(), text, sizeof text) == nullptr)
        return -1;
    RwLockGuard hold(&hipCfgLock, false);
    auto entry = hit_to_peers.find(text);
    if (entry == hit_to_peers.end())
        return -1;
    const PeerRecord& record = *entry->second;
    out->hit = hit;
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, hit);
    memcpy(&out->lsi, &lsi, sizeof lsi);
    // strnlen bounds the read at record.name's size; the name is cut to fit out->name with its
    // NUL.
    size_t length = strnlen(record.name, sizeof record.name);
    length = std::min(length, sizeof out->name - 1);
    memcpy(out->name, record.name, length);
    out->name[length] = '\0';
    out->name_len = int(length);
    out->r1_gen_counter = record.r1_gen_counter;
    out->algorithm = record.algorithm;
    return 0;
}

int hipCfg::getPeerNodes(PeerRecord** out)
{
    RwLockGuard hold(&hipCfgLock, false);
    *out = nullptr;
    if (hit_to_peers.empty())
        return 0;
    // An empty table returns 0 with a null array, and a failed allocation returns -1; the copies
    // stay valid after the lock is released.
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
    // No lock is taken here.
    if (_localCertUrl.empty())
        return 1;
    // The NUL needs room: a 10-character URL needs a length of 11 or more.
    if (_localCertUrl.size() < length) {
        memcpy(buffer, _localCertUrl.c_str(), _localCertUrl.size() + 1);
        return 0;
    }
    printf("getLocalCertUrl: buffer too small.\n");
    return -1;
}

addr_entry* appendUniqueAddress(addr_entry** head, const sockaddr* addr, int ifIndex)
{
    // Only the bytes of the address's own family are copied: a shorter
    // socket address must not be read past its end.
    int length = sockaddr_len_of(addr);
    if (length == 0)
        return nullptr;
    // calloc zeroes the entry, so its status and next start as 0 and null.
    auto* entry = static_cast<addr_entry*>(calloc(1, sizeof(addr_entry)));
    if (entry == nullptr)
        return nullptr;
    memcpy(&entry->addr, addr, size_t(length));
    entry->if_index = ifIndex;
    if (*head == nullptr) {
        *head = entry;
        return entry;
    }
    addr_entry* last = *head;
    // A duplicate frees the new entry and returns the existing one, so a repeated address always
    // yields the same pointer.
    for (addr_entry* at = *head; at != nullptr; at = at->next) {
        if (at->if_index == ifIndex && sockaddr_same_addr(reinterpret_cast<const sockaddr*>(&at->addr), addr)) {
            free(entry);
            return at;
        }
        last = at;
    }
    last->next = entry;
    return entry;
}
