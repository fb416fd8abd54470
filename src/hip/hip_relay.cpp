// The relay: it answers the probes of its clients, checks and forwards HIP
// packets between two clients its policy lets it serve, learns the clients'
// addresses from signed packets, keeps a RELAYED association per client pair
// and installs the forwarding entries through which the datapath passes their
// ESP by SPI, never holding their keys.

#include "hip/hip_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/Clock.h"
#include "common/LogRateLimiter.h"
#include "device/nk_bridge.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_build.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_datapath.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_output.h"
#include "hip/hip_peer.h"
#include "hip/hip_util.h"
#include "hip/hip_validate.h"

namespace {

constexpr int kModeRelay = 5; // the SADB's relay mode
constexpr int kDirIn = 1;
constexpr uint8_t kAlgRsa = 5;

// Anyone who captured an I2 can send it again and again.
constinit LogRateLimiter g_spent_log;
constexpr char kSpentI2[] = "Relay dropping [%s] from %s, it repeats one whose exchange already completed%s\n";

std::string hitText(const hip_hit& hit)
{
    char text[INET6_ADDRSTRLEN];
    return hit_to_str(hit, text) == 0 ? text : "(?)";
}

std::string addrText(const sockaddr* addr)
{
    char text[64];
    return sockaddr_to_str(addr, text, sizeof text);
}

// Common bits of two addresses of one family, from the first.
int commonPrefix(const sockaddr* a, const sockaddr* b)
{
    int len = 0;
    const uint8_t* x = sockaddr_addr_bytes(a, &len);
    int other = 0;
    const uint8_t* y = sockaddr_addr_bytes(b, &other);
    if (x == nullptr || y == nullptr || len != other)
        return -1;
    int bits = 0;
    for (int i = 0; i < len; ++i) {
        uint8_t diff = x[i] ^ y[i];
        if (diff == 0) {
            bits += 8;
            continue;
        }
        while ((diff & 0x80) == 0) {
            ++bits;
            diff = static_cast<uint8_t>(diff << 1);
        }
        break;
    }
    return bits;
}

// The local address towards dst: with an interface (if_index above 0) the
// first usable one of that interface and group; without (an address from the
// configuration, never seen on a packet), the one sharing the longest prefix
// with dst.
int sourceTowards(const sockaddr* dst, int if_index, int lm_grp, sockaddr_storage* out)
{
    std::lock_guard<std::mutex> guard(local_addr_lock);
    const addr_entry* best = nullptr;
    int bestBits = -1;
    for (const addr_entry* e = local_addr_list; e != nullptr; e = e->next) {
        if (e->addr.ss_family != dst->sa_family || e->status == ADDR_DELETED ||
            is_non_locator_address(sockaddr_of(e->addr)))
            continue;
        if (if_index > 0) {
            if (e->if_index == if_index && e->lm_grp == lm_grp) {
                best = e;
                break;
            }
            continue;
        }
        int bits = commonPrefix(sockaddr_of(e->addr), dst);
        if (bits > bestBits) {
            best = e;
            bestBits = bits;
        }
    }
    if (best == nullptr)
        return -1;
    *out = best->addr;
    set_port_if_zero(reinterpret_cast<sockaddr*>(out), HCNF.udp_port);
    return 0;
}

// The client's identity from the peer list, or made from the plug-in's
// record; none when the plug-in does not know the HIT.
hi_node* clientIdentity(const hip_hit& hit)
{
    hi_node* node = find_hi_node(peer_hi_head, hit);
    if (node != nullptr)
        return node;
    node = new_hi_node();
    if (node == nullptr || hipcfg_getPeerNode(node, hit) < 0) {
        if (node != nullptr)
            free_hi_node(node);
        return nullptr;
    }
    node->hit = hit;
    append_hi_node(&peer_hi_head, node);
    return node;
}

// The client's public key from the plug-in when the identity has none.
bool clientKey(hi_node* client)
{
    if (client->rsa != nullptr || client->dsa != nullptr)
        return true;
    EVP_PKEY* key = hipcfg_peerHitToPubKey(client->hit);
    if (key == nullptr)
        return false;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        client->rsa = key;
        client->algorithm = kAlgRsa;
    } else {
        client->dsa = key;
        client->algorithm = HI_ALG_DSA;
    }
    return true;
}

