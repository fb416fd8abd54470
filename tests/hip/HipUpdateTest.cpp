// UPDATE between two established ends of one engine: keepalives and their
// acknowledgement, rekeys on both sides, repeats, forged and tampered
// packets, address checks before a peer address is followed, and the
// user-auth token. Packets go out through the recording datapath and the test
// hands each to the other side's handler.

#include "HipBexFixture.h"

#include <deque>
#include <random>

#include "common/Clock.h"
#include "common/LogRateLimiter.h"
#include "hip/hip_update.h"
#include "hip/hipd_main.h"
#include "support/FakeClock.h"

namespace {

using testsupport::kSecond;

std::string hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

class HipUpdate : public HipBex {
protected:
    // Both ends ESTABLISHED, nothing pending, SA records and log cleared.
    void establish()
    {
        responder = establishBoth();
        ASSERT_NE(responder, nullptr);
        g_sas.clear();
    }

    // The association of the other end.
    hip_assoc* other(hip_assoc* assoc) const { return assoc == initiator ? responder : initiator; }

    // An UPDATE to the association from its peer's usual address.
    int deliver(hip_assoc* to, const Bytes& packet, const sockaddr_storage* from = nullptr)
    {
        bool toResponder = to == responder;
        const sockaddr_storage& src = from != nullptr ? *from : (toResponder ? addrA : addrB);
        token_len = 0;
        return hip_handle_update(&ctx, packet.data(), int(packet.size()), to, sa(src), sa(toResponder ? addrB : addrA),
                                 token, &token_len);
    }

    // The one packet sent since the last call.
    Bytes onlySent()
    {
        std::vector<Bytes> sent = takeSent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes {} : sent[0];
    }

    // The end with the smaller HIT, which sends its keepalive at once.
    hip_assoc* smallerHitEnd() const { return hit_cmp(alpha->hit, bravo->hit) < 0 ? initiator : responder; }

    // A keepalive of the association, its idle time well past the interval.
    Bytes keepalive(hip_assoc* assoc)
    {
        HCNF.keep_alive_interval = 10;
        hip_send_keepalive(&ctx, assoc, Clock::monotonicMicros() + 60 * kSecond, nullptr, nullptr);
        return onlySent();
    }

    bool has(const Bytes& packet, uint16_t type) const
    {
        hip_param param;
        return hip_param_find(packet.data(), int(packet.size()), type, &param);
    }

    int count(const std::string& text) const
    {
        std::vector<std::string> lines = log.lines();
        return int(std::count_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(text) != std::string::npos; }));
    }

    hip_assoc* responder = nullptr;
    char token[HIPD_UAUTH_TOKEN_MAX];
    int token_len = 0;
};

TEST_F(HipUpdate, KeepaliveIsAcknowledgedAndBothSidesComplete)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    Bytes ka = keepalive(sender);
    ASSERT_FALSE(ka.empty());
    EXPECT_TRUE(has(ka, PARAM_SEQ) && has(ka, PARAM_ESP_INFO) && has(ka, PARAM_HMAC) && has(ka, PARAM_HIP_SIGNATURE));
    EXPECT_GT(sender->rexmt_cache.len, 0); // kept until acknowledged

    ASSERT_EQ(deliver(peer, ka), 0);
    Bytes ack = onlySent();
    EXPECT_TRUE(has(ack, PARAM_ACK));
    EXPECT_FALSE(has(ack, PARAM_SEQ));
    EXPECT_EQ(peer->rexmt_cache.len, 0); // an acknowledgement is not resent
    EXPECT_EQ(count("UPDATE (keep-alive) resp id="), 1);

    ASSERT_EQ(deliver(sender, ack), 0);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(count("UPDATE (keep-alive) init id="), 1);
    EXPECT_EQ(sender->rexmt_cache.len, 0);
    for (hip_assoc* end : {sender, peer}) {
        EXPECT_EQ(end->state, ESTABLISHED);
        EXPECT_EQ(end->rekey, nullptr);
        EXPECT_EQ(end->peer_rekey, nullptr);
    }
    EXPECT_TRUE(g_sas.empty());
    EXPECT_TRUE(g_deleted.empty());

    // The next keepalive counts on.
    Bytes next = keepalive(sender);
    ASSERT_EQ(deliver(peer, next), 0);
    ASSERT_EQ(deliver(sender, onlySent()), 0);
    EXPECT_EQ(count("UPDATE (keep-alive) init id="), 2);
}

// The ACK got lost and the keepalive comes again: it is acknowledged again
// and nothing else happens; an older one is dropped.
TEST_F(HipUpdate, RepeatedUpdateIsOnlyAcknowledgedAgain)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    Bytes first = keepalive(sender);
    ASSERT_EQ(deliver(peer, first), 0);
    Bytes ack = onlySent();
    ASSERT_EQ(deliver(peer, first), 0);
    EXPECT_TRUE(log.has("INFO Received retransmitted UPDATE id=0, acknowledging again."));
    Bytes again = onlySent();
    EXPECT_TRUE(has(again, PARAM_ACK));
    EXPECT_EQ(peer->rekey, nullptr);
    EXPECT_EQ(peer->peer_rekey, nullptr);
    ASSERT_EQ(deliver(sender, ack), 0);

    Bytes second = keepalive(sender);
    ASSERT_EQ(deliver(peer, second), 0);
    takeSent();
    EXPECT_EQ(deliver(peer, first), -1);
    EXPECT_TRUE(log.has("WARNING Received Update ID is smaller than stored Update ID."));
    EXPECT_TRUE(takeSent().empty());
}

