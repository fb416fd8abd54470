// CLOSE and CLOSE_ACK between two established ends of one engine, the
// refusals, and the close of everything when the daemon stops.

#include "HipBexFixture.h"

namespace {

class HipClose : public HipBex {
protected:
    void SetUp() override
    {
        HipBex::SetUp();
        responder = establishBoth();
        ASSERT_NE(responder, nullptr);
    }

    Bytes onlySent()
    {
        std::vector<Bytes> sent = takeSent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes {} : sent[0];
    }

    int deliver(hip_assoc* to, const Bytes& packet)
    {
        return hip_parse_close(&ctx, packet.data(), int(packet.size()), to, nullptr);
    }

    hip_assoc* responder = nullptr;
};

TEST_F(HipClose, CloseIsAcknowledgedAndBothEndsFinish)
{
    ASSERT_GT(hip_send_close(&ctx, initiator, 0), 0);
    Bytes close = onlySent();
    EXPECT_EQ(close[2], CLOSE);
    set_state(initiator, CLOSING);
    EXPECT_GT(initiator->rexmt_cache.len, 0); // resent until answered

    deliver(responder, close); // the result of the SA removal
    EXPECT_EQ(responder->state, CLOSED);
    EXPECT_TRUE(logged("Close completed (sent ack)"));
    Bytes ack = onlySent();
    EXPECT_EQ(ack[2], CLOSE_ACK);
    EXPECT_EQ(responder->rexmt_cache.len, 0);

    ASSERT_EQ(deliver(initiator, ack), 0);
    EXPECT_TRUE(logged("Close completed (received ack)"));
    EXPECT_EQ(find_hip_assoc_by_peer_hit(bravo->hit), nullptr); // freed
}

// Both ends close at once: each accepts the other's CLOSE while CLOSING.
TEST_F(HipClose, SimultaneousClosesBothEndClosed)
{
    ASSERT_GT(hip_send_close(&ctx, initiator, 0), 0);
    Bytes fromInitiator = onlySent();
    set_state(initiator, CLOSING);
    ASSERT_GT(hip_send_close(&ctx, responder, 0), 0);
    Bytes fromResponder = onlySent();
    set_state(responder, CLOSING);
    deliver(responder, fromInitiator);
    deliver(initiator, fromResponder);
    EXPECT_EQ(initiator->state, CLOSED);
    EXPECT_EQ(responder->state, CLOSED);
    EXPECT_EQ(takeSent().size(), 2u); // two CLOSE_ACKs
}

TEST_F(HipClose, RefusedCloses)
{
    ASSERT_GT(hip_send_close(&ctx, initiator, 0), 0);
    Bytes close = onlySent();

    // Not accepted before the exchange completed.
    set_state(responder, I2_SENT);
    EXPECT_EQ(deliver(responder, close), -1);
    EXPECT_TRUE(logged("CLOSE packet not accepted in state=I2_SENT."));
    set_state(responder, ESTABLISHED);

    // A CLOSE_ACK whose nonce is not the one sent.
    set_state(initiator, CLOSING);
    Bytes savedNonce(initiator->opaque->data, initiator->opaque->data + 4);
    initiator->opaque->data[0] ^= 0xff;
    deliver(responder, close);
    Bytes ack = onlySent();
    EXPECT_EQ(deliver(initiator, ack), -1);
    EXPECT_TRUE(logged("CLOSE_ACK echo response did not match echo request."));
    EXPECT_EQ(initiator->state, CLOSING);

    // A CLOSE with a bad signature changes nothing.
    hip_send_close(&ctx, initiator, 0);
    Bytes forged = onlySent();
    hip_param signature;
    ASSERT_TRUE(hip_param_find(forged.data(), int(forged.size()), PARAM_HIP_SIGNATURE, &signature));
    forged[signature.offset + TLV_HEAD_LEN + 5] ^= 1;
    log.clear();
    EXPECT_EQ(deliver(responder, forged), -1);
    EXPECT_TRUE(logged("Invalid signature."));
    EXPECT_TRUE(logged("Error while processing CLOSE, dropping."));

    // An unsigned echo request is an unknown critical parameter.
    Bytes unsignedEcho(HIP_HDR_LEN + 16, 0);
    memcpy(unsignedEcho.data(), forged.data(), HIP_HDR_LEN);
    build_tlv_echo(unsignedEcho.data() + HIP_HDR_LEN, PARAM_ECHO_REQUEST_UNSIGNED, savedNonce.data(), 4);
    set_hip_length(unsignedEcho.data(), int(unsignedEcho.size()));
    EXPECT_EQ(deliver(responder, unsignedEcho), -1);
    EXPECT_TRUE(logged("Unknown TLV has critical bit set, dropping packet."));
}

TEST_F(HipClose, StoppingClosesEveryLiveAssociation)
{
    EXPECT_EQ(flush_hip_associations(&ctx), 2);
    EXPECT_EQ(initiator->state, CLOSED);
    EXPECT_EQ(responder->state, CLOSED);
    EXPECT_EQ(takeSent().size(), 2u);
    EXPECT_TRUE(logged("flush_hip_associations in progress"));
    EXPECT_EQ(flush_hip_associations(&ctx), 0);
}

// The SADB's byte count and last use of one SA, as the test sets them.
uint64_t g_bytes = 0;
int64_t g_lastUsed = 0;

TEST_F(HipClose, LastUseMovesOnlyWhenTheByteCountGrew)
{
    hip_datapath_ops ops = hip_datapath();
    ops.sadb_get_usage = [](uint32_t spi, uint64_t* bytes, int64_t* last) {
        if (spi == 0x42)
            return -1;
        *bytes = g_bytes;
        *last = g_lastUsed;
        return 0;
    };
    hip_datapath_install(ops);
    g_bytes = 0;
    EXPECT_EQ(check_last_used(initiator, HIP_SA_INCOMING), 0);
    g_bytes = 100;
    g_lastUsed = 5000;
    EXPECT_EQ(check_last_used(initiator, HIP_SA_INCOMING), 1);
    EXPECT_EQ(initiator->use_time_in, 5000u);
    g_lastUsed = 9000; // same count: no new traffic
    EXPECT_EQ(check_last_used(initiator, HIP_SA_INCOMING), 1);
    EXPECT_EQ(initiator->use_time_in, 5000u);
    g_bytes = 150;
    EXPECT_EQ(check_last_used(initiator, HIP_SA_INCOMING), 1);
    EXPECT_EQ(initiator->use_time_in, 9000u);
    EXPECT_EQ(initiator->use_time_out, 0u);
    initiator->spi_out = 0x42;
    EXPECT_EQ(check_last_used(initiator, HIP_SA_OUTGOING), -1);
    EXPECT_TRUE(logged("check_last_used: SA with SPI 0x42 not found in SADB."));
}

} // namespace