// The learned address of the family, else any learned one; none without.
const addr_entry* learnedAddress(const hi_node* client, int family)
{
    const addr_entry* any = nullptr;
    for (const addr_entry* e = &client->addrs; e != nullptr; e = e->next) {
        if (!sockaddr_is_ip(sockaddr_of(e->addr)))
            continue;
        if (e->addr.ss_family == family)
            return e;
        if (any == nullptr)
            any = e;
    }
    return any;
}

// The learned address of exactly that family, or none.
const addr_entry* learnedOfFamily(const hi_node* client, int family)
{
    for (const addr_entry* e = &client->addrs; e != nullptr; e = e->next)
        if (e->addr.ss_family == family)
            return e;
    return nullptr;
}

// A destination the relay has not heard from yet: its address from the
// configuration, of the family when it has one.
bool configuredAddress(const hip_hit& hit, int family, sockaddr_storage* out)
{
    sockaddr_storage key {};
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&key), hit);
    sockaddr_storage addrs[HIP_PEER_ADDR_MAX];
    int count = hipcfg_nodrik2Llip(sockaddr_of(key), addrs, HIP_PEER_ADDR_MAX, 1);
    int chosen = -1;
    for (int i = 0; i < count; ++i) {
        if (!sockaddr_is_ip(sockaddr_of(addrs[i])))
            continue;
        if (chosen < 0 || (addrs[i].ss_family == family && addrs[chosen].ss_family != family))
            chosen = i;
    }
    if (chosen < 0)
        return false;
    *out = addrs[chosen];
    return true;
}

// Where the relay reaches a client, with the interface and group it learned
// the address on (0 for an address from the configuration).
struct ClientPlace {
    sockaddr_storage addr {};
    int if_index = 0;
    int lm_grp = 0;
};

// For a packet that came over a family: the client's learned address of the
// family, else any learned one, else (a client not heard from yet) the
// configured one; port udp_port when it has none. Both where the relay sends
// a packet and where an R1 must come from for its puzzle to count: the
// responder answers from where its I1 went.
bool reachedAt(const hi_node* client, int family, ClientPlace* out)
{
    ClientPlace place;
    if (const addr_entry* learned = learnedAddress(client, family)) {
        place = {learned->addr, learned->if_index, learned->lm_grp};
    } else if (!configuredAddress(client->hit, family, &place.addr)) {
        return false;
    }
    set_port_if_zero(reinterpret_cast<sockaddr*>(&place.addr), HCNF.udp_port);
    *out = place;
    return true;
}

// The RELAYED association of the pair (lower HIT first), refreshed.
hip_assoc* relayedAssociation(const hip_hit& a, const hip_hit& b, const char* caller)
{
    bool aLower = hit_cmp(a, b) < 0;
    hip_assoc* assoc = find_or_init_hip_association(aLower ? &a : &b, aLower ? &b : &a);
    if (assoc == nullptr)
        return nullptr;
    uint64_t now = static_cast<uint64_t>(Clock::monotonicMicros());
    if (assoc->state == UNASSOCIATED) {
        set_state(assoc, RELAYED);
        assoc->state_time = now;
        assoc->use_time_in = now;
        assoc->use_time_out = now;
    } else if (assoc->state == RELAYED) {
        assoc->use_time_in = now;
        assoc->use_time_out = now;
    } else {
        nk_clog(BasicLog::WARNING,
                "%s: HIP association state is %s, but expected it to UNASSOCIATED or HIP_STATE_RELAYED\n", caller,
                hip_state_name(assoc));
    }
    return assoc;
}

// Sender and receiver of a packet of the pair may no longer be relayed: the
// forwarding entries of a refreshing packet (UPDATE, NOTIFY) go.
void removeStaleEntries(const hiphdr* hdr)
{
    uint32_t spis[2] = {hip_datapath().sadb_relay_spi(hdr->hit_sndr, hdr->hit_rcvr),
                        hip_datapath().sadb_relay_spi(hdr->hit_rcvr, hdr->hit_sndr)};
    if (spis[0] == 0 && spis[1] == 0) {
        nk_clog(BasicLog::INFO, "no SADB forwarding entries found for this HIP packet\n");
        return;
    }
    std::string list;
    for (uint32_t spi : spis) {
        if (spi == 0)
            continue;
        char one[16];
        std::snprintf(one, sizeof one, "0x%x ", spi);
        list += one;
    }
    nk_clog(BasicLog::INFO, "removing stale SADB entry for SPI(s) [ %s]\n", list.c_str());
    for (uint32_t spi : spis) {
        if (spi != 0)
            hip_datapath().sadb_schedule_delete(spi);
    }
}

