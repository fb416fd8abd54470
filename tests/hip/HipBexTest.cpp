// The base exchange between two own identities of one engine: alpha opens an
// association with bravo, every packet goes out through the recording
// datapath and is handed to the other side's handler, and the SAs both sides
// install are compared.

#include "hip/hip_bex.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"
#include "hip/dh_cache.h"
#include "hip/espsp.h"
#include "hip/hip_assoc.h"
#include "hip/hip_build.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hip_handlers.h"
#include "hip/hip_hi.h"
#include "hip/hip_validate.h"
#include "hip/hipd_ctx.h"
#include "hip/keymat.h"
#include "hip/r1_cache.h"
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

} // namespace

int hipcfg_getPeerNode(hi_node* out, const hip_hit& peer)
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
int hipcfg_allowed_peers(const hip_hit&, const hip_hit& peer)
{
    return g_denied.count(peer) == 0;
}
int hipcfg_verifyCert(const char*, const hip_hit&)
{
    return 1;
}
int hipcfg_getCurrentUauthToken(char*, int)
{
    return 0;
}
int hipcfg_relayProbeReceived(const hip_hit&, const sockaddr*, const sockaddr*, uint64_t)
{
    return 0;
}
int hipcfg_nodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int)
{
    auto lsi = reinterpret_cast<const sockaddr_in*>(peer)->sin_addr;
    for (hi_node* known : g_configured) {
        if (known->lsi.s_addr == lsi.s_addr && max > 0) {
            out[0] = known->addrs.addr;
            return 1;
        }
    }
    return -1;
}
int hipcfg_getRelayAddresses(const hip_hit&, sockaddr_storage*, int)
{
    return 0;
}
int hipcfg_getProbedRelayAddresses(const hip_hit&, sockaddr_storage*, int)
{
    return 0;
}
int hipcfg_deviceAddressToHit(const sockaddr*, hip_hit*)
{
    return 1;
}

namespace {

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
Notification notificationOf(const Bytes& packet)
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

    testsupport::NkLogRecorder log;
    testsupport::FakeDatapath datapath;
    hipd_ctx ctx {};
    testsupport::HiNodePtr alpha, bravo;
    sockaddr_storage addrA = address("10.0.0.1", 10500);
    sockaddr_storage addrB = address("10.0.0.2", 10500);
    hip_assoc* initiator = nullptr;
};

TEST_F(HipBex, WholeExchangeEstablishesMatchingSas)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    EXPECT_EQ(initiator->state, I2_SENT);
    hip_assoc* responder = nullptr;
    ASSERT_EQ(deliverI2(i2, &responder), 0);
    ASSERT_NE(responder, nullptr);
    EXPECT_EQ(responder->state, R2_SENT);
    std::vector<Bytes> r2 = takeSent();
    ASSERT_EQ(r2.size(), 1u);
    ASSERT_EQ(hip_handle_R2(&ctx, r2[0].data(), int(r2[0].size()), initiator), 0);
    EXPECT_EQ(initiator->state, ESTABLISHED);

    EXPECT_GE(initiator->spi_in, 0x100u);
    EXPECT_GE(initiator->spi_out, 0x100u);
    EXPECT_EQ(initiator->spi_out, responder->spi_in);
    EXPECT_EQ(initiator->spi_in, responder->spi_out);
    // The responder knows the initiator by its HIT only: the LSI made from it.
    EXPECT_EQ(responder->peer_hi->lsi.s_addr, lsi_from_hit(alpha->hit).s_addr);
    EXPECT_EQ(initiator->peer_hi->lsi.s_addr, bravo->lsi.s_addr);

    // Responder's pair first, then the initiator's; each SPI's two ends
    // carry the same key.
    ASSERT_EQ(g_sas.size(), 4u);
    for (const SaRecord& sa : g_sas) {
        EXPECT_EQ(sa.e_type, 20u);
        EXPECT_EQ(sa.a_type, 251u);
        EXPECT_EQ(sa.e_keylen, 36u);
        auto twin = std::find_if(g_sas.begin(), g_sas.end(), [&](const SaRecord& other) {
            return other.spi == sa.spi && other.direction != sa.direction;
        });
        ASSERT_NE(twin, g_sas.end());
        EXPECT_EQ(twin->e_key, sa.e_key);
    }
    for (const char* text : {"Initiate BEX (data to send) for HIT ", "Accepted an allowed peer Nodrik HIT in I1",
                             "Sent R1 (", "Sent I2 (", "Sent R2 ("})
        EXPECT_TRUE(logged(text)) << text;
    std::vector<std::string> lines = log.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) { return l.find("Base exchange completed") != std::string::npos; }),
        2);
}

