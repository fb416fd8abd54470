#pragma once

// Two own identities of one engine that run a base exchange against each
// other: alpha opens an association with bravo, every packet goes out through
// the recording datapath and the test hands it to the other side's handler.
// The fixture installs a plug-in whose answers come from the configured and
// denied lists below; the SADB records what the engine installs, moves and
// deletes.

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"
#include "hip/dh_cache.h"
#include "hip/espsp.h"
#include "hip/hip_assoc.h"
#include "hip/hip_bex.h"
#include "hip/hip_build.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_validate.h"
#include "hip/hipd_ctx.h"
#include "hip/i2_spent.h"
#include "hip/keymat.h"
#include "hip/r1_cache.h"
#include "support/HipcfgDouble.h"
#include "support/FakeDatapath.h"
#include "support/HipSigningIdentity.h"
#include "support/NkLogRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using hiptest::address;
using hiptest::sa;

// What the configuration plug-in knows: the peers it lists and those it
// refuses.
std::vector<hi_node*> g_configured;
std::set<hip_hit> g_denied;
// Relaying: whether this device relays, and the clients of its policy.
bool g_relayEnabled = false;
std::set<hip_hit> g_relayClients;
// The probes reported: relay HIT and relay address.
struct ProbeSent {
    hip_hit relay;
    sockaddr_in remote;
};
std::vector<ProbeSent> g_probesSent;
// A peer's relays, best first: pairs of relay address and local address.
std::vector<sockaddr_storage> g_probedRelays;
int g_relaysChanged = 0;

// One SA as the engine handed it to the SADB.
struct SaRecord {
    int direction;
    uint32_t spi;
    uint32_t e_type, e_keylen, a_type;
    Bytes e_key;
    std::string tag;
};
std::vector<SaRecord> g_sas;

// Address moves asked of the SADB: SPI and destination.
struct AddrUpdate {
    uint32_t spi;
    sockaddr_storage dst;
};
std::vector<AddrUpdate> g_moves;

// SA removals asked of the SADB: the SPI, and how many SAs had been added
// by then.
struct SaDelete {
    uint32_t spi;
    size_t sasBefore;
    bool operator==(const SaDelete&) const = default;
};
std::vector<SaDelete> g_deleted;