// Both ends sent a keepalive at once: each answer repeats its sender's SEQ
// next to the ACK, and both keepalives complete.
TEST_F(HipUpdate, CrossingKeepalivesBothComplete)
{
    establish();
    hip_assoc* small = smallerHitEnd();
    hip_assoc* large = other(small);
    Bytes fromSmall = keepalive(small);
    // The larger HIT waits longer before it sends.
    hip_send_keepalive(&ctx, large, Clock::monotonicMicros() + 600 * kSecond, nullptr, nullptr);
    Bytes fromLarge = onlySent();
    ASSERT_EQ(deliver(large, fromSmall), 0);
    Bytes answerOfLarge = onlySent();
    ASSERT_EQ(deliver(small, fromLarge), 0);
    Bytes answerOfSmall = onlySent();
    EXPECT_TRUE(has(answerOfLarge, PARAM_SEQ) && has(answerOfLarge, PARAM_ACK));
    ASSERT_EQ(deliver(small, answerOfLarge), 0);
    ASSERT_EQ(deliver(large, answerOfSmall), 0);
    EXPECT_EQ(count("UPDATE (keep-alive) init id="), 2);
    for (hip_assoc* end : {small, large}) {
        EXPECT_EQ(end->rekey, nullptr);
        EXPECT_EQ(end->rexmt_cache.len, 0);
    }
}

// Each tampering is refused before anything of the packet is applied.
TEST_F(HipUpdate, TamperedUpdatesChangeNothing)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    Bytes ka = keepalive(sender);
    hip_param hmac, signature;
    ASSERT_TRUE(hip_param_find(ka.data(), int(ka.size()), PARAM_HMAC, &hmac));
    ASSERT_TRUE(hip_param_find(ka.data(), int(ka.size()), PARAM_HIP_SIGNATURE, &signature));

    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
        int notify; // the NOTIFY type answering it, if any
    };
    Bytes badHmac = ka, badSignature = ka, unsigned_(ka.begin(), ka.begin() + signature.offset), appended = ka;
    badHmac[hmac.offset + TLV_HEAD_LEN] ^= 1;
    badSignature[signature.offset + TLV_HEAD_LEN + 9] ^= 1;
    set_hip_length(unsigned_.data(), int(unsigned_.size()));
    // A SEQ someone added behind the signature.
    appended.resize(ka.size() + 8, 0);
    uint8_t seq[8] = {0x01, 0x81, 0, 4, 0, 0, 0, 9};
    memcpy(appended.data() + ka.size(), seq, sizeof seq);
    set_hip_length(appended.data(), int(appended.size()));
    Bytes shortOne(ka.begin(), ka.begin() + 20);
    int source = 20;
    for (const Case& c :
         {Case {"hmac", badHmac, "WARNING Invalid HMAC.", 28},
          Case {"signature", badSignature, "WARNING hip_parse_update: Invalid signature.", 24},
          Case {"unsigned", unsigned_, "WARNING UPDATE without a valid signature, dropping.", -1},
          Case {"appended", appended, "WARNING UPDATE parameter 385 follows the signature, dropping.", -1},
          Case {"short", shortOne, "WARNING Error while processing UPDATE, dropping.", -1}}) {
        log.clear();
        // Each from a source of its own: drops from one source are told
        // once every few seconds.
        sockaddr_storage from = address(("10.0.0." + std::to_string(++source)).c_str(), 10500);
        EXPECT_EQ(deliver(peer, c.packet, &from), -1) << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name;
        EXPECT_EQ(peer->peer_rekey, nullptr) << c.name;
        EXPECT_EQ(peer->rekey, nullptr) << c.name;
        EXPECT_EQ(peer->peer_update_seen, 0) << c.name;
        std::vector<Bytes> sent = takeSent();
        EXPECT_LE(sent.size(), 1u) << c.name;
        for (const Bytes& packet : sent) // only the NOTIFY the peer is owed
            EXPECT_EQ(notificationOf(packet).type, c.notify) << c.name;
    }
    // The genuine packet still goes through afterwards.
    EXPECT_EQ(deliver(peer, ka), 0);
}

// Anyone who knows the HITs can send UPDATEs that fail their HMAC: a flood
// from one source is told once, and the next line of each kind, once the
// interval is over, says how many there were. Another source is told apart.
TEST_F(HipUpdate, FloodOfBadHmacsIsToldOncePerSource)
{
    establish();
    hip_assoc* peer = other(smallerHitEnd());
    const Bytes genuine = keepalive(smallerHitEnd());
    Bytes bad = genuine;
    hip_param hmac;
    ASSERT_TRUE(hip_param_find(bad.data(), int(bad.size()), PARAM_HMAC, &hmac));
    bad[hmac.offset + TLV_HEAD_LEN] ^= 1;
    testsupport::FakeClock clock;
    sockaddr_storage flooder = address("10.0.0.77", 10500);
    log.clear();
    ASSERT_EQ(deliver(peer, bad, &flooder), -1);
    const std::vector<std::string> first = log.at("WARNING");
    EXPECT_EQ(std::count(first.begin(), first.end(), "Invalid HMAC."), 1) << testing::PrintToString(first);
    EXPECT_EQ(std::count(first.begin(), first.end(), "Error while processing UPDATE, dropping."), 1);
    for (int i = 1; i < 100; i++)
        EXPECT_EQ(deliver(peer, bad, &flooder), -1);
    EXPECT_EQ(log.at("WARNING"), first);

    sockaddr_storage otherSource = address("10.0.0.78", 10500);
    log.clear();
    EXPECT_EQ(deliver(peer, bad, &otherSource), -1);
    EXPECT_TRUE(log.has("WARNING Invalid HMAC."));

    log.clear();
    clock.advance(LogRateLimiter::kIntervalMicros);
    EXPECT_EQ(deliver(peer, bad, &flooder), -1);
    EXPECT_TRUE(log.has("WARNING Invalid HMAC. (100 times in the last 5 s)")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.has("WARNING Error while processing UPDATE, dropping. (100 times in the last 5 s)"));
    // The UPDATE from the peer itself still goes through.
    EXPECT_EQ(deliver(peer, genuine), 0);
}