// The forwarding entry towards a client follows its new address.
void followClient(const hip_hit& client, const hip_hit& other, const sockaddr_storage& previous, const sockaddr* now)
{
    uint32_t spi = hip_datapath().sadb_relay_spi(client, other);
    if (spi == 0 || !sockaddr_is_ip(sockaddr_of(previous)))
        return;
    int result = hip_datapath().sadb_rewrite_relay_dst(spi, sockaddr_of(previous), now);
    if (result < 0) {
        nk_clog(BasicLog::WARNING, "%s: failed to update SADB entry SPI 0x%x address\n",
                "hip_sadb_update_hitpair_addrs", spi);
        return;
    }
    if (result == 1) {
        std::string before = hip_addr_to_str(sockaddr_of(previous));
        nk_clog(BasicLog::INFO, "updating SADB entry SPI 0x%x from address:port %s:%u to %s:%u\n", spi, before.c_str(),
                ntohs(sockaddr_port(sockaddr_of(previous))), hip_addr_to_str(now), ntohs(sockaddr_port(now)));
    }
}

// A client is where a packet new to the relay came from: its learned address
// and the forwarding entry towards it follow.
void moveClient(hi_node* client, const hip_hit& other, const sockaddr* addr, int if_index, const char* label)
{
    sockaddr_storage previous;
    if (relay_client_address_learning(client, &previous, addr, if_index, label) == 1)
        followClient(client->hit, other, previous, addr);
}

// A client's new SPI is taken when a live entry of anything but the pair's
// direction towards that client already has it.
bool spiTakenElsewhere(hip_spi spi, const hip_hit& owner, const hip_hit& other)
{
    return hip_datapath().sadb_spi_in_use(spi) == 1 && hip_datapath().sadb_relay_spi(owner, other) != spi;
}

// One direction of a relayed pair: the client that owns the SPI (its HIT
// greater than the other's when ownerGreater) and its peer.
struct RelayDirection {
    hip_assoc* assoc;
    hi_node* owner;
    const hip_hit& other;
    bool ownerGreater;
};

// Adds (or renews) the forwarding entry for the owner's SPI towards the
// owner's address, learned on if_index. A followed rekey keeps the SPI its
// UPDATE names as replaced (not 0) as the owner's previous one. False when
// another pair holds the SPI.
bool installEntry(const RelayDirection& d, hip_spi spi, const sockaddr* ownerAddr, int if_index, const char* name,
                  hip_spi replaced = 0)
{
    hip_spi& current = d.ownerGreater ? d.assoc->spi_out : d.assoc->spi_in;
    relay_client_freshness& client = d.assoc->relay_clients[d.ownerGreater ? 1 : 0];
    // An UPDATE naming the replaced SPI (sent before the rekey was done)
    // renews its entry but leaves the newer SPI current.
    if (spi != client.previous_spi) {
        // The current SPI is not always the one replaced: a saved state
        // without order may have made the association before the client's
        // restart current, and the live one previous, on its own SEQs.
        // Those SEQs are the association's from now on.
        if (replaced != 0 && replaced != spi && current != spi) {
            if (replaced != current && client.previous_unordered) {
                client.has_seq = client.previous_has_seq;
                client.seq = client.previous_seq;
            }
            client.previous_spi = replaced;
            client.previous_unordered = 0;
        }
        current = spi;
    }
    sockaddr_storage back {};
    back.ss_family = ownerAddr->sa_family;
    if (relay_source_address(&back, d.owner) != 0)
        return true;
    sockaddr_storage ownerHit {}, otherHit {}, inner {};
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&ownerHit), d.owner->hit);
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&otherHit), d.other);
    lsi_to_sockaddr(reinterpret_cast<sockaddr*>(&inner), d.owner->lsi);
    int added =
        hip_datapath().sadb_add(kModeRelay, kDirIn, sockaddr_of(ownerHit), sockaddr_of(otherHit), sockaddr_of(back),
                                ownerAddr, sockaddr_of(inner), sockaddr_of(inner), spi, nullptr, 0, 0, nullptr, 0, 0,
                                relay_entry_lifetime(), d.assoc->slot, if_index, d.assoc->uauth_allowed,
                                assoc_bandwidth_ring(d.assoc, d.ownerGreater ? 2 : 1), nullptr, "handle");
    if (added == -3) {
        nk_clog(BasicLog::WARNING, "Relay dropping [%s] duplicate SPI 0x%x\n", name, spi);
        return false;
    }
    if (added == 0 || added == -2) {
        std::string local = hip_addr_port_to_str(sockaddr_of(back));
        nk_clog(BasicLog::INFO,
                "Relay added forwarding state for SPI 0x%08x %s -> %s, underlay forwarding: %s %s, "
                "hip_assoc=%d\n",
                spi, hitText(d.owner->hit).c_str(), hitText(d.other).c_str(), local.c_str(),
                hip_addr_port_to_str(ownerAddr), d.assoc->slot);
    }
    return true;
}