// A peer behind a NAT that changed its port is followed in place: both SAs
// move, none is deleted or rebuilt, and the peer's locator follows.
TEST_F(HipBex, PeerAddressChangesMoveSasInPlace)
{
    ASSERT_NE(establish(), nullptr);

    EXPECT_EQ(update_peer_port_from_source(initiator, sa(addrB)), 0);
    sockaddr_storage natted = address("10.0.0.2", 40000);
    EXPECT_EQ(update_peer_port_from_source(initiator, sa(natted)), 1);
    ASSERT_EQ(g_moves.size(), 2u);
    EXPECT_EQ(g_moves[0].spi, initiator->spi_in);
    EXPECT_EQ(g_moves[1].spi, initiator->spi_out);
    EXPECT_EQ(memcmp(&g_moves[1].dst, &natted, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(&initiator->peer_hi->addrs.addr, &natted, sizeof(sockaddr_in)), 0);

    // A family change without a new SPI keeps the SA (and its replay state).
    g_moves.clear();
    EXPECT_EQ(rebuild_sa_x2(initiator, sa(addrA), sa(natted), 0, HIP_SA_OUTGOING), 0);
    EXPECT_TRUE(g_deleted.empty());
    EXPECT_EQ(g_moves.size(), 1u);

    // The socket-pair report of a new address for an incoming SPI.
    g_moves.clear();
    espsp_msg msg {};
    msg.type = ESP_UPDATE_SPI_ADDR;
    msg.update.spi = htonl(initiator->spi_in);
    msg.update.addr = address("10.0.0.9", 41000);
    handle_update_spi_addr(reinterpret_cast<const uint8_t*>(&msg));
    ASSERT_EQ(g_moves.size(), 1u);
    EXPECT_EQ(g_moves[0].spi, initiator->spi_out);
    EXPECT_TRUE(logged("updated SPI 0x"));
    msg.update.spi = htonl(0x42);
    handle_update_spi_addr(reinterpret_cast<const uint8_t*>(&msg));
    EXPECT_TRUE(logged("handle_update_spi_addr: Cannot find hip association for SPI 0x00000042"));
    EXPECT_EQ(g_moves.size(), 1u);
}

// A peer reached without UDP is never re-addressed from packet sources.
TEST_F(HipBex, PeerWithoutPortIsNotFollowed)
{
    hip_assoc* assoc = init_hip_assoc(alpha.get(), &bravo->hit);
    assoc->peer_hi->addrs.addr = address("10.0.0.2");
    EXPECT_EQ(update_peer_port_from_source(assoc, sa(address("10.0.0.3", 40000))), 0);
    EXPECT_TRUE(g_moves.empty());
}

TEST_F(HipBex, UnconfiguredHitSendsNothing)
{
    hip_hit stranger = alpha->hit;
    stranger[15] ^= 0x5a;
    initiate_bex(&ctx, stranger, "(data to send)");
    EXPECT_TRUE(logged("Initiate BEX: peer not found, unable to send I1"));
    EXPECT_TRUE(datapath.sent.empty());
    EXPECT_EQ(find_hip_assoc_by_peer_hit(stranger), nullptr);
}

TEST_F(HipBex, RefusedPeerGetsNoR1)
{
    g_denied.insert(alpha->hit);
    initiate_bex(&ctx, bravo->hit, "(data to send)");
    std::vector<Bytes> i1 = takeSent();
    ASSERT_EQ(i1.size(), 1u);
    EXPECT_EQ(hip_parse_I1(&ctx, i1[0].data(), int(i1[0].size()), nullptr, sa(addrA), sa(addrB)), -1);
    EXPECT_TRUE(logged("acl denied for HIP peer"));
    EXPECT_TRUE(takeSent().empty());
}

// An I2 answering a valid R1 is still refused when the configuration no
// longer admits its sender.
TEST_F(HipBex, I2FromRefusedSenderGetsNoR2)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    g_denied.insert(alpha->hit);
    hip_assoc* responder = nullptr;
    EXPECT_EQ(deliverI2(i2, &responder), -1);
    EXPECT_TRUE(logged("acl denied for HIP peer"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(g_sas.empty());
}

// Each part an association needs is required; a missing one gets no R2 and
// no SA, and a NOTIFY only where the failure has a type of its own.
TEST_F(HipBex, I2MissingAPartGetsNoR2)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    struct Case {
        uint16_t drop;
        const char* name;
        int notify; // -1: none
    };
    for (Case c : {Case {PARAM_HMAC, "HMAC", -1}, Case {PARAM_DIFFIE_HELLMAN, "DIFFIE_HELLMAN", -1},
                   // Without a HIP transform no keys decrypt the HOST_ID.
                   Case {PARAM_HIP_TRANSFORM, "HIP_TRANSFORM", 32}, Case {PARAM_ESP_TRANSFORM, "ESP_TRANSFORM", -1},
                   Case {PARAM_ESP_INFO, "ESP_INFO", -1}}) {
        hip_assoc* responder = nullptr;
        EXPECT_EQ(deliverI2(rebuiltI2(i2, c.drop), &responder), -1) << c.name;
        std::vector<Bytes> sent = takeSent();
        ASSERT_EQ(sent.size(), c.notify < 0 ? 0u : 1u) << c.name;
        if (c.notify >= 0) {
            EXPECT_EQ(notificationOf(sent[0]).type, c.notify) << c.name;
        }
        EXPECT_TRUE(g_sas.empty()) << c.name;
    }
    // The same exchange, whole, still succeeds afterwards.
    hip_assoc* responder = nullptr;
    EXPECT_EQ(deliverI2(rebuiltI2(i2, 0), &responder), 0);
    EXPECT_EQ(takeSent().size(), 1u);
}

// An unknown critical parameter drops the I2; once the association exists
// (after SOLUTION) the peer hears which type it was.
TEST_F(HipBex, UnknownCriticalParameterInI2)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    struct Case {
        uint16_t type;
        bool notified;
    };
    for (Case c : {Case {67, false}, Case {2049, true}}) {
        Bytes extra(8, 0);
        extra[0] = uint8_t(c.type >> 8);
        extra[1] = uint8_t(c.type);
        extra[3] = 4;
        hip_assoc* responder = nullptr;
        EXPECT_EQ(deliverI2(rebuiltI2(i2, 0, extra), &responder), -1) << c.type;
        EXPECT_TRUE(logged("Unknown TLV has critical bit set, dropping packet."));
        std::vector<Bytes> sent = takeSent();
        ASSERT_EQ(sent.size(), c.notified ? 1u : 0u) << c.type;
        if (c.notified) {
            Notification n = notificationOf(sent[0]);
            EXPECT_EQ(n.type, 1);
            EXPECT_EQ(n.data, (Bytes {extra[0], extra[1]}));
        }
    }
}

