// The base exchange between two own identities of one engine: alpha opens an
// association with bravo, every packet goes out through the recording
// datapath and is handed to the other side's handler, and the SAs both sides
// install are compared.

#include "HipBexFixture.h"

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

// A keymat index (ESP_INFO) that leaves too little KEYMAT for the ESP keys:
// with 36-byte keys, 1080 holds one key but not the second. Either side drops
// the exchange; no SA is installed with an empty key.
constexpr uint16_t kKeymatIndexTooLate = 1080;

TEST_F(HipBex, I2WhoseKeymatIndexLeavesTooLittleKeyingMaterialGetsNoR2)
{
    Bytes i2 = runToI2();
    ASSERT_FALSE(i2.empty());
    hip_param info;
    ASSERT_TRUE(hip_param_find(i2.data(), int(i2.size()), PARAM_ESP_INFO, &info));
    i2[info.offset + TLV_HEAD_LEN + 2] = uint8_t(kKeymatIndexTooLate >> 8);
    i2[info.offset + TLV_HEAD_LEN + 3] = uint8_t(kKeymatIndexTooLate & 0xff);
    hip_assoc* responder = nullptr;
    EXPECT_EQ(deliverI2(rebuiltI2(i2, 0), &responder), -1);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(g_sas.empty());
    EXPECT_EQ(find_hip_assoc_by_peer_hit(alpha->hit), nullptr);
    EXPECT_TRUE(log.has("WARNING I2 keymat index 1080 leaves too little keying material for ESP transform 11, "
                        "dropping."));
}