TEST_F(HipUpdate, UpdateOutsideAnEstablishedAssociationIsRefused)
{
    establish();
    Bytes ka = keepalive(smallerHitEnd());
    hip_assoc* peer = other(smallerHitEnd());
    set_state(peer, I2_SENT);
    EXPECT_EQ(deliver(peer, ka), -1);
    EXPECT_TRUE(log.has("WARNING UPDATE not accepted in state I2_SENT, dropping."));
    EXPECT_EQ(hip_handle_update(&ctx, ka.data(), int(ka.size()), nullptr, sa(addrA), sa(addrB), token, &token_len), -1);
}

class HipRekey : public HipUpdate {
protected:
    // A rekey the side starts for its incoming SPI, run to the end on both
    // sides.
    void rekey(hip_assoc* starter)
    {
        hip_assoc* peer = other(starter);
        // Both ends share one SADB here, so the rekey is asked for by
        // association rather than by SPI.
        initiate_rekey(&ctx, starter, "test");
        Bytes init = onlySent();
        ASSERT_TRUE(has(init, PARAM_SEQ) && has(init, PARAM_ESP_INFO));
        ASSERT_EQ(deliver(peer, init), 0);
        Bytes answer = onlySent(); // its own rekey and the ACK
        ASSERT_TRUE(has(answer, PARAM_SEQ) && has(answer, PARAM_ACK) && has(answer, PARAM_ESP_INFO));
        ASSERT_EQ(deliver(starter, answer), 0);
        Bytes ack = onlySent();
        ASSERT_TRUE(has(ack, PARAM_ACK));
        ASSERT_FALSE(has(ack, PARAM_SEQ));
        ASSERT_EQ(deliver(peer, ack), 0);
        EXPECT_TRUE(takeSent().empty());
        // The housekeeping completes both once acknowledged.
        ASSERT_EQ(hip_finish_rekey(starter), 0);
        ASSERT_EQ(hip_finish_rekey(peer), 0);
    }

    // A rekey the end starts whose last ACK goes missing: the end completes,
    // its peer still waits. The peer's answer.
    Bytes rekeyWithItsLastAckLost(hip_assoc* starter)
    {
        initiate_rekey(&ctx, starter, "test");
        EXPECT_EQ(deliver(other(starter), onlySent()), 0);
        Bytes answer = onlySent();
        EXPECT_EQ(deliver(starter, answer), 0);
        takeSent();
        EXPECT_EQ(hip_finish_rekey(starter), 0);
        return answer;
    }

    // The housekeeping completes the rekey on each end still waiting: both
    // then hold each other's new SPI, each installed with one key.
    void completeOnBothEnds(std::initializer_list<hip_assoc*> waiting)
    {
        for (hip_assoc* end : waiting)
            ASSERT_EQ(hip_finish_rekey(end), 0);
        EXPECT_EQ(initiator->spi_in, responder->spi_out);
        EXPECT_EQ(initiator->spi_out, responder->spi_in);
        expectMatchingSas(4);
    }

    // Each SPI's two ends were installed with the same key.
    void expectMatchingSas(size_t expected)
    {
        ASSERT_EQ(g_sas.size(), expected);
        for (const SaRecord& sa : g_sas) {
            auto twin = std::find_if(g_sas.begin(), g_sas.end(),
                                     [&](const SaRecord& o) { return o.spi == sa.spi && o.direction != sa.direction; });
            ASSERT_NE(twin, g_sas.end());
            EXPECT_EQ(twin->e_key, sa.e_key);
        }
    }
};

TEST_F(HipRekey, BothSidesSwapNewSpisAndKeys)
{
    establish();
    hip_spi oldIn = initiator->spi_in, oldOut = initiator->spi_out;
    Bytes oldKey(assoc_key(initiator, KEY_ESP_ENC, false), assoc_key(initiator, KEY_ESP_ENC, false) + 36);
    start_expire(&ctx, initiator->spi_in); // table order: the initiator's
    takeSent();
    free_rekey_state(initiator, true);
    EXPECT_TRUE(log.has("INFO Initiating rekey for association with SPI 0x" + hex(oldIn) + "."));
    rekey(initiator);
    EXPECT_NE(initiator->spi_in, oldIn);
    EXPECT_NE(initiator->spi_out, oldOut);
    EXPECT_EQ(initiator->spi_in, responder->spi_out);
    EXPECT_EQ(initiator->spi_out, responder->spi_in);
    EXPECT_GE(initiator->spi_in, 0x100u);
    EXPECT_EQ(g_deleted.size(), 4u); // both old SAs of each side
    expectMatchingSas(4);
    EXPECT_NE(Bytes(assoc_key(initiator, KEY_ESP_ENC, false), assoc_key(initiator, KEY_ESP_ENC, false) + 36), oldKey);
    EXPECT_EQ(count("NOTICE Update completed (rekey)"), 2);
    EXPECT_EQ(initiator->rekey, nullptr);
    EXPECT_EQ(responder->peer_rekey, nullptr);

    // A second rekey, started by the other side, draws further keys.
    g_sas.clear();
    rekey(responder);
    EXPECT_EQ(initiator->spi_in, responder->spi_out);
    expectMatchingSas(4);
}