// The probe of a client: the premade R1 (controls 0x0002) answers it when
// the sender is one this relay serves. Nothing is learned from it: a probe
// is unsigned.
void answerProbe(hipd_ctx* ctx, const hiphdr* hdr, const char* name, const sockaddr* src, const sockaddr* dst)
{
    hi_node* own = find_hi_node(my_hi_head, hdr->hit_rcvr);
    if (own == nullptr) {
        nk_clog(BasicLog::INFO, "Rx [%s], receiver HIT is not mine\n", name);
        return;
    }
    if (!hipcfg_inRelayPolicy(hdr->hit_sndr))
        return;
    errno = 0;
    int sent = hip_send_R1(ctx, dst, src, hdr->hit_sndr, own, HIP_CONTROL_PROBE);
    if (sent <= 0) {
        nk_clog(BasicLog::WARNING, "Rx [%s(PROBE)], Tx R1 failed: %s\n", name, std::strerror(errno));
        return;
    }
    nk_clog(BasicLog::DEBUG, "Rx [%s(PROBE)] from %s, Tx R1 (%d bytes)\n", name, hitText(hdr->hit_sndr).c_str(), sent);
}

// An I1 is unsigned, so nothing is learned from it; its source only gets the
// R1 that answers it.
void noteI1(relay_client_freshness& initiator, const sockaddr* src, int if_index, int64_t now)
{
    initiator.i1_src = sockaddr_copy(src);
    initiator.i1_if_index = if_index;
    initiator.i1_time = now;
}

// The R1 goes also where the initiator's last I1 came from, when that is not
// where the relay holds the initiator: a client held at a wrong address
// (moved in error, or moved itself without an UPDATE the relay could
// follow) comes back by an exchange of its own. Once per I1, and once per
// pair in a few seconds: an I1's source is not verified, and a spoofed I1 of
// 40 bytes would otherwise draw an R1 of about 860 to whatever address it
// names. The client's I1 retransmissions come further apart.
void alsoToI1Source(hipd_ctx* ctx, hip_assoc* pair, bool lowerInitiates, const uint8_t* packet, int len,
                    const sockaddr* to, int64_t now)
{
    constexpr int64_t kI1Answered = 30 * 1000000LL; // the I1's retransmissions end before
    constexpr int64_t kOncePerPair = 3 * 1000000LL;
    relay_client_freshness& initiator = pair->relay_clients[lowerInitiates ? 0 : 1];
    if (initiator.i1_time == 0 || now - initiator.i1_time > kI1Answered)
        return;
    sockaddr_storage i1Src = initiator.i1_src;
    int ifIndex = initiator.i1_if_index;
    initiator.i1_time = 0;
    if (sockaddr_same_endpoint(sockaddr_of(i1Src), to))
        return;
    if (pair->relay_r1_to_i1_source_time != 0 && now - pair->relay_r1_to_i1_source_time < kOncePerPair)
        return;
    int lmGrp = 0;
    sockaddr_storage via {};
    if (!local_addr_value_by_ifindex(ifIndex, &lmGrp) || sourceTowards(sockaddr_of(i1Src), ifIndex, lmGrp, &via) != 0)
        return;
    pair->relay_r1_to_i1_source_time = now;
    nk_clog(BasicLog::INFO, "Relay [HIP_R1] also to the I1's source %s\n", hip_addr_port_to_str(sockaddr_of(i1Src)));
    hip_send(ctx, packet, len, sockaddr_of(via), sockaddr_of(i1Src), nullptr, false);
}

} // namespace

