// What both sides of the base exchange share: the locators an exchange sets,
// the LSI reconciliation, source address choice and the Diffie-Hellman
// secret.

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/Clock.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_bex_parse.h"
#include "hip/hip_conf.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_netlink.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"
#include "hip/keymat.h"

namespace {

uint8_t lsiFirstByte(const hip_lsi& lsi)
{
    // The first byte in memory of s_addr, which is the byte compared with the overlay prefix byte.
    return reinterpret_cast<const uint8_t*>(&lsi.s_addr)[0];
}

bool inOverlay(const hip_lsi& lsi)
{
    // An LSI counts as inside the overlay exactly when that byte equals the configured prefix
    // byte; no longer prefix length is checked.
    return lsiFirstByte(lsi) == hip_lsi_prefix_byte(&HCNF);
}

void setLocator(addr_entry* entry, const sockaddr* addr, int if_index)
{
    int len = sockaddr_len_of(addr);
    // A zero length leaves the entry untouched, so an unrecognised family keeps the previous
    // locator.
    if (len == 0)
        return;
    // The storage is zeroed first, so an IPv4 address copied over an older IPv6 one leaves no
    // stale tail bytes.
    memset(&entry->addr, 0, sizeof entry->addr);
    memcpy(&entry->addr, addr, len);
    entry->if_index = if_index;
    entry->status = ADDR_ACTIVE;
    entry->preferred = 1;
    entry->creation_time = static_cast<uint64_t>(Clock::monotonicMicros());
}

} // namespace

void bex_set_own_locator(hip_assoc* assoc, const sockaddr* addr)
{
    int if_index = 0;
    {
        std::lock_guard<std::mutex> guard(local_addr_lock);
        // The lookup runs under local_addr_lock because the local address list is shared; a
        // negative result (address not listed) is stored as interface 0.
        if_index = addr_list_if_index(local_addr_list, addr);
    }
    setLocator(&assoc->hi->addrs, addr, if_index < 0 ? 0 : if_index);
}

void reconcile_peer_lsi(hi_node* peer)
{
    if (peer == nullptr)
        return;
    // The peer list node with the same HIT may be a separate object from the association's
    // identity; the two are kept in step below.
    hi_node* entry = find_hi_node(peer_hi_head, peer->hit);
    if (entry != nullptr && entry != peer) {
        // An overlay LSI already on the list node wins over a non-overlay one on peer, and the
        // list node fills its empty size, algorithm and name from peer.
        if (inOverlay(entry->lsi) && !inOverlay(peer->lsi))
            peer->lsi = entry->lsi;
        if (entry->size == 0)
            entry->size = peer->size;
        if (entry->algorithm == 0)
            entry->algorithm = peer->algorithm;
        if (entry->name_len == 0 && peer->name_len > 0) {
            memcpy(entry->name, peer->name, sizeof entry->name);
            entry->name_len = peer->name_len;
        }
    }
    if (inOverlay(peer->lsi))
        return;
    if (peer->name_len > 0) {
        for (hi_node* other = peer_hi_head; other != nullptr; other = other->next) {
            // A node found by name must be a different one with the same name and an overlay LSI;
            // e.g. a node configured by name only can hand its LSI to the peer identity.
            if (other == entry || other->name_len != peer->name_len ||
                strncmp(other->name, peer->name, HI_NAME_MAX) != 0 || !inOverlay(other->lsi))
                continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &other->lsi, text, sizeof text);
            nk_clog(BasicLog::INFO, "Found LSI %s for this association.\n", text);
            peer->lsi = other->lsi;
            if (entry != nullptr)
                entry->lsi = other->lsi;
            // A node with a zero HIT is dropped once its LSI is taken over; the loop breaks at
            // once, so other->next is never read after the removal.
            if (hit_is_zero(other->hit))
                remove_hi_node(&peer_hi_head, other->hit);
            break;
        }
        if (inOverlay(peer->lsi))
            return;
    }
    // Last resort: an LSI derived from the HIT. The list node is given the same one, so both stay
    // equal.
    peer->lsi = lsi_from_hit(peer->hit);
    if (entry != nullptr)
        entry->lsi = peer->lsi;
}

int find_next_source_address_for_destination(hipd_ctx* ctx, sockaddr_storage* out, const sockaddr* dst,
                                             const addr_entry** cursor)
{
    // The local address list is refreshed before each search.
    get_my_addresses(ctx);
    const addr_entry* start = nullptr;
    // With no cursor, a local start pointer stands in, so every such call searches from the head.
    const addr_entry** iterator = cursor != nullptr ? cursor : &start;
    int found = -1;
    {
        std::lock_guard<std::mutex> guard(local_addr_lock);
        // Walk on from the cursor to the next usable address of the family.
        for (const addr_entry* e = *iterator == nullptr ? local_addr_list : *iterator; e != nullptr; e = e->next) {
            if (e->addr.ss_family != dst->sa_family || e->status == ADDR_DELETED ||
                is_non_locator_address(asConstAddr(e->addr)))
                continue;
            *out = e->addr;
            *iterator = e->next;
            found = 0;
            break;
        }
    }
    // Only a failed search that began at the head is logged, so a caller that walks past the last
    // usable address with a cursor is not logged.
    if (found < 0 && (cursor == nullptr || *cursor == nullptr)) {
        char text[64];
        nk_clog(BasicLog::INFO, "%s(): No suitable source address found for peer (%s)\n",
                "find_next_source_address_for_destination", sockaddr_to_str(dst, text, sizeof text));
        std::lock_guard<std::mutex> guard(local_addr_lock);
        log_addrlist(BasicLog::INFO, "=== my addresses: ", local_addr_list);
    }
    return found;
}