int recordMove(uint32_t spi, const sockaddr*, const sockaddr* dst)
{
    AddrUpdate move {spi, {}};
    memcpy(&move.dst, dst, dst->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    g_moves.push_back(move);
    return 0;
}

int recordSa(int, int direction, const sockaddr*, const sockaddr*, const sockaddr*, const sockaddr*, const sockaddr*,
             const sockaddr*, uint32_t spi, const uint8_t* e_key, uint32_t e_type, uint32_t e_keylen, const uint8_t*,
             uint32_t a_type, uint32_t, int64_t, int, int, uint8_t, uint64_t*, void*, const char* tag)
{
    g_sas.push_back({direction, spi, e_type, e_keylen, a_type, Bytes(e_key, e_key + e_keylen), tag});
    return 0;
}

int getPeerNode(hi_node* out, const hip_hit& peer)
{
    for (hi_node* known : g_configured) {
        if (hit_equal(known->hit, peer)) {
            out->hit = known->hit;
            out->lsi = known->lsi;
            memcpy(out->name, known->name, sizeof out->name);
            out->name_len = known->name_len;
            return 0;
        }
    }
    return -1;
}
int allowed_peers(const hip_hit&, const hip_hit& peer)
{
    return g_denied.count(peer) == 0;
}
int verifyCert(const char*, const hip_hit&)
{
    return 1;
}
int getCurrentUauthToken(char*, int)
{
    return 0;
}
int relayProbeReceived(const hip_hit&, const sockaddr*, const sockaddr*, uint64_t)
{
    return 0;
}
int isRelayEnabled()
{
    return g_relayEnabled ? 1 : 0;
}
// Any two clients in the relay policy may be relayed.
int relayAllowed(const hip_hit& a, const hip_hit& b)
{
    return g_relayEnabled && g_relayClients.count(a) != 0 && g_relayClients.count(b) != 0;
}
int inRelayPolicy(const hip_hit& hit)
{
    return g_relayClients.count(hit) != 0;
}
EVP_PKEY* peerHitToPubKey(const hip_hit& peer)
{
    for (hi_node* known : g_configured) {
        EVP_PKEY* key = known->rsa != nullptr ? known->rsa : known->dsa;
        if (hit_equal(known->hit, peer) && key != nullptr && EVP_PKEY_up_ref(key) == 1)
            return key;
    }
    return nullptr;
}
int relayProbeSent(const hip_hit& relay, const sockaddr*, const sockaddr* remote, uint64_t)
{
    g_probesSent.push_back({relay, *reinterpret_cast<const sockaddr_in*>(remote)});
    return 0;
}
int peerRelaysChanged(const hip_hit&, int)
{
    return g_relaysChanged;
}
// Called when the host's addresses changed under the relay probes.
std::function<void()> g_onRelayProbeReset;
void resetRelayProbes()
{
    if (g_onRelayProbeReset)
        g_onRelayProbeReset();
}
int nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int)
{
    for (hi_node* known : g_configured) {
        bool match = peer->sa_family == AF_INET6
                         ? memcmp(&reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, known->hit.data(), 16) == 0
                         : known->lsi.s_addr == reinterpret_cast<const sockaddr_in*>(peer)->sin_addr.s_addr;
        if (match && max > 0) {
            out[0] = known->addrs.addr;
            return 1;
        }
    }
    return -1;
}
// The peer's relays are those of the probed pairs.
int getRelayAddresses(const hip_hit&, sockaddr_storage* out, int max)
{
    int count = 0;
    for (size_t i = 0; i < g_probedRelays.size() && count < max; i += 2)
        out[count++] = g_probedRelays[i];
    return count;
}
int getProbedRelayAddresses(const hip_hit&, sockaddr_storage* out, int max)
{
    int slots = std::min(int(g_probedRelays.size()), max & ~1);
    std::copy(g_probedRelays.begin(), g_probedRelays.begin() + slots, out);
    return slots / 2;
}
int deviceAddressToHit(const sockaddr*, hip_hit*)
{
    return 1;
}
void setUnderlayIpAddress(const char*) {}

hipcfg_ops pluginOps()
{
    hipcfg_ops ops {};
    ops.getPeerNode = getPeerNode;
    ops.allowed_peers = allowed_peers;
    ops.verifyCert = verifyCert;
    ops.getCurrentUauthToken = getCurrentUauthToken;
    ops.relayProbeReceived = relayProbeReceived;
    ops.isRelayEnabled = isRelayEnabled;
    ops.relayAllowed = relayAllowed;
    ops.inRelayPolicy = inRelayPolicy;
    ops.peerHitToPubKey = peerHitToPubKey;
    ops.relayProbeSent = relayProbeSent;
    ops.peerRelaysChanged = peerRelaysChanged;
    ops.resetRelayProbes = resetRelayProbes;
    ops.nodrik2Llip = nodrik2Llip;
    ops.getRelayAddresses = getRelayAddresses;
    ops.getProbedRelayAddresses = getProbedRelayAddresses;
    ops.deviceAddressToHit = deviceAddressToHit;
    ops.setUnderlayIpAddress = setUnderlayIpAddress;
    return ops;
}

// The HIP packet of a recorded datagram (the UDP marker removed).
Bytes hipBytes(const testsupport::FakeDatapath::Packet& packet)
{
    return Bytes(packet.bytes.begin() + HIP_UDP_MARKER_LEN, packet.bytes.end());
}

// The NOTIFICATION of a NOTIFY packet: message type (-1 when the packet is
// no NOTIFY or has none) and data.
struct Notification {
    int type = -1;
    Bytes data;
};
inline Notification notificationOf(const Bytes& packet)
{
    Notification out;
    hip_param param;
    if (packet.size() < HIP_HDR_LEN || (packet[2] & 0x7f) != NOTIFY ||
        !hip_param_find(packet.data(), int(packet.size()), PARAM_NOTIFICATION, &param) || param.length < 4)
        return out;
    out.type = param.value[2] << 8 | param.value[3];
    out.data.assign(param.value + 4, param.value + param.length);
    return out;
}