int hip_parse_for_relay(const uint8_t* packet, int len, const hi_node* sender, hip_spi* spi)
{
    if (len < HIP_HDR_LEN) {
        nk_clog(BasicLog::WARNING,
                "%s can't read a full hiphdr from I1 because data_length(%d) < sizeof(hiphdr)(%zu)\n",
                "hip_parse_for_relay", len, sizeof(hiphdr));
        return RELAY_PARSE_BAD;
    }
    const auto* header = reinterpret_cast<const hiphdr*>(packet);
    if (header->hdr_len < 5)
        return RELAY_PARSE_UNSIGNED;
    int total = std::min(hip_packet_len(header), len);
    // Checked on a copy: the packet is forwarded exactly as it came.
    std::vector<uint8_t> copy(packet, packet + total);
    auto* hdr = reinterpret_cast<hiphdr*>(copy.data());
    int suite = 0;
    int offset = HIP_HDR_LEN, previous = 0;
    hip_param param;
    int more = 0;
    while ((more = hip_param_next_checked(copy.data(), total, &offset, &param, &previous, "R1")) > 0) {
        if (param.type == PARAM_HIP_TRANSFORM && suite == 0 && param.length >= 2) {
            suite = read_be16(param.value);
        } else if (param.type == PARAM_PUZZLE) {
            // Signed with opaque and #I zero.
            std::memset(copy.data() + param.offset + 6, 0, sizeof(tlv_puzzle) - 6);
        } else if (param.type == PARAM_HIP_SIGNATURE || param.type == PARAM_HIP_SIGNATURE_2) {
            hdr->checksum = 0;
            if (param.type == PARAM_HIP_SIGNATURE_2)
                hdr->hit_rcvr = hip_hit {};
            set_hip_length(copy.data(), param.offset);
            if (sender == nullptr ||
                validate_signature(suite, copy.data(), param.offset, param, sender->dsa, sender->rsa) != 0) {
                nk_clog(BasicLog::WARNING, "Relay signature verification failed for packet type %d\n",
                        header->packet_type);
                return RELAY_PARSE_BAD;
            }
            hip_spi old_spi = 0;
            if (header->packet_type != HIP_R1)
                relay_esp_info_spis(packet, total, &old_spi, spi);
            return RELAY_PARSE_SIGNED;
        }
    }
    return more < 0 ? RELAY_PARSE_BAD : RELAY_PARSE_UNSIGNED;
}

int relay_client_address_learning(hi_node* client, sockaddr_storage* previous, const sockaddr* addr, int if_index,
                                  const char* label)
{
    std::memset(previous, 0, sizeof *previous);
    addr_entry* entry = &client->addrs;
    if (sockaddr_is_ip(sockaddr_of(entry->addr)) && entry->addr.ss_family != addr->sa_family) {
        if (entry->next == nullptr) {
            entry->next = static_cast<addr_entry*>(calloc(1, sizeof(addr_entry)));
            if (entry->next == nullptr) {
                nk_clog(BasicLog::ERROR, "%s calloc error\n", "relay_client_address_learning");
                return 0;
            }
        }
        entry = entry->next;
    }
    if (sockaddr_same_endpoint(sockaddr_of(entry->addr), addr) && sockaddr_port(addr) != 0)
        return 0;
    int lm_grp = 0;
    if (!local_addr_value_by_ifindex(if_index, &lm_grp)) {
        nk_clog(BasicLog::WARNING, "Rx [%s] relay: local address info not available interface (%d)\n", label, if_index);
        return 0;
    }
    std::string before = addrText(sockaddr_of(entry->addr));
    nk_clog(BasicLog::INFO, "Rx [%s] relay updating peer <%s> address:port (%s) to (%s) (i=%d,g=%d)\n", label,
            hitText(client->hit).c_str(), before.c_str(), addrText(addr).c_str(), if_index, lm_grp);
    if (sockaddr_is_ip(sockaddr_of(entry->addr)))
        *previous = entry->addr;
    entry->addr = sockaddr_copy(addr);
    entry->if_index = if_index;
    entry->lm_grp = lm_grp;
    entry->status = ADDR_ACTIVE;
    entry->creation_time = static_cast<uint64_t>(Clock::monotonicMicros());
    return 1;
}