// A bad signature is answered with a signed NOTIFY 24 from the responder to
// the sender, unless NOTIFY is switched off; never with R2.
TEST_F(HipBex, I2WithBadSignatureSendsNotify24)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    hip_param signature;
    ASSERT_TRUE(hip_param_find(i2.data(), int(i2.size()), PARAM_HIP_SIGNATURE, &signature));
    i2[signature.offset + TLV_HEAD_LEN + 8] ^= 0x01;
    for (int disabled : {0, 1}) {
        HCNF.disable_notify = disabled;
        log.clear();
        hip_assoc* responder = nullptr;
        EXPECT_EQ(deliverI2(i2, &responder), -1);
        EXPECT_TRUE(logged("hip_parse_I2: Invalid signature."));
        EXPECT_TRUE(g_sas.empty());
        if (disabled) {
            EXPECT_TRUE(datapath.sent.empty());
            continue;
        }
        ASSERT_EQ(datapath.sent.size(), 1u);
        EXPECT_EQ(memcmp(&datapath.sent[0].dst, &addrA, sizeof(sockaddr_in)), 0);
        Bytes notify = takeSent()[0];
        EXPECT_EQ(notificationOf(notify).type, 24);
        EXPECT_TRUE(notificationOf(notify).data.empty());
        hiphdr hdr;
        memcpy(&hdr, notify.data(), sizeof hdr);
        EXPECT_TRUE(hit_equal(hdr.hit_sndr, bravo->hit));
        EXPECT_TRUE(hit_equal(hdr.hit_rcvr, alpha->hit));
        hip_param sig;
        ASSERT_TRUE(hip_param_find(notify.data(), int(notify.size()), PARAM_HIP_SIGNATURE, &sig));
        set_hip_length(notify.data(), sig.offset);
        EXPECT_EQ(validate_signature(initiator->hip_transform, notify.data(), sig.offset, sig, bravo->dsa, bravo->rsa),
                  0);
        EXPECT_TRUE(logged("Tx NOTIFY [24: Authentication (signature) failed] to 10.0.0.1"));
    }
}