// Both ends start a rekey at the same moment, one after another on one
// association: plain, with each end's answer lost once (the other end then
// resends its rekey), and with new Diffie-Hellman values. Each crossing
// completes one rekey on both sides with the same keys for each SPI.
TEST_F(HipRekey, CrossingRekeysEndWithTheSameKeys)
{
    struct Case {
        const char* name;
        bool loseAnswers;
        bool newDh;
    };
    establish();
    int completed = 0;
    for (const Case& c : {Case {"plain", false, false}, Case {"answers lost", true, false},
                          Case {"new DH", false, true}, Case {"new DH, answers lost", true, true}}) {
        SCOPED_TRACE(c.name);
        g_sas.clear();
        if (c.newDh) {
            initiator->keymat_index = REKEY_KEYMAT_LIMIT + 1;
            responder->keymat_index = REKEY_KEYMAT_LIMIT + 1;
        }
        initiate_rekey(&ctx, initiator, "test");
        Bytes fromInitiator = onlySent();
        initiate_rekey(&ctx, responder, "test");
        Bytes fromResponder = onlySent();
        if (c.loseAnswers) {
            // Each end answers; the answers go missing, the rekeys come again.
            ASSERT_EQ(deliver(responder, fromInitiator), 0);
            ASSERT_EQ(deliver(initiator, fromResponder), 0);
            takeSent();
        }
        // Every packet an end sends goes to the other until both are quiet.
        std::vector<std::pair<hip_assoc*, Bytes>> queue {{responder, fromInitiator}, {initiator, fromResponder}};
        for (size_t i = 0; i < queue.size() && i < 16; ++i) {
            EXPECT_EQ(deliver(queue[i].first, queue[i].second), 0) << i;
            for (Bytes& p : takeSent())
                queue.emplace_back(other(queue[i].first), p);
        }
        // The housekeeping completes what is ready on each side.
        for (hip_assoc* end : {initiator, responder}) {
            ASSERT_NE(end->rekey, nullptr);
            ASSERT_NE(end->peer_rekey, nullptr);
            EXPECT_FALSE(end->rekey->need_ack);
            ASSERT_EQ(hip_finish_rekey(end), 0);
        }
        completed += 2;
        EXPECT_EQ(count("NOTICE Update completed (rekey)"), completed);
        // The greater HIT's end dropped its own rekey for the other's.
        EXPECT_EQ(count("INFO Rekey crossed the peer's rekey, answering the peer's."), completed / 2);
        EXPECT_EQ(initiator->spi_in, responder->spi_out);
        EXPECT_EQ(initiator->spi_out, responder->spi_in);
        for (bool incoming : {true, false})
            for (hip_key_kind kind : {KEY_ESP_ENC, KEY_ESP_AUTH})
                EXPECT_EQ(memcmp(assoc_key(initiator, kind, incoming), assoc_key(responder, kind, !incoming), 32), 0)
                    << incoming << kind;
        expectMatchingSas(4);
    }
}

// An UPDATE without SEQ may be an old one replayed: the new SPI it names is
// refused (with a warning) unless the UPDATE acknowledges the rekey this end
// started, whose answer it then is. (A readdressing UPDATE is the one that
// names a new SPI without SEQ when its rekey record awaits no ACK.)
TEST_F(HipRekey, NewSpiWithoutSeqIsTakenOnlyAsTheAnswerToMyRekey)
{
    establish();
    hip_assoc* starter = initiator;
    hip_assoc* peer = responder;
    sockaddr_storage moved = address("10.0.0.2", 10500);
    auto unsequenced = [&] {
        peer->rekey->need_ack = 0;
        EXPECT_GE(hip_send_update(&ctx, peer, sa(moved), nullptr, nullptr, "(test)"), 0);
        Bytes update = onlySent();
        EXPECT_TRUE(has(update, PARAM_ESP_INFO));
        EXPECT_FALSE(has(update, PARAM_SEQ));
        return update;
    };

    peer->rekey = new_update_record(peer, 0x4242, Clock::monotonicMicros());
    ASSERT_EQ(deliver(starter, unsequenced()), 0);
    EXPECT_EQ(count("WARNING UPDATE announces a new SPI or key without SEQ, ignoring them."), 1);
    EXPECT_TRUE(starter->peer_rekey == nullptr || starter->peer_rekey->new_spi != 0x4242u);
    free_rekey_state(peer, true);
    free_rekey_state(starter, false);

    initiate_rekey(&ctx, starter, "test");
    ASSERT_EQ(deliver(peer, onlySent()), 0);
    takeSent(); // the peer's answer, with its SEQ, goes missing
    ASSERT_NE(peer->rekey, nullptr);
    hip_spi answer = peer->rekey->new_spi;
    peer->peer_rekey->need_ack = 1; // the ACK goes again
    ASSERT_EQ(deliver(starter, unsequenced()), 0);
    EXPECT_EQ(count("without SEQ"), 1);
    ASSERT_NE(starter->peer_rekey, nullptr);
    EXPECT_EQ(starter->peer_rekey->new_spi, answer);
    EXPECT_FALSE(starter->rekey->need_ack);
    completeOnBothEnds({starter, peer});
}

// The starter's last ACK got lost and it completed first: its keepalive on
// the new SPI reaches the peer still waiting for that ACK. The peer keeps
// the rekey it answers, with its new Diffie-Hellman value, and both end
// with the same keys.
TEST_F(HipRekey, KeepaliveOfTheEndThatCompletedFirstKeepsThePeersRekey)
{
    establish();
    hip_assoc* starter = initiator;
    hip_assoc* peer = responder;
    starter->keymat_index = REKEY_KEYMAT_LIMIT + 1;
    peer->keymat_index = REKEY_KEYMAT_LIMIT + 1;
    rekeyWithItsLastAckLost(starter);
    clear_retransmission(starter);

    HCNF.keep_alive_interval = 10;
    hip_send_keepalive(&ctx, starter, Clock::monotonicMicros() + 600 * kSecond, nullptr, nullptr);
    ASSERT_EQ(deliver(peer, onlySent()), 0);
    EXPECT_EQ(count("Rekey crossed"), 0);
    ASSERT_NE(peer->peer_rekey, nullptr);
    EXPECT_NE(peer->peer_rekey->dh, nullptr);
    ASSERT_EQ(deliver(starter, onlySent()), 0); // its rekey again, acknowledging the keepalive
    ASSERT_EQ(deliver(peer, onlySent()), 0); // the ACK, at last
    completeOnBothEnds({peer});
    EXPECT_EQ(starter->dh_secret_len, peer->dh_secret_len);
    EXPECT_EQ(memcmp(starter->dh_secret, peer->dh_secret, starter->dh_secret_len), 0);
    EXPECT_EQ(count("WARNING"), 0);
}