hip_lsi lsi(const char* text)
{
    hip_lsi out {};
    inet_pton(AF_INET, text, &out);
    return out;
}

class HipBex : public ::testing::Test {
protected:
    testsupport::InstalledHipcfg installed {pluginOps()};

    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        hip_options_defaults();
        g_state.store(0);
        HCNF.dh_group = 2;
        HCNF.cookie_difficulty = 4;
        hip_transforms lists {};
        lists.hip = {9, 1};
        lists.esp = {11};
        hip_conf_publish_transforms(&HCNF, lists);
        alpha = testsupport::signingIdentity("BHI@1#alpha");
        bravo = testsupport::signingIdentity("BHI@1#bravo");
        ASSERT_TRUE(alpha && bravo);
        alpha->lsi = lsi("1.0.0.1");
        bravo->lsi = lsi("1.0.0.2");
        alpha->addrs.addr = addrA;
        bravo->addrs.addr = addrB;
        alpha->next = bravo.get();
        bravo->r1_gen_counter = 5; // its R1s carry R1_COUNTER
        my_hi_head = alpha.get();
        g_configured = {alpha.get(), bravo.get()};
        g_denied.clear();
        g_sas.clear();
        g_relayEnabled = false;
        g_relayClients.clear();
        g_probesSent.clear();
        g_probedRelays.clear();
        g_relaysChanged = 0;
        g_onRelayProbeReset = nullptr;