TEST_F(HipBex, I2WithOldR1CounterIsDropped)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    hip_param counter;
    ASSERT_TRUE(hip_param_find(i2.data(), int(i2.size()), PARAM_R1_COUNTER, &counter));
    uint64_t old = htobe64(bravo->r1_gen_counter - 3);
    memcpy(i2.data() + counter.offset + TLV_HEAD_LEN + 4, &old, sizeof old);
    hip_assoc* responder = nullptr;
    EXPECT_EQ(deliverI2(i2, &responder), -1);
    EXPECT_TRUE(logged("outside range (2), dropping."));
    EXPECT_TRUE(takeSent().empty());
}

// The NOTIFY itself: type 17 from the association's own HIT and address to
// the peer's, one NOTIFICATION with the type and the data, then the
// signature; unsigned when the identity has no key.
TEST_F(HipBex, NotifyCarriesTypeAndData)
{
    hip_assoc* assoc = init_hip_assoc(bravo.get(), &alpha->hit);
    ASSERT_NE(assoc, nullptr);
    assoc->hi->addrs.addr = addrB;
    assoc->peer_hi->addrs.addr = addrA;
    assoc->udp = 1;
    const uint8_t autoconnect = 1;
    int sent = hip_send_notify(&ctx, assoc, 16386, &autoconnect, 1);
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(sent, int(datapath.sent[0].bytes.size()));
    EXPECT_EQ(memcmp(&datapath.sent[0].src, &addrB, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(memcmp(&datapath.sent[0].dst, &addrA, sizeof(sockaddr_in)), 0);
    Bytes notify = takeSent()[0];
    // NOTIFICATION right after the header: reserved, type 16386, one data
    // byte, padding.
    const Bytes expected {0x03, 0x40, 0x00, 0x05, 0x00, 0x00, 0x40, 0x02,
                          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    ASSERT_GE(notify.size(), HIP_HDR_LEN + expected.size());
    EXPECT_EQ(Bytes(notify.begin() + HIP_HDR_LEN, notify.begin() + HIP_HDR_LEN + 16), expected);
    EXPECT_EQ(notify[2], NOTIFY);
    EXPECT_EQ(size_t((notify[1] + 1) * 8), notify.size());
    hip_param sig;
    ASSERT_TRUE(hip_param_find(notify.data(), int(notify.size()), PARAM_HIP_SIGNATURE, &sig));
    EXPECT_EQ(sig.offset, HIP_HDR_LEN + 16);
    set_hip_length(notify.data(), sig.offset);
    EXPECT_EQ(validate_signature(0, notify.data(), sig.offset, sig, bravo->dsa, bravo->rsa), 0);
    EXPECT_TRUE(logged("Tx NOTIFY [16386: Keep-alive] to 10.0.0.1"));

    // The largest data there may be; one byte more is refused.
    Bytes big(HIP_NOTIFY_DATA_MAX, 0x5a);
    EXPECT_GT(hip_send_notify(&ctx, assoc, 7, big.data(), int(big.size())), 0);
    ASSERT_EQ(takeSent().size(), 1u);
    big.push_back(0x5a);
    EXPECT_EQ(hip_send_notify(&ctx, assoc, 7, big.data(), int(big.size())), -1);
    EXPECT_TRUE(datapath.sent.empty());

    HCNF.disable_notify = 1;
    EXPECT_EQ(hip_send_notify(&ctx, assoc, 7, nullptr, 0), 0);
    EXPECT_TRUE(datapath.sent.empty());
    HCNF.disable_notify = 0;

    // The association's identity shares the key with bravo's: take it away
    // from the copy only.
    assoc->hi->rsa = nullptr;
    EXPECT_GT(hip_send_notify(&ctx, assoc, 7, nullptr, 0), 0);
    EXPECT_TRUE(logged("No RSA context for building signature TLV."));
    std::vector<Bytes> unsignedNotify = takeSent();
    ASSERT_EQ(unsignedNotify.size(), 1u);
    EXPECT_EQ(unsignedNotify[0].size(), size_t(HIP_HDR_LEN + 8));
    EXPECT_EQ(notificationOf(unsignedNotify[0]).type, 7);
    free_hip_assoc(assoc);
}

// The peer restarted: its new I2 over an ESTABLISHED association replaces
// it in place. The old SAs are removed by their old SPIs before the new ones
// are installed, and both sides end with a new, matching pair.
TEST_F(HipBex, SecondExchangeOverEstablishedReplacesSas)
{
    hip_assoc* responder = establish();
    ASSERT_NE(responder, nullptr);
    set_state(responder, ESTABLISHED); // as the first ESP data does
    hip_spi oldIn = responder->spi_in;
    hip_spi oldOut = responder->spi_out;

    // Alpha forgets everything and starts again.
    free_hip_assoc(initiator);
    initiator = nullptr;
    log.clear();
    size_t sasBefore = g_sas.size();
    Bytes again = runToI2();
    ASSERT_FALSE(again.empty());
    hip_assoc* same = responder;
    ASSERT_EQ(hip_handle_I2(&ctx, again.data(), int(again.size()), &same, sa(addrA), sa(addrB)), 0);
    EXPECT_EQ(same, responder); // same slot, refilled
    EXPECT_EQ(responder->state, R2_SENT);
    ASSERT_NO_FATAL_FAILURE(deliverR2());
    EXPECT_EQ(initiator->state, ESTABLISHED);

    EXPECT_TRUE(log.has("INFO Existing association already in ESTABLISHED, preparing to drop SAs."));
    char dropping[96];
    snprintf(dropping, sizeof dropping, "INFO Dropping old SAs with SPIs of 0x%x and 0x%x.", oldOut, oldIn);
    EXPECT_TRUE(log.has(dropping)) << dropping;
    EXPECT_EQ(g_deleted, (std::vector<SaDelete> {{oldOut, sasBefore}, {oldIn, sasBefore}}));

    EXPECT_NE(responder->spi_in, oldIn);
    EXPECT_NE(responder->spi_out, oldOut);
    EXPECT_EQ(initiator->spi_out, responder->spi_in);
    EXPECT_EQ(initiator->spi_in, responder->spi_out);
    // Both new pairs were installed after the removal.
    ASSERT_EQ(g_sas.size(), sasBefore + 4);
    std::set<uint32_t> newSpis;
    for (size_t i = sasBefore; i < g_sas.size(); ++i)
        newSpis.insert(g_sas[i].spi);
    EXPECT_EQ(newSpis, (std::set<uint32_t> {responder->spi_in, responder->spi_out}));
}

// A copy of the I2 that made the association, replayed after the exchange,
// leaves it alone: no SA is removed or added, the SPIs and the state stay,
// and at most the stored R2 goes again.
TEST_F(HipBex, ReplayedI2KeepsTheAssociation)
{
    Bytes i2;
    hip_assoc* responder = establish(&i2);
    ASSERT_NE(responder, nullptr);
    size_t sasBefore = g_sas.size();
    hip_spi spiIn = responder->spi_in;
    hip_spi spiOut = responder->spi_out;
    // R2_SENT once the R2 has gone out as often as it may, then ESTABLISHED.
    for (int state : {R2_SENT, ESTABLISHED}) {
        set_state(responder, state);
        responder->rexmt_cache.retransmits = HCNF.max_retries;
        hip_assoc* same = responder;
        EXPECT_EQ(hip_handle_I2(&ctx, i2.data(), int(i2.size()), &same, sa(addrA), sa(addrB)), 0) << state;
        EXPECT_EQ(same, responder);
        EXPECT_EQ(responder->state, state);
        EXPECT_EQ(responder->spi_in, spiIn);
        EXPECT_EQ(responder->spi_out, spiOut);
        EXPECT_TRUE(g_deleted.empty()) << state;
        EXPECT_EQ(g_sas.size(), sasBefore) << state;
        for (const Bytes& sent : takeSent())
            EXPECT_EQ(sent[2], HIP_R2) << state;
    }
    EXPECT_TRUE(logged("I2 repeats the one that established the association, keeping it."));
}

// Both hosts sent I1: the one with the smaller HIT ignores the I1 it gets,
// the other answers it.
TEST_F(HipBex, SimultaneousStartLeavesTheSmallerHitInitiator)
{
    hi_node* small = hit_cmp(alpha->hit, bravo->hit) < 0 ? alpha.get() : bravo.get();
    hi_node* large = small == alpha.get() ? bravo.get() : alpha.get();
    struct Case {
        hi_node* own;
        hi_node* peer;
        bool answered;
    };
    for (Case c : {Case {small, large, false}, Case {large, small, true}}) {
        hip_assoc* assoc = init_hip_assoc(c.own, &c.peer->hit);
        ASSERT_NE(assoc, nullptr);
        set_state(assoc, I1_SENT);
        uint8_t i1[HIP_HDR_LEN];
        build_hip_header(i1, HIP_I1, c.peer->hit, c.own->hit);
        log.clear();
        EXPECT_EQ(hip_parse_I1(&ctx, i1, HIP_HDR_LEN, assoc, sa(addrA), sa(addrB)), 0);
        EXPECT_EQ(logged("Dropping I1 in state I1_SENT because local HIT is smaller than peer HIT."), !c.answered);
        EXPECT_EQ(takeSent().size(), c.answered ? 1u : 0u);
        free_hip_assoc(assoc);
    }
}

TEST_F(HipBex, SpisAreFreeAndAboveReserved)
{
    std::set<hip_spi> seen;
    for (int i = 0; i < 200; ++i) {
        hip_spi spi = random_free_spi();
        EXPECT_GE(spi, 0x100u);
        EXPECT_TRUE(seen.insert(spi).second);
    }
}

} // namespace