// Only an own rekey gives way to the peer's: an address check in progress
// stays, whichever HIT is greater.
TEST_F(HipRekey, AddressCheckInProgressDoesNotGiveWayToThePeersRekey)
{
    establish();
    hip_assoc* greater = hit_cmp(alpha->hit, bravo->hit) > 0 ? initiator : responder;
    greater->rekey = new_update_record(greater, 0, Clock::monotonicMicros());
    ASSERT_NE(greater->rekey, nullptr);
    greater->rekey->addr_check = 1;
    initiate_rekey(&ctx, other(greater), "test");
    ASSERT_EQ(deliver(greater, onlySent()), 0);
    EXPECT_EQ(count("Rekey crossed the peer's rekey"), 0);
    ASSERT_NE(greater->rekey, nullptr);
    EXPECT_TRUE(greater->rekey->addr_check);
}

// The ACK that completed a rekey got lost: the peer resends its rekey
// UPDATE, which names the SPI just replaced. It is acknowledged again, and
// the peer then completes with the same SPIs.
TEST_F(HipRekey, ResentRekeyAfterCompletionIsAcknowledged)
{
    establish();
    Bytes answer = rekeyWithItsLastAckLost(initiator);
    ASSERT_EQ(deliver(initiator, answer), 0); // resent by the responder
    EXPECT_FALSE(log.has("is unknown"));
    Bytes ack = onlySent();
    EXPECT_TRUE(has(ack, PARAM_ACK));
    ASSERT_EQ(deliver(responder, ack), 0);
    completeOnBothEnds({responder});
}

// Near the end of the KEYMAT a rekey brings a new Diffie-Hellman value and
// both sides derive the same new keys from it.
TEST_F(HipRekey, ExhaustedKeymatBringsNewDiffieHellman)
{
    establish();
    initiator->keymat_index = REKEY_KEYMAT_LIMIT + 1;
    responder->keymat_index = REKEY_KEYMAT_LIMIT + 1;
    uint8_t oldSecret[8];
    memcpy(oldSecret, initiator->dh_secret, sizeof oldSecret);
    rekey(initiator);
    EXPECT_TRUE(log.has("INFO Including a new DH key in UPDATE."));
    EXPECT_EQ(count("At least one DH found in UPDATE exchange"), 2);
    EXPECT_NE(memcmp(oldSecret, initiator->dh_secret, sizeof oldSecret), 0);
    EXPECT_EQ(initiator->dh_secret_len, responder->dh_secret_len);
    EXPECT_EQ(memcmp(initiator->dh_secret, responder->dh_secret, initiator->dh_secret_len), 0);
    expectMatchingSas(4);
}

TEST_F(HipRekey, NewDiffieHellmanOnlyPastTheKeymatLimit)
{
    establish();
    for (int index : {REKEY_KEYMAT_LIMIT, REKEY_KEYMAT_LIMIT + 1}) {
        initiator->keymat_index = static_cast<uint16_t>(index);
        ASSERT_EQ(build_rekey(initiator), 0);
        EXPECT_EQ(initiator->rekey->dh != nullptr, index > REKEY_KEYMAT_LIMIT) << index;
        EXPECT_EQ(initiator->rekey->keymat_index, index > REKEY_KEYMAT_LIMIT ? 0 : index);
        EXPECT_TRUE(initiator->rekey->need_ack);
        EXPECT_EQ(build_rekey(initiator), -1); // one at a time
        free_rekey_state(initiator, true);
    }
}

TEST_F(HipRekey, ExpiryOfAnUnknownSpiStartsNothing)
{
    establish();
    start_expire(&ctx, 0x42);
    EXPECT_TRUE(log.has("DEBUG start_expire association for SPI 0x00000042 not found"));
    EXPECT_TRUE(takeSent().empty());
    // A rekey under way is not started twice.
    start_expire(&ctx, initiator->spi_in);
    takeSent();
    start_expire(&ctx, initiator->spi_in);
    EXPECT_TRUE(takeSent().empty());
}

// The peer answered an outgoing SPI with a parameter problem: it restarted
// and lost its SAs. The association ends at once, keepalive pending or not,
// and a new exchange starts; the SPI a peer's announced rekey replaces
// changes nothing.
TEST_F(HipRekey, PeerThatLostItsSasIsStartedOverWith)
{
    establish();
    hip_hit peerHit = initiator->peer_hi->hit;
    peer_lost_spi(&ctx, 0x42);
    EXPECT_TRUE(log.has("WARNING peer_lost_spi association for SPI 0x00000042 not found"));
    initiate_rekey(&ctx, responder, "test");
    ASSERT_EQ(deliver(initiator, onlySent()), 0); // the peer announced a new SPI
    Bytes answer = onlySent();
    peer_lost_spi(&ctx, initiator->spi_out);
    EXPECT_EQ(initiator->state, ESTABLISHED);
    EXPECT_TRUE(takeSent().empty());
    ASSERT_EQ(deliver(responder, answer), 0);
    ASSERT_EQ(deliver(initiator, onlySent()), 0);
    ASSERT_EQ(hip_finish_rekey(initiator), 0);
    ASSERT_EQ(hip_finish_rekey(responder), 0);
    takeSent();

    ASSERT_FALSE(keepalive(initiator).empty()); // awaits its ACK
    g_deleted.clear();
    hip_spi out = initiator->spi_out;
    peer_lost_spi(&ctx, out);
    char hitText[INET6_ADDRSTRLEN];
    hit_to_str(peerHit, hitText);
    EXPECT_TRUE(log.has("NOTICE Initiate BEX (peer lost SA) for HIT " + std::string(hitText)));
    std::vector<Bytes> sent = takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][2] & 0x7f, HIP_I1);
    EXPECT_EQ(g_deleted.size(), 2u); // both SAs of the old association
    hip_assoc* fresh = find_hip_assoc_by_peer_hit(peerHit);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->state, I1_SENT);
}