        hip_datapath_ops ops = hip_datapath();
        ops.sadb_add = recordSa;
        ops.sadb_update_spi_addrs = recordMove;
        ops.sadb_schedule_delete = [](uint32_t spi) {
            g_deleted.push_back({spi, g_sas.size()});
            return 0;
        };
        g_moves.clear();
        g_deleted.clear();
        hip_datapath_install(ops);
        ctx.output = datapath.output();
        ctx.netlink_fd = -1;
        local_addr_add(sa(address("10.0.0.1")), 2);
        ASSERT_EQ(hip_assoc_table_alloc(8, 0), 0);
        ASSERT_EQ(dh_cache_init(), 0);
        ASSERT_EQ(r1_cache_init(), 0);
        i2_spent_clear();
    }
    void TearDown() override
    {
        hip_assoc_table_free();
        r1_cache_free(alpha.get());
        r1_cache_free(bravo.get());
        dh_cache_free();
        while (peer_hi_head != nullptr) {
            hi_node* next = peer_hi_head->next;
            free_hi_node(peer_hi_head);
            peer_hi_head = next;
        }
        local_addr_remove(nullptr, -1);
        alpha->next = nullptr;
        my_hi_head = nullptr;
        g_configured.clear();
        i2_spent_clear();
        g_state.store(-1);
    }

    // The packets sent since the last call.
    std::vector<Bytes> takeSent()
    {
        std::vector<Bytes> out;
        for (const auto& packet : datapath.sent)
            out.push_back(hipBytes(packet));
        datapath.sent.clear();
        return out;
    }

    bool logged(const std::string& text) const
    {
        for (const std::string& line : log.lines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

    // Alpha's I1 answered by bravo's R1, alpha's I2 returned (not delivered).
    Bytes runToI2()
    {
        initiate_bex(&ctx, bravo->hit, "(data to send)");
        std::vector<Bytes> i1 = takeSent();
        EXPECT_EQ(i1.size(), 1u);
        if (i1.empty())
            return {};
        EXPECT_EQ(hip_parse_I1(&ctx, i1[0].data(), int(i1[0].size()), nullptr, sa(addrA), sa(addrB)), 0);
        std::vector<Bytes> r1 = takeSent();
        EXPECT_EQ(r1.size(), 1u);
        if (r1.empty())
            return {};
        initiator = find_hip_assoc_by_peer_hit(bravo->hit);
        EXPECT_NE(initiator, nullptr);
        EXPECT_EQ(hip_handle_R1(&ctx, r1[0].data(), int(r1[0].size()), initiator, sa(addrB), sa(addrA)), 0);
        std::vector<Bytes> i2 = takeSent();
        EXPECT_EQ(i2.size(), 1u);
        return i2.empty() ? Bytes {} : i2[0];
    }

    // Bravo's handling of an I2: its result, with what it sent.
    int deliverI2(Bytes i2, hip_assoc** responder)
    {
        *responder = nullptr;
        return hip_handle_I2(&ctx, i2.data(), int(i2.size()), responder, sa(addrA), sa(addrB));
    }

    // The I2 rebuilt without the parameters of that type (0: none) and with
    // the whole parameter extra (if any) before the first of a higher type,
    // its HMAC and signature made again with alpha's keys, so only the change
    // is wrong.
    Bytes rebuiltI2(const Bytes& i2, uint16_t drop, const Bytes& extra = {})
    {
        Bytes out(HIP_I2_MAX, 0);
        memcpy(out.data(), i2.data(), HIP_HDR_LEN);
        int len = HIP_HDR_LEN, offset = HIP_HDR_LEN;
        uint16_t extraType = extra.empty() ? 0 : uint16_t(extra[0] << 8 | extra[1]);
        hip_param param;
        while (hip_param_next(i2.data(), int(i2.size()), &offset, &param) == 1) {
            if (param.type == drop || param.type >= PARAM_HMAC)
                continue;
            if (extraType != 0 && param.type > extraType) {
                memcpy(out.data() + len, extra.data(), extra.size());
                len += int(extra.size());
                extraType = 0;
            }
            int size = tlv_padded_len(param.length);
            memcpy(out.data() + len, i2.data() + param.offset, size);
            len += size;
        }
        set_hip_length(out.data(), len);
        if (drop != PARAM_HMAC)
            len += build_tlv_hmac(initiator, out.data(), len, PARAM_HMAC);
        set_hip_length(out.data(), len);
        len += build_tlv_signature(initiator->hi, initiator->hip_transform, out.data(), len);
        set_hip_length(out.data(), len);
        out.resize(len);
        return out;
    }

    // Bravo's R2 delivered to alpha's association.
    void deliverR2()
    {
        std::vector<Bytes> r2 = takeSent();
        ASSERT_EQ(r2.size(), 1u);
        ASSERT_EQ(hip_handle_R2(&ctx, r2[0].data(), int(r2[0].size()), initiator), 0);
    }

    // A whole exchange: alpha's association ESTABLISHED and bravo's (R2_SENT)
    // returned, with the I2 that made it; none when a step failed.
    hip_assoc* establish(Bytes* i2Out = nullptr)
    {
        Bytes i2 = runToI2();
        hip_assoc* responder = nullptr;
        if (i2.empty() || deliverI2(i2, &responder) != 0) {
            ADD_FAILURE() << "I2 not accepted";
            return nullptr;
        }
        deliverR2();
        if (i2Out != nullptr)
            *i2Out = i2;
        return initiator->state == ESTABLISHED ? responder : nullptr;
    }

    // Alpha, the initiator, loses its association and its key pair as a
    // restart does: its next exchange offers a new Diffie-Hellman value.
    // With keepKeyPair it only drops the association (its SAs) and offers
    // the same value again.
    void initiatorStartsOver(bool keepKeyPair)
    {
        EVP_PKEY* used = initiator != nullptr ? initiator->dh : nullptr;
        if (initiator != nullptr)
            free_hip_assoc(initiator);
        initiator = nullptr;
        for (dh_cache_entry* entry = dh_cache; entry != nullptr; entry = entry->next)
            entry->is_current = keepKeyPair && entry->dh == used;
    }

    // establish(), then the responder's association ESTABLISHED too (as the
    // peer's first packet after the exchange makes it) and the log cleared.
    hip_assoc* establishBoth()
    {
        hip_assoc* responder = establish();
        if (responder != nullptr)
            set_state(responder, ESTABLISHED);
        log.clear();
        return responder;
    }

    testsupport::NkLogRecorder log;
    testsupport::FakeDatapath datapath;
    hipd_ctx ctx {};
    testsupport::HiNodePtr alpha, bravo;
    sockaddr_storage addrA = address("10.0.0.1", 10500);
    sockaddr_storage addrB = address("10.0.0.2", 10500);
    hip_assoc* initiator = nullptr;
};

} // namespace
