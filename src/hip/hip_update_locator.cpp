// The peer locators a received UPDATE names: taken into the peer's list
// unverified, to be used only once an address check from them succeeded.

#include <arpa/inet.h>

#include <cstring>

#include "device/nk_bridge.h"
#include "hip/hip_addr.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_handlers.h"
#include "hip/hip_peer.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"

namespace {

constexpr uint8_t kTrafficBoth = 0;
constexpr uint8_t kTrafficSignaling = 1;
constexpr uint8_t kTrafficData = 2;
constexpr uint8_t kTypeIpv6 = 0;
constexpr int kLocatorFieldMax = 20;

// The locator's address: an IPv4-mapped one as IPv4. False for multicast
// and broadcast addresses, which are never locators.
bool locatorAddress(const update_locator& loc, sockaddr_storage* out)
{
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memset(out, 0, sizeof *out);
    if (memcmp(loc.address, mapped, sizeof mapped) == 0) {
        auto* in = reinterpret_cast<sockaddr_in*>(out);
        in->sin_family = AF_INET;
        memcpy(&in->sin_addr, loc.address + 12, 4);
        uint32_t host = ntohl(in->sin_addr.s_addr);
        return (host & 0xf0000000u) != 0xe0000000u && host != 0xffffffffu;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    memcpy(&in6->sin6_addr, loc.address, 16);
    return loc.address[0] != 0xff;
}

// Whether the entry may be used at all; logged when not.
bool usable(hipd_ctx* ctx, hip_assoc* assoc, const update_content* content, const update_locator& loc)
{
    if (loc.traffic_type == kTrafficSignaling) {
        nk_clog(BasicLog::WARNING, "Warning: Ignoring signaling locator.\n");
        return false;
    }
    if (loc.traffic_type != kTrafficBoth && loc.traffic_type != kTrafficData) {
        nk_clog(BasicLog::WARNING, "Warning Ignoring unknown locator traffic type: %d.\n", loc.traffic_type);
        return false;
    }
    bool v6 = loc.locator_type == kTypeIpv6 && loc.locator_len == 4;
    bool spiV6 = loc.locator_type == LOCATOR_TYPE_SPI_IPV6 && loc.locator_len == LOCATOR_LEN_SPI_IPV6;
    if (!v6 && !spiV6) {
        nk_clog(BasicLog::WARNING, "Locator type %d unsupported (length %d)\n", loc.locator_type, loc.locator_len);
        int field = 4 * loc.locator_len < kLocatorFieldMax ? 4 * loc.locator_len : kLocatorFieldMax;
        uint8_t data[kLocatorFieldMax] = {};
        memcpy(data, loc.address, field < 16 ? field : 16);
        bex_notify(ctx, assoc, NOTIFY_LOCATOR_TYPE_UNSUPPORTED, data, field);
        return false;
    }
    if (spiV6 && content->candidate_spi != 0 && content->candidate_spi != loc.spi) {
        nk_clog(BasicLog::WARNING, "SPIs in ESP_INFO and LOCATOR parameters do not match (0x%x, 0x%x)\n",
                content->candidate_spi, loc.spi);
        return false;
    }
    return true;
}

} // namespace

void update_apply_locators(hipd_ctx* ctx, hip_assoc* assoc, const update_content* content, const sockaddr* src,
                           int64_t now)
{
    hi_node* peer = assoc->peer_hi;
    if (peer == nullptr || content->locator_count == 0)
        return;
    // Without SEQ the UPDATE may be an old one replayed from anywhere: its
    // locators only add addresses the list lacks, unverified and not
    // preferred, and change or deprecate no entry.
    bool fresh = content->has_seq;
    auto stamp = static_cast<uint64_t>(now);
    bool first = true;
    for (int i = 0; i < content->locator_count; ++i) {
        const update_locator& loc = content->locators[i];
        sockaddr_storage addr;
        if (!usable(ctx, assoc, content, loc) || !locatorAddress(loc, &addr))
            continue;
        uint32_t spi = loc.spi != 0 ? loc.spi : content->candidate_spi;
        bool preferred = fresh && first && (loc.reserved & LOCATOR_PREFERRED) != 0;
        first = false;
        // With the port it was seen from, when it has one.
        const char* text = hip_addr_port_to_str(sockaddr_of(addr));
        if (!fresh) {
            if (find_peer_locator(assoc, sockaddr_of(addr)) != nullptr)
                continue;
            addr_entry* added = addr_list_add(&peer->addrs, sockaddr_of(addr), 0);
            if (added == nullptr) {
                nk_clog(BasicLog::WARNING, "Unable to add new address (%s) to peer list.\n", text);
                continue;
            }
            added->lifetime = loc.lifetime;
            added->creation_time = stamp;
            nk_clog(BasicLog::INFO, "New %saddress %s for SPI=0x%x\n", "", text, spi);
            continue;
        }
        int ifIndex = 0;
        if (preferred && src != nullptr) {
            if (sockaddr_same_addr(src, sockaddr_of(addr))) {
                sockaddr_set_port(&addr, sockaddr_port(src));
            } else {
                // Behind a NAT the peer cannot know the address it is seen
                // from: the packet's source stands in for it.
                char seen[64], named[64];
                nk_clog(BasicLog::INFO, "using source address %s in place of ",
                        sockaddr_to_str(src, seen, sizeof seen));
                nk_clog(BasicLog::INFO, "preferred %s (NAT)\n",
                        sockaddr_to_str(sockaddr_of(addr), named, sizeof named));
                addr = sockaddr_copy(src);
                if (is_relay_address(peer->hit, src))
                    ifIndex = ADDR_IF_RELAY;
            }
            text = hip_addr_port_to_str(sockaddr_of(addr));
        }
        // A preferred locator is the address and the port the peer is seen
        // from: a new port is a new locator, which carries the tunnel only
        // once an address check from it was answered.
        addr_entry* entry = preferred ? addr_list_add_endpoint(&peer->addrs, sockaddr_of(addr), ifIndex)
                                      : addr_list_add(&peer->addrs, sockaddr_of(addr), ifIndex);
        if (entry == nullptr) {
            nk_clog(BasicLog::WARNING, "Unable to add new address (%s) to peer list.\n", text);
            continue;
        }
        if (preferred && entry == &peer->addrs) {
            nk_clog(BasicLog::INFO, "Preferred address %s for SPI=0x%x remains the same.\n", text, spi);
            // Still named by the peer: it must not be deprecated below.
            entry->creation_time = stamp;
            continue;
        }
        entry->status = ADDR_NEW;
        entry->lifetime = loc.lifetime;
        entry->creation_time = stamp;
        entry->preferred = preferred ? 1 : 0;
        nk_clog(BasicLog::INFO, "New %saddress %s for SPI=0x%x\n", preferred ? "preferred " : "", text, spi);
    }
    if (!fresh)
        return;
    for (addr_entry* e = &peer->addrs; e != nullptr; e = e->next) {
        if (e->creation_time != stamp)
            e->status = ADDR_DEPRECATED;
    }
}