// My keepalive crossed the peer's rekey: I answer the rekey and fall back to
// NOTIFY keepalives.
TEST_F(HipRekey, KeepaliveAnsweredByARekeyFallsBackToNotify)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    ASSERT_FALSE(keepalive(sender).empty());
    initiate_rekey(&ctx, peer, "test");
    Bytes init = onlySent();
    ASSERT_EQ(deliver(sender, init), 0);
    EXPECT_TRUE(log.has("INFO UPDATE (keep-alive) triggered a rekey, falling back to NOTIFY keepalives."));
    EXPECT_EQ(sender->peer_hi->keepalive_mode, 'n');
    Bytes answer = onlySent();
    EXPECT_TRUE(has(answer, PARAM_SEQ) && has(answer, PARAM_ACK));
    ASSERT_NE(sender->rekey, nullptr);
    EXPECT_NE(sender->rekey->new_spi, sender->spi_in);
}

// A rekey asked for while a keepalive waits for its ACK is not lost: it
// starts once the keepalive is done, and a rekey of the peer's completing
// first answers it as well.
TEST_F(HipRekey, RekeyAskedForDuringAKeepaliveStartsOnceItIsDone)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    Bytes ka = keepalive(sender);
    initiate_rekey(&ctx, sender, "test");
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(count("waits for the update under way"), 1);
    initiate_rekey(&ctx, sender, "test"); // asked again: still one rekey
    start_wanted_rekeys(&ctx); // the keepalive is not done yet
    EXPECT_TRUE(takeSent().empty());

    ASSERT_EQ(deliver(peer, ka), 0);
    ASSERT_EQ(deliver(sender, onlySent()), 0);
    ASSERT_EQ(sender->rekey, nullptr);
    start_wanted_rekeys(&ctx);
    Bytes init = onlySent();
    EXPECT_TRUE(has(init, PARAM_SEQ) && has(init, PARAM_ESP_INFO));
    EXPECT_EQ(count("Initiating rekey for association"), 1);
    ASSERT_EQ(deliver(peer, init), 0);
    ASSERT_EQ(deliver(sender, onlySent()), 0);
    ASSERT_EQ(deliver(peer, onlySent()), 0);
    ASSERT_EQ(hip_finish_rekey(sender), 0);
    ASSERT_EQ(hip_finish_rekey(peer), 0);
    start_wanted_rekeys(&ctx);
    EXPECT_TRUE(takeSent().empty());

    // Wanted during a keepalive, but the peer's rekey completes first.
    ka = keepalive(sender);
    initiate_rekey(&ctx, sender, "test");
    ASSERT_EQ(deliver(peer, ka), 0);
    takeSent(); // the peer's ACK is lost
    initiate_rekey(&ctx, peer, "test");
    ASSERT_EQ(deliver(sender, onlySent()), 0); // answers with a rekey of its own
    ASSERT_EQ(deliver(peer, onlySent()), 0);
    ASSERT_EQ(deliver(sender, onlySent()), 0);
    ASSERT_EQ(hip_finish_rekey(sender), 0);
    ASSERT_EQ(hip_finish_rekey(peer), 0);
    EXPECT_EQ(sender->rekey, nullptr);
    start_wanted_rekeys(&ctx);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(count("Update completed (rekey)"), 4);
}

