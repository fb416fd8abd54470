// The base exchange between two own identities of one engine: alpha opens an
// association with bravo, every packet goes out through the recording
// datapath and is handed to the other side's handler, and the SAs both sides
// install are compared.

#include "HipBexFixture.h"

#include "hip/espsp.h"

namespace {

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
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    hip_assoc* responder = nullptr;
    ASSERT_EQ(deliverI2(i2, &responder), 0);
    std::vector<Bytes> r2 = takeSent();
    ASSERT_EQ(hip_handle_R2(&ctx, r2[0].data(), int(r2[0].size()), initiator), 0);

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
    EXPECT_EQ(g_deletes, 0);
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

TEST_F(HipBex, I2MissingAPartGetsNoR2)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    struct Case {
        uint16_t drop;
        const char* name;
    };
    for (Case c : {Case {PARAM_HMAC, "HMAC"}, Case {PARAM_DIFFIE_HELLMAN, "DIFFIE_HELLMAN"},
                   Case {PARAM_HIP_TRANSFORM, "HIP_TRANSFORM"}, Case {PARAM_ESP_TRANSFORM, "ESP_TRANSFORM"},
                   Case {PARAM_ESP_INFO, "ESP_INFO"}}) {
        hip_assoc* responder = nullptr;
        EXPECT_EQ(deliverI2(resignedWithout(i2, c.drop), &responder), -1) << c.name;
        EXPECT_TRUE(takeSent().empty()) << c.name;
        EXPECT_TRUE(g_sas.empty()) << c.name;
    }
    // The same exchange, whole, still succeeds afterwards.
    hip_assoc* responder = nullptr;
    EXPECT_EQ(deliverI2(resignedWithout(i2, 0), &responder), 0);
    EXPECT_EQ(takeSent().size(), 1u);
}

TEST_F(HipBex, I2WithBadSignatureIsRefused)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    hip_param signature;
    ASSERT_TRUE(hip_param_find(i2.data(), int(i2.size()), PARAM_HIP_SIGNATURE, &signature));
    i2[signature.offset + TLV_HEAD_LEN + 8] ^= 0x01;
    hip_assoc* responder = nullptr;
    EXPECT_EQ(deliverI2(i2, &responder), -1);
    EXPECT_TRUE(logged("hip_parse_I2: Invalid signature."));
    // No R2; the only packet that may leave is the NOTIFY.
    for (const Bytes& sent : takeSent())
        EXPECT_EQ(sent[2] & 0x7f, NOTIFY);
    EXPECT_TRUE(g_sas.empty());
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