int relay_source_address(sockaddr_storage* out, const hi_node* client)
{
    const addr_entry* entry = &client->addrs;
    if (entry->addr.ss_family != out->ss_family)
        entry = entry->next;
    if (entry == nullptr || entry->addr.ss_family != out->ss_family || !sockaddr_is_ip(sockaddr_of(entry->addr)))
        return -1;
    return sourceTowards(sockaddr_of(entry->addr), entry->if_index, entry->lm_grp, out);
}

int64_t relay_entry_lifetime()
{
    constexpr int64_t kSecond = 1000000;
    if (HCNF.relay_keep_alive_interval > 0)
        return 3 * kSecond * HCNF.relay_keep_alive_interval;
    // No keepalives pass a relay whose clients send none: an entry idle for
    // a lifetime of 0 would go within a second, while its ESP still flows.
    return kSecond * (HCNF.ual > 0 ? HCNF.ual : HIP_UAL_DEFAULT);
}

void hip_handle_relay(hipd_ctx* ctx, const uint8_t* data, int len, const hiphdr* hdr, const sockaddr* src,
                      const sockaddr* dst, int in_ifindex)
{
    const char* name = packet_type_name(hdr->packet_type);
    if (!hipcfg_isRelayEnabled())
        return;
    int offset = hip_hdr_offset(data, len, src->sa_family);
    if (offset < 0 || len - offset < HIP_HDR_LEN)
        return;
    const uint8_t* packet = data + offset;
    int packetLen = std::min(hip_packet_len(hdr), len - offset);
    bool probe = (ntohs(hdr->control) & HIP_CONTROL_PROBE) != 0;
    if (hdr->packet_type == HIP_I1 && probe) {
        answerProbe(ctx, hdr, name, src, dst);
        return;
    }
    if (!hipcfg_relayAllowed(hdr->hit_sndr, hdr->hit_rcvr)) {
        nk_clog(BasicLog::INFO, "Rx [%s] Could not find a relay client for the HIT pair <%s>, <%s>\n", name,
                hitText(hdr->hit_sndr).c_str(), hitText(hdr->hit_rcvr).c_str());
        if (hdr->packet_type == UPDATE || hdr->packet_type == NOTIFY)
            removeStaleEntries(hdr);
        return;
    }
    hi_node* target = clientIdentity(hdr->hit_rcvr);
    if (target == nullptr) {
        nk_clog(BasicLog::INFO, "Rx [%s] relay destination HI unknown\n", name);
        return;
    }
    ClientPlace to;
    if (!reachedAt(target, src->sa_family, &to)) {
        nk_clog(BasicLog::INFO, "Rx [%s] Relay missing client address for <%s>\n", name,
                hitText(hdr->hit_rcvr).c_str());
        return;
    }
    hi_node* source = clientIdentity(hdr->hit_sndr);
    if (source == nullptr) {
        nk_clog(BasicLog::INFO, "Rx [%s] relay source HI unknown\n", name);
        return;
    }
    hip_spi spi = 0;
    bool verified = false;
    if (hdr->packet_type != HIP_I1) {
        if (!clientKey(source))
            nk_clog(BasicLog::WARNING, "Rx [%s] Relay client public key is unknown\n", name);
        int parsed = hip_parse_for_relay(packet, packetLen, source, &spi);
        if (parsed == RELAY_PARSE_BAD)
            return;
        if (parsed == RELAY_PARSE_UNSIGNED) {
            nk_clog(BasicLog::WARNING, "Rx [%s] without a signature\n", name);
            return;
        }
        verified = true;
    }
    bool senderGreater = hit_cmp(hdr->hit_sndr, hdr->hit_rcvr) > 0;
    hip_assoc* assoc = relayedAssociation(hdr->hit_sndr, hdr->hit_rcvr, "hip_handle_relay");
    // The I2's SPI gets its entry only with the R2: another pair's SPI is
    // refused before the I2 goes on.
    if (hdr->packet_type == HIP_I2 && spi != 0 && spiTakenElsewhere(spi, hdr->hit_sndr, hdr->hit_rcvr)) {
        nk_clog(BasicLog::WARNING, "Relay dropping [%s] duplicate SPI 0x%x\n", name, spi);
        return;
    }
    int64_t now = Clock::monotonicMicros();
    if (hdr->packet_type == HIP_I1 && assoc != nullptr)
        noteI1(assoc->relay_clients[senderGreater ? 1 : 0], src, in_ifindex, now);
    // Only a verified packet that a replay could not have brought moves a
    // client: the same signed packet sent again from elsewhere must not
    // divert its traffic.
    relay_held_i2 answered {};
    int verdict = RELAY_MOVES_NOTHING;
    if (verified) {
        ClientPlace senderAt;
        bool reachable = reachedAt(source, src->sa_family, &senderAt);
        i2_digest digest {};
        bool haveDigest = hdr->packet_type == HIP_I2 && i2_spent_digest(packet, packetLen, &digest);
        relay_packet_path path {spi,
                                src,
                                in_ifindex,
                                sockaddr_of(to.addr),
                                reachable ? sockaddr_of(senderAt.addr) : nullptr,
                                haveDigest ? &digest : nullptr,
                                now};
        verdict = relay_packet_verdict(assoc, senderGreater, packet, packetLen, &path, &answered);
    }
    if (verdict == RELAY_I2_SPENT) {
        // No one needs it: the responder drops a spent I2, and its answer
        // to the current one would race the R2 of the newer exchange held.
        if (LogRateLimiter::Line line = g_spent_log.admit(kSpentI2, src))
            nk_clog(BasicLog::WARNING, kSpentI2, name, hip_addr_port_to_str(src), line.suffix());
        return;
    }
    bool senderMoves = verdict == RELAY_SENDER_MOVES || verdict == RELAY_EXCHANGE_DONE;
    if (verdict == RELAY_EXCHANGE_DONE) {
        // The R2 completes the exchange of the I2 it answers: that I2's
        // sender is where the I2 came from, and the R2 goes there.
        moveClient(target, hdr->hit_sndr, sockaddr_of(answered.src), answered.if_index, "HIP_I2");
        if (answered.spi != 0)
            installEntry({assoc, target, hdr->hit_sndr, !senderGreater}, answered.spi, sockaddr_of(answered.src),
                         answered.if_index, "HIP_I2");
        reachedAt(target, src->sa_family, &to);
    }
    if (senderMoves)
        moveClient(source, hdr->hit_rcvr, src, in_ifindex, name);
    sockaddr_storage via {};
    if (sourceTowards(sockaddr_of(to.addr), to.if_index, to.lm_grp, &via) != 0) {
        nk_clog(BasicLog::WARNING, "Rx [%s] Relay could not find an IPv%s source address (for %s (%d/%d)\n", name,
                to.addr.ss_family == AF_INET ? "4" : "6", hip_addr_to_str(sockaddr_of(to.addr)), to.if_index,
                to.lm_grp);
        return;
    }
    {
        std::string from = hip_addr_port_to_str(src);
        std::string onward = hip_addr_port_to_str(sockaddr_of(to.addr));
        nk_clog(BasicLog::INFO, "Relay [%s] %s %s %s (via %s)\n", name, from.c_str(),
                senderGreater ? "=>" : "<=", onward.c_str(), hip_addr_port_to_str(sockaddr_of(via)));
    }
    // A packet that moves nothing names the pair's SPI at most to renew its
    // entry, which keeps the client's learned address; an I2 names its SPI
    // once the R2 answering it came.
    hip_spi* pairSpi = assoc == nullptr ? nullptr : senderGreater ? &assoc->spi_out : &assoc->spi_in;
    const addr_entry* client = learnedOfFamily(source, src->sa_family);
    bool renews = pairSpi != nullptr && spi == *pairSpi && client != nullptr;
    if (spi != 0 && assoc != nullptr && (senderMoves || renews)) {
        const sockaddr* owner = senderMoves ? src : sockaddr_of(client->addr);
        hip_spi replaced = 0, named = 0;
        if (verdict == RELAY_SENDER_MOVES)
            relay_esp_info_spis(packet, packetLen, &replaced, &named);
        if (!installEntry({assoc, source, hdr->hit_rcvr, senderGreater}, spi, owner, in_ifindex, name, replaced))
            return;
    }
    hip_send(ctx, packet, packetLen, sockaddr_of(via), sockaddr_of(to.addr), nullptr, false);
    if (hdr->packet_type == HIP_R1 && verified && assoc != nullptr)
        alsoToI1Source(ctx, assoc, senderGreater, packet, packetLen, sockaddr_of(to.addr), now);
}