// The peer is seen from another port: the SAs stay where they are until an
// address check towards it was answered, in an UPDATE that acknowledges the
// check, with the nonce sent there.
TEST_F(HipUpdate, NewSourceIsFollowedOnlyAfterAnAddressCheck)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    sockaddr_storage natted = peer == responder ? addrA : addrB;
    reinterpret_cast<sockaddr_in*>(&natted)->sin_port = htons(40000);

    // Keepalive from the new port; the ACK and then a check towards it go out.
    auto checkFromNewPort = [&]() {
        EXPECT_EQ(deliver(peer, keepalive(sender), &natted), 0);
        EXPECT_EQ(datapath.sent.size(), 2u);
        if (datapath.sent.size() == 2) {
            EXPECT_EQ(memcmp(&datapath.sent[1].dst, &natted, sizeof(sockaddr_in)), 0);
        }
        std::vector<Bytes> sent = takeSent();
        EXPECT_EQ(sent.size(), 2u);
        if (sent.size() != 2)
            return Bytes {};
        EXPECT_TRUE(has(sent[1], PARAM_ECHO_REQUEST_UNSIGNED) && has(sent[1], PARAM_SEQ));
        EXPECT_EQ(deliver(sender, sent[0]), 0);
        EXPECT_EQ(deliver(sender, sent[1]), 0);
        Bytes answer = onlySent();
        EXPECT_TRUE(has(answer, PARAM_ECHO_RESPONSE_UNSIGNED) && has(answer, PARAM_ACK));
        return answer;
    };
    Bytes answer = checkFromNewPort();
    ASSERT_FALSE(answer.empty());
    EXPECT_TRUE(g_moves.empty());

    // The echo lies outside the signature: a changed nonce fails the check.
    hip_param echo;
    ASSERT_TRUE(hip_param_find(answer.data(), int(answer.size()), PARAM_ECHO_RESPONSE_UNSIGNED, &echo));
    answer[echo.offset + TLV_HEAD_LEN] ^= 0xff;
    ASSERT_EQ(deliver(peer, answer, &natted), 0);
    EXPECT_EQ(count("Address check failed for source"), 1);
    EXPECT_TRUE(g_moves.empty());

    // That answer carried no SEQ: it starts no new check (an old packet
    // replayed from elsewhere must not either). The next keepalive does.
    EXPECT_TRUE(takeSent().empty());
    answer = checkFromNewPort();
    ASSERT_FALSE(answer.empty());
    ASSERT_EQ(deliver(peer, answer, &natted), 0);
    EXPECT_EQ(count("Address check succeeded for "), 1);
    ASSERT_EQ(g_moves.size(), 2u); // both SAs moved in place
    EXPECT_EQ(g_moves[0].spi, peer->spi_in);
    EXPECT_EQ(g_moves[1].spi, peer->spi_out);
    EXPECT_EQ(memcmp(&peer->peer_hi->addrs.addr, &natted, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(peer->rekey, nullptr);
    EXPECT_EQ(peer->rexmt_cache.len, 0);
}

// The peer's preferred LOCATOR names its current address, and the UPDATE
// comes from another port: that port is a new locator. Address and SAs stay
// on the old port until the check sent there is answered from it; the same
// UPDATE again, or the answer from a third port, moves nothing.
TEST_F(HipUpdate, PreferredLocatorFromAnotherPortIsFollowedOnlyAfterItsCheck)
{
    establish();
    sockaddr_storage newPort = addrA, thirdPort = addrA;
    reinterpret_cast<sockaddr_in*>(&newPort)->sin_port = htons(40000);
    reinterpret_cast<sockaddr_in*>(&thirdPort)->sin_port = htons(50000);
    auto peerAt = [&](const sockaddr_storage& where) {
        return memcmp(&responder->peer_hi->addrs.addr, &where, sizeof(sockaddr_in)) == 0;
    };
    ASSERT_EQ(build_rekey(initiator), 0);
    ASSERT_GE(hip_send_update(&ctx, initiator, sa(addrA), nullptr, nullptr, "(readdress)"), 0);
    Bytes update = onlySent();
    ASSERT_TRUE(has(update, PARAM_LOCATOR) && has(update, PARAM_SEQ));

    ASSERT_EQ(deliver(responder, update, &newPort), 0);
    EXPECT_TRUE(peerAt(addrA));
    EXPECT_TRUE(g_moves.empty());
    EXPECT_EQ(count("New preferred address 10.0.0.1:40000"), 1);
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(memcmp(&datapath.sent[0].dst, &newPort, sizeof(sockaddr_in)), 0);
    Bytes check = onlySent();
    EXPECT_TRUE(has(check, PARAM_ECHO_REQUEST_UNSIGNED));

    // A repeat is only acknowledged again, towards the current address.
    ASSERT_EQ(deliver(responder, update, &thirdPort), 0);
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(memcmp(&datapath.sent[0].dst, &addrA, sizeof(sockaddr_in)), 0);
    takeSent();
    EXPECT_TRUE(peerAt(addrA));

    ASSERT_EQ(deliver(initiator, check), 0);
    Bytes answer = onlySent();
    ASSERT_TRUE(has(answer, PARAM_ECHO_RESPONSE_UNSIGNED));
    ASSERT_EQ(deliver(responder, answer, &thirdPort), 0);
    EXPECT_EQ(count("Address check failed for source 10.0.0.1"), 1);
    EXPECT_TRUE(peerAt(addrA));
    EXPECT_TRUE(g_moves.empty());

    ASSERT_EQ(deliver(responder, answer, &newPort), 0);
    EXPECT_EQ(count("Address check succeeded for 10.0.0.1"), 1);
    EXPECT_TRUE(peerAt(newPort));
    ASSERT_EQ(g_moves.size(), 2u); // both SAs, in place
    EXPECT_EQ(memcmp(&g_moves[1].dst, &newPort, sizeof(sockaddr_in)), 0);
}

// An UPDATE without SEQ could be an old one replayed from anywhere: its
// LOCATOR moves no address and starts no check, from whichever port.
TEST_F(HipUpdate, LocatorWithoutSeqMovesNothing)
{
    establish();
    ASSERT_EQ(initiator->rekey, nullptr);
    ASSERT_GE(hip_send_update(&ctx, initiator, sa(addrA), nullptr, nullptr, "(readdress)"), 0);
    Bytes update = onlySent();
    ASSERT_TRUE(has(update, PARAM_LOCATOR));
    ASSERT_FALSE(has(update, PARAM_SEQ));
    for (uint16_t port : {40000, 50000}) {
        SCOPED_TRACE(port);
        sockaddr_storage from = addrA;
        reinterpret_cast<sockaddr_in*>(&from)->sin_port = htons(port);
        ASSERT_EQ(deliver(responder, update, &from), 0);
        EXPECT_EQ(memcmp(&responder->peer_hi->addrs.addr, &addrA, sizeof(sockaddr_in)), 0);
        EXPECT_EQ(responder->peer_hi->addrs.status, ADDR_ACTIVE);
        for (const addr_entry* e = &responder->peer_hi->addrs; e != nullptr; e = e->next)
            EXPECT_FALSE(sockaddr_same_endpoint(sa(e->addr), sa(from)));
        EXPECT_TRUE(g_moves.empty());
        EXPECT_TRUE(takeSent().empty());
        EXPECT_EQ(count("Performing address check"), 0);
    }
}

TEST_F(HipUpdate, UserAuthTokenTravelsEncrypted)
{
    establish();
    hip_assoc* sender = smallerHitEnd();
    hip_assoc* peer = other(sender);
    const std::string secret = "token-of-the-user";
    int64_t later = Clock::monotonicMicros() + 60 * kSecond;
    hip_send_uauth_keepalive(&ctx, sender, secret.data(), int(secret.size()), later);
    Bytes update = onlySent();
    ASSERT_TRUE(has(update, PARAM_UAUTH));
    EXPECT_EQ(std::search(update.begin(), update.end(), secret.begin(), secret.end()), update.end());
    EXPECT_GT(sender->rexmt_cache.len, 0);
    ASSERT_EQ(deliver(peer, update), 0);
    ASSERT_GE(token_len, int(secret.size()));
    EXPECT_EQ(std::string(token, secret.size()), secret);
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
    ASSERT_EQ(deliver(sender, onlySent()), 0);

    // One longer than the token buffer is skipped; the UPDATE still counts.
    std::string tooLong(HIPD_UAUTH_TOKEN_MAX + 40, 'x');
    hip_send_uauth_keepalive(&ctx, sender, tooLong.data(), int(tooLong.size()), later + 60 * kSecond);
    ASSERT_EQ(deliver(peer, onlySent()), 0);
    EXPECT_EQ(token_len, 0);
    EXPECT_EQ(count("authentication token received is too long"), 1);
    EXPECT_EQ(onlySent().empty(), false); // still acknowledged
}

} // namespace