TEST_F(HipBex, R2WhoseKeymatIndexLeavesTooLittleKeyingMaterialEstablishesNothing)
{
    Bytes i2 = runToI2();
    hip_assoc* responder = nullptr;
    ASSERT_EQ(deliverI2(i2, &responder), 0);
    takeSent();
    const size_t responderSas = g_sas.size();
    // The responder's R2 made again, naming the late index.
    responder->keymat_index = kKeymatIndexTooLate;
    ASSERT_GT(hip_send_R2(&ctx, responder), 0);
    std::vector<Bytes> r2 = takeSent();
    ASSERT_EQ(r2.size(), 1u);
    EXPECT_EQ(hip_handle_R2(&ctx, r2[0].data(), int(r2[0].size()), initiator), -1);
    EXPECT_EQ(initiator->state, E_FAILED);
    EXPECT_EQ(g_sas.size(), responderSas);
    EXPECT_TRUE(log.has("WARNING No more keymat material for key 6!"));
    EXPECT_TRUE(log.has("WARNING R2 leaves too little keying material for the ESP keys, dropping."));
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
        // The repeat from the same source is only counted.
        if (!disabled) {
            EXPECT_TRUE(logged("hip_parse_I2: Invalid signature."));
        }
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

// What an I2 offers: its puzzle's #I, the solution J, the Diffie-Hellman
// value and the SPI of its ESP_INFO.
struct I2Offer {
    uint64_t i = 0;
    uint64_t j = 0;
    Bytes dh;
    hip_spi spi = 0;
};
I2Offer offerOf(const Bytes& i2)
{
    I2Offer out;
    hip_param param;
    if (hip_param_find(i2.data(), int(i2.size()), PARAM_SOLUTION, &param) && param.length >= 20) {
        memcpy(&out.i, param.value + 4, 8);
        memcpy(&out.j, param.value + 12, 8);
    }
    if (hip_param_find(i2.data(), int(i2.size()), PARAM_DIFFIE_HELLMAN, &param))
        out.dh.assign(param.value, param.value + param.length);
    if (hip_param_find(i2.data(), int(i2.size()), PARAM_ESP_INFO, &param) && param.length >= 12)
        out.spi = read_be32(param.value + 8);
    return out;
}

// Alpha's second exchange with bravo over bravo's ESTABLISHED association,
// answering the same R1 slot (the same puzzle) at difficulty 0, where every
// solution J is 0. Alpha restarted before it, or only dropped its
// association and offers its key pair again.
class HipBexAgain : public HipBex {
protected:
    void SetUp() override
    {
        HipBex::SetUp();
        HCNF.cookie_difficulty = 0;
        ASSERT_EQ(r1_cache_init(), 0);
        responder = establish(&first);
        ASSERT_NE(responder, nullptr);
        set_state(responder, ESTABLISHED);
    }

    // The next exchange, bravo's association ESTABLISHED again after it;
    // its I2, none when a step failed.
    Bytes exchangeAgain(bool restarted)
    {
        set_state(responder, ESTABLISHED);
        initiatorStartsOver(!restarted);
        Bytes i2 = runToI2();
        hip_assoc* same = responder;
        if (i2.empty() || hip_handle_I2(&ctx, i2.data(), int(i2.size()), &same, sa(addrA), sa(addrB)) != 0 ||
            same != responder) {
            ADD_FAILURE() << "I2 not accepted";
            return {};
        }
        deliverR2();
        EXPECT_EQ(initiator->state, ESTABLISHED);
        set_state(responder, ESTABLISHED);
        return i2;
    }

    // What a replayed I2 must leave as it is.
    struct Live {
        int state;
        hip_spi in, out;
        size_t sas, deleted;
        bool operator==(const Live&) const = default;
    };
    Live live() const
    {
        return {responder->state, responder->spi_in, responder->spi_out, g_sas.size(), g_deleted.size()};
    }

    // The I2 replayed from the address: handled, nothing sent, nothing
    // changed, and said so.
    void expectReplayIgnored(const Bytes& i2, const char* from, uint16_t port)
    {
        const Live before = live();
        const sockaddr_storage replayer = address(from, port);
        log.clear();
        hip_assoc* same = responder;
        EXPECT_EQ(hip_handle_I2(&ctx, i2.data(), int(i2.size()), &same, sa(replayer), sa(addrB)), 0);
        EXPECT_EQ(same, responder);
        EXPECT_EQ(live(), before);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_TRUE(log.has(std::string("WARNING I2 from ") + from + ":" + std::to_string(port) +
                            " repeats one that already created an association, dropping."))
            << testing::PrintToString(log.lines());
        EXPECT_FALSE(logged("preparing to drop SAs"));
    }

    Bytes first;
    hip_assoc* responder = nullptr;
};

// The initiator restarted and ran a new exchange on the same puzzle; its
// first I2, replayed from elsewhere, finds the new association in R2_SENT
// or ESTABLISHED and moves nothing: no R2, the live SAs stay.
TEST_F(HipBexAgain, I2OfAnEarlierAssociationReplayedMovesNothing)
{
    Bytes second = exchangeAgain(true);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(offerOf(second).i, offerOf(first).i);
    EXPECT_EQ(offerOf(second).j, 0u);
    EXPECT_EQ(offerOf(first).j, 0u);
    EXPECT_NE(offerOf(second).dh, offerOf(first).dh);

    set_state(responder, R2_SENT);
    expectReplayIgnored(first, "10.0.0.3", 40000);
    set_state(responder, ESTABLISHED);
    expectReplayIgnored(first, "10.0.0.3", 40001);
}

// The current exchange's I2 sent again is answered with its R2 again, in
// R2_SENT and once ESTABLISHED, and changes nothing.
TEST_F(HipBexAgain, RetransmittedI2OfTheCurrentExchangeGetsItsR2Again)
{
    Bytes second = exchangeAgain(true);
    ASSERT_FALSE(second.empty());
    for (int state : {R2_SENT, ESTABLISHED}) {
        set_state(responder, state);
        const Live before = live();
        hip_assoc* same = responder;
        EXPECT_EQ(hip_handle_I2(&ctx, second.data(), int(second.size()), &same, sa(addrA), sa(addrB)), 0) << state;
        EXPECT_EQ(live(), before) << state;
        std::vector<Bytes> sent = takeSent();
        ASSERT_EQ(sent.size(), 1u) << state;
        EXPECT_EQ(sent[0][2], HIP_R2) << state;
    }
}

// An initiator that restarts again answers the same puzzle a third time:
// its new I2 is a new association, which replaces the live one.
TEST_F(HipBexAgain, ThirdExchangeOfARestartedInitiatorOnTheSamePuzzleCompletes)
{
    Bytes second = exchangeAgain(true);
    ASSERT_FALSE(second.empty());
    const Live before = live();
    Bytes third = exchangeAgain(true);
    ASSERT_FALSE(third.empty());
    EXPECT_EQ(offerOf(third).i, offerOf(first).i);
    EXPECT_EQ(g_deleted.size(), before.deleted + 2);
    EXPECT_NE(responder->spi_in, before.in);
    EXPECT_EQ(responder->spi_out, offerOf(third).spi);
    EXPECT_EQ(initiator->spi_in, responder->spi_out);
    EXPECT_EQ(initiator->spi_out, responder->spi_in);
    // Both earlier I2s are spent.
    expectReplayIgnored(second, "10.0.0.4", 40000);
    expectReplayIgnored(first, "10.0.0.4", 40001);
}

// An initiator that only dropped its association offers the same key pair
// and solution again: its new SPI makes the I2 new, and it completes. The
// I2 before it, equal but for the SPI, stays spent.
TEST_F(HipBexAgain, NewExchangeOfAnInitiatorThatKeptItsKeyPairCompletes)
{
    Bytes second = exchangeAgain(false);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(offerOf(second).dh, offerOf(first).dh);
    EXPECT_EQ(offerOf(second).i, offerOf(first).i);
    EXPECT_EQ(offerOf(second).j, offerOf(first).j);
    EXPECT_NE(offerOf(second).spi, offerOf(first).spi);
    EXPECT_EQ(responder->spi_out, offerOf(second).spi);
    expectReplayIgnored(first, "10.0.0.5", 40000);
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

// The I1 understands no parameter: a non-critical one is passed over, a
// critical one or one of length 0 drops the I1 before it is answered.
TEST_F(HipBex, I1WithACriticalOrEmptyParameterGetsNoR1)
{
    struct Case {
        const char* name;
        Bytes param; // whole parameter, padded
        bool answered;
        const char* logged;
    };
    for (const Case& c : {Case {"non-critical", {0, 2, 0, 4, 1, 2, 3, 4}, true, "Unknown TLV type 2, length 4."},
                          Case {"critical", {0, 3, 0, 4, 1, 2, 3, 4}, false,
                                "Unknown TLV has critical bit set, dropping packet."},
                          Case {"empty", {0, 2, 0, 0, 0, 0, 0, 0}, false,
                                "TLV parameter 2 has invalid length 0 malformed I1 packet."}}) {
        SCOPED_TRACE(c.name);
        Bytes i1(HIP_HDR_LEN, 0);
        build_hip_header(i1.data(), HIP_I1, alpha->hit, bravo->hit);
        i1.insert(i1.end(), c.param.begin(), c.param.end());
        set_hip_length(i1.data(), int(i1.size()));
        log.clear();
        EXPECT_EQ(hip_parse_I1(&ctx, i1.data(), int(i1.size()), nullptr, sa(addrA), sa(addrB)), c.answered ? 0 : -1);
        EXPECT_TRUE(logged(c.logged)) << testing::PrintToString(log.lines());
        EXPECT_EQ(logged("Error while processing I1, dropping."), !c.answered);
        EXPECT_EQ(takeSent().size(), c.answered ? 1u : 0u);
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