int bex_dh_secret(hip_assoc* assoc, int group_size, const char* caller)
{
    // The shared secret is derived from the association's own DH key and the peer's public value.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, assoc->dh, nullptr);
    size_t len = 0;
    uint8_t* secret = nullptr;
    int result = -1;
    // DH padding is on, so the secret keeps its leading zero bytes and its length is the full
    // prime length. The first derive call with a null buffer only reports that length.
    if (pctx != nullptr && EVP_PKEY_derive_init(pctx) > 0 && EVP_PKEY_CTX_set_dh_pad(pctx, 1) > 0 &&
        EVP_PKEY_derive_set_peer(pctx, assoc->peer_dh) > 0 && EVP_PKEY_derive(pctx, nullptr, &len) > 0) {
        secret = static_cast<uint8_t*>(OPENSSL_zalloc(len));
        if (secret == nullptr) {
            nk_clog(BasicLog::WARNING, "%s malloc() error", caller);
        } else if (EVP_PKEY_derive(pctx, secret, &len) > 0) {
            // A length other than the group size only warns; the secret is still used.
            if (static_cast<int>(len) != group_size)
                nk_clog(BasicLog::WARNING, "Warning: secret key len = %d,expected %d\n", static_cast<int>(len),
                        group_size);
            result = set_secret_key(secret, static_cast<int>(len), assoc);
            // If set_secret_key fails, the buffer is cleansed and freed below. Any OpenSSL failure
            // returns -1 with no key set.
            if (result == 0)
                secret = nullptr; // the association owns it now
        }
    }
    if (secret != nullptr)
        OPENSSL_clear_free(secret, len);
    EVP_PKEY_CTX_free(pctx);
    return result;
}

int bex_choose_transform(const hip_assoc* assoc, const hip_param& param, bool esp)
{
    int skip = esp ? 1 : 0; // the ESP list starts after a reserved field
    // The IDs are 2-byte big-endian values. For ESP the first 2 bytes are skipped; e.g. an ESP
    // parameter of length 6 gives count 2, with IDs at bytes 2–3 and 4–5.
    int count = param.length / 2 - skip;
    // Too many IDs only warn; all count entries are still read.
    if (count > HIP_TRANSFORMS_MAX)
        nk_clog(BasicLog::WARNING, "Warning: There are %d transforms present but the maximum number is %d.\n", count,
                HIP_TRANSFORMS_MAX);
    int chosen = 0;
    for (int i = 0; i < count; ++i) {
        uint16_t id = static_cast<uint16_t>(param.value[2 * (i + skip)] << 8 | param.value[2 * (i + skip) + 1]);
        if (id < 1 || id > HIP_TRANSFORMS_MAX) {
            nk_clog(BasicLog::WARNING, "Ignoring invalid transform (%d).\n", id);
            continue;
        }
        // HIP IDs map to bit id of available_transforms and ESP IDs to bit 13+id; e.g. ESP ID 1
        // tests bit 14.
        int bit = esp ? 13 + id : id;
        // The first acceptable ID in the peer's order wins. The loop keeps going only to log
        // invalid IDs.
        if (chosen == 0 && (assoc->available_transforms & (1u << bit)) != 0)
            chosen = id;
    }
    if (chosen == 0)
        nk_clog(BasicLog::WARNING,
                "Couldn't find a suitable %s transform.  This error could indicate that hip.conf was not "
                "successfully loaded.\n",
                esp ? "ESP" : "HIP");
    return chosen;
}

void bex_unknown_param(const hip_param& param)
{
    nk_clog(BasicLog::WARNING, "Unknown TLV type %d, length %d.\n", param.type, param.length);
    // Only the log differs; callers decide whether a critical type drops the packet.
    if (tlv_is_critical(param.type))
        nk_clog(BasicLog::WARNING, "Unknown TLV has critical bit set, dropping packet.\n");
}

void bex_notify(hipd_ctx* ctx, hip_assoc* assoc, int type, const uint8_t* data, int len)
{
    // With no association, no NOTIFY is sent.
    if (assoc != nullptr)
        hip_send_notify(ctx, assoc, type, data, len);
}

void bex_notify_type(hipd_ctx* ctx, hip_assoc* assoc, uint16_t param_type)
{
    // The parameter type goes out as two big-endian bytes.
    uint8_t data[2] = {static_cast<uint8_t>(param_type >> 8), static_cast<uint8_t>(param_type)};
    bex_notify(ctx, assoc, NOTIFY_UNSUPPORTED_CRITICAL_PARAMETER_TYPE, data, sizeof data);
}

bool bex_short_packet(const char* caller, int len)
{
    // Returns true when the packet is too short for a HIP header; the log text names I1 whatever
    // the caller.
    if (len >= HIP_HDR_LEN)
        return false;
    nk_clog(BasicLog::WARNING, "%s can't read a full hiphdr from I1 because data_length(%d) < sizeof(hiphdr)(%zu)\n",
            caller, len, sizeof(hiphdr));
    return true;
}