namespace {

// Both ends start a rekey before either answer arrives; what follows goes in
// a random order: each end's packets arrive in order or one overtakes the
// next, some get lost and are sent again, keepalives start whenever an end is
// free, and each end's housekeeping completes a rekey once it is ready. When
// nothing is left in flight both ends hold the same SPIs and keys, and
// neither said that an UPDATE announced something without a SEQ.
class HipRekeyRandom : public HipRekey {
protected:
    struct End {
        hip_assoc* assoc;
        std::deque<Bytes> toPeer;
    };

    // The packet the end would retransmit, none when it awaits nothing.
    static Bytes retransmission(const hip_assoc* assoc)
    {
        const hip_rexmt& cache = assoc->rexmt_cache;
        if (cache.len == 0)
            return {};
        int at = cache.packet[0] == 0 ? HIP_UDP_MARKER_LEN : 0;
        return Bytes(cache.packet + at, cache.packet + cache.len);
    }

    // What the housekeeping pass does with a rekey that is ready.
    static void housekeeping(hip_assoc* assoc)
    {
        rekey_state* own = assoc->rekey;
        if (own != nullptr && !own->need_ack && assoc->peer_rekey != nullptr && assoc->peer_rekey->new_spi != 0) {
            ASSERT_EQ(hip_finish_rekey(assoc), 0);
            clear_retransmission(assoc);
        }
    }

    void queueSent(End& from)
    {
        for (Bytes& p : takeSent())
            from.toPeer.push_back(p);
    }

    // The engine's log without its detail lines, for a failure message.
    std::string engineLog() const
    {
        std::string text;
        for (const std::string& line : log.lines())
            if (line.rfind("DEBUG", 0) != 0)
                text += line + "\n";
        return text;
    }

    void crossingRound(std::mt19937& random)
    {
        End ends[2] = {{initiator, {}}, {responder, {}}};
        for (End& e : ends) {
            initiate_rekey(&ctx, e.assoc, "test");
            queueSent(e);
        }
        auto chance = [&](int percent) { return int(random() % 100) < percent; };
        for (int step = 0; step < 400; ++step) {
            End& e = ends[random() % 2];
            End& peer = &e == &ends[0] ? ends[1] : ends[0];
            switch (random() % 6) {
            case 0:
            case 1:
                if (!e.toPeer.empty()) {
                    size_t at = e.toPeer.size() > 1 && chance(15) ? 1 : 0;
                    Bytes p = e.toPeer[at];
                    e.toPeer.erase(e.toPeer.begin() + long(at));
                    if (!chance(15)) { // else lost
                        deliver(peer.assoc, p);
                        queueSent(peer);
                    }
                }
                break;
            case 2:
                if (e.toPeer.empty()) {
                    if (Bytes again = retransmission(e.assoc); !again.empty())
                        e.toPeer.push_back(again);
                }
                break;
            case 3:
                housekeeping(e.assoc);
                break;
            case 4:
                if (e.assoc->rekey == nullptr && chance(30)) {
                    hip_send_keepalive(&ctx, e.assoc, Clock::monotonicMicros() + 600 * kSecond, nullptr, nullptr);
                    e.assoc->peer_hi->keepalive_mode = 'u';
                    queueSent(e);
                }
                break;
            default:
                break;
            }
            bool quiet = true;
            for (End& x : ends)
                quiet = quiet && x.toPeer.empty() && x.assoc->rekey == nullptr && x.assoc->peer_rekey == nullptr;
            if (quiet)
                return;
            // Nothing in flight: time passes, the housekeeping runs and what
            // still awaits an answer goes again.
            if (ends[0].toPeer.empty() && ends[1].toPeer.empty()) {
                for (End& x : ends) {
                    housekeeping(x.assoc);
                    if (Bytes again = retransmission(x.assoc); !again.empty())
                        x.toPeer.push_back(again);
                }
            }
        }
        ADD_FAILURE() << "still busy after 400 steps\n" << engineLog();
    }
};

TEST_F(HipRekeyRandom, CrossingRekeysInAnyOrderEndWithTheSameKeys)
{
    establish();
    HCNF.keep_alive_interval = 10;
    for (unsigned seed = 1; seed <= 500; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Every third round past the end of the KEYMAT: with new Diffie-Hellman values.
        if (seed % 3 == 0) {
            initiator->keymat_index = REKEY_KEYMAT_LIMIT + 1;
            responder->keymat_index = REKEY_KEYMAT_LIMIT + 1;
        }
        crossingRound(random);
        ASSERT_EQ(initiator->spi_in, responder->spi_out) << engineLog();
        ASSERT_EQ(initiator->spi_out, responder->spi_in) << engineLog();
        for (bool incoming : {true, false})
            for (hip_key_kind kind : {KEY_ESP_ENC, KEY_ESP_AUTH})
                ASSERT_EQ(memcmp(assoc_key(initiator, kind, incoming), assoc_key(responder, kind, !incoming), 32), 0)
                    << incoming << kind << engineLog();
        ASSERT_EQ(count("without SEQ"), 0) << engineLog();
        log.clear();
    }
}

} // namespace
