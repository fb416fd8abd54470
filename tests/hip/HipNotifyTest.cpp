// Received NOTIFY between two established ends of one engine: what is
// dropped, error notifications that are only logged, and keep-alives, which
// mark the association as used from the peer's current address and only
// start an address check from any other.

#include "HipBexFixture.h"

#include "common/Clock.h"
#include "hip/hip_update.h"
#include "hip/hip_util.h"
#include "hip/hipd_main.h"
#include "support/FakeClock.h"

namespace {

using testsupport::kSecond;

class HipNotify : public HipBex {
protected:
    void SetUp() override
    {
        HipBex::SetUp();
        responder = establishBoth();
        ASSERT_NE(responder, nullptr);
        takeSent();
        g_moves.clear();
        responder->use_time_in = 1;
    }

    // A NOTIFY the initiator (alpha) sent to the responder (bravo).
    Bytes notifyFromAlpha(int type, std::vector<uint8_t> data)
    {
        EXPECT_GT(hip_send_notify(&ctx, initiator, type, data.data(), int(data.size())), -1);
        std::vector<Bytes> sent = takeSent();
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes {} : sent[0];
    }

    // A NOTIFY put together here: header, the given parameters (each whole
    // and padded), and alpha's signature over them unless unsigned_.
    Bytes craft(const std::vector<Bytes>& params, bool unsigned_ = false)
    {
        Bytes out(HIP_PACKET_MAX, 0);
        build_hip_header(out.data(), NOTIFY, alpha->hit, bravo->hit);
        int len = HIP_HDR_LEN;
        for (const Bytes& param : params) {
            memcpy(out.data() + len, param.data(), param.size());
            len += int(param.size());
        }
        set_hip_length(out.data(), len);
        if (!unsigned_)
            len += build_tlv_signature(initiator->hi, initiator->hip_transform, out.data(), len);
        set_hip_length(out.data(), len);
        out.resize(len);
        return out;
    }

    // One parameter: type, length and value, padded to 8 bytes.
    static Bytes param(uint16_t type, const Bytes& value)
    {
        Bytes out(tlv_padded_len(int(value.size())), 0);
        out[0] = uint8_t(type >> 8);
        out[1] = uint8_t(type);
        out[2] = uint8_t(value.size() >> 8);
        out[3] = uint8_t(value.size());
        std::copy(value.begin(), value.end(), out.begin() + TLV_HEAD_LEN);
        return out;
    }

    int deliver(const Bytes& packet, const sockaddr_storage& from)
    {
        return hip_handle_notify(&ctx, packet.data(), int(packet.size()), responder, sa(from));
    }

    // Nothing of the responder's association changed and nothing went out.
    void expectUnchanged(const std::string& name)
    {
        EXPECT_EQ(responder->state, ESTABLISHED) << name;
        EXPECT_EQ(responder->use_time_in, 1u) << name;
        EXPECT_EQ(responder->rekey, nullptr) << name;
        EXPECT_EQ(memcmp(&responder->peer_hi->addrs.addr, &addrA, sizeof(sockaddr_in)), 0) << name;
        EXPECT_EQ(responder->peer_hi->addrs.next, nullptr) << name;
        EXPECT_TRUE(g_moves.empty()) << name;
        EXPECT_TRUE(takeSent().empty()) << name;
    }

    static sockaddr_storage withPort(sockaddr_storage addr, uint16_t port)
    {
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
        return addr;
    }

    hip_assoc* responder = nullptr;
    const Bytes keepaliveValue = {0, 0, 0x40, 0x02, 1}; // reserved, 16386, autoconnect bit
};

TEST_F(HipNotify, ErrorNotificationIsLoggedAndChangesNothing)
{
    ASSERT_EQ(deliver(notifyFromAlpha(24, {}), addrA), 0);
    char text[64];
    EXPECT_TRUE(
        log.has(std::string("INFO Rx NOTIFY [24: ") + notify_code_text(24, text, sizeof text) + "] from 10.0.0.1."))
        << testing::PrintToString(log.lines());
    expectUnchanged("error");
    // Also from another address: an error moves nothing and checks nothing.
    ASSERT_EQ(deliver(notifyFromAlpha(7, {1, 2, 3}), address("10.0.0.9", 10500)), 0);
    expectUnchanged("error from elsewhere");
}

// Each packet is refused whole; a keep-alive that got through would have
// marked the association as used.
TEST_F(HipNotify, DropsWhatCannotBeTrusted)
{
    Bytes genuine = notifyFromAlpha(NOTIFY_KEEPALIVE, {1});
    hip_param signature;
    ASSERT_TRUE(hip_param_find(genuine.data(), int(genuine.size()), PARAM_HIP_SIGNATURE, &signature));
    Bytes badSignature = genuine;
    badSignature[signature.offset + TLV_HEAD_LEN + 7] ^= 1;
    Bytes headerOnly(genuine.begin(), genuine.begin() + HIP_HDR_LEN);
    set_hip_length(headerOnly.data(), HIP_HDR_LEN);
    Bytes notification = param(PARAM_NOTIFICATION, keepaliveValue);
    Bytes afterSignature = craft({});
    afterSignature.insert(afterSignature.end(), notification.begin(), notification.end());
    set_hip_length(afterSignature.data(), int(afterSignature.size()));

    struct Case {
        const char* name;
        Bytes packet;
        const char* logged;
    };
    int source = 20;
    for (const Case& c : {
             Case {"no parameters", headerOnly, nullptr},
             Case {"bad signature", badSignature, "WARNING Invalid signature."},
             Case {"unsigned", craft({notification}, true), nullptr},
             Case {"short notification", craft({param(PARAM_NOTIFICATION, {0, 0, 0x40})}),
                   "WARNING Bad notify data length:-1"},
             Case {"unknown critical", craft({notification, param(1025, {1, 2, 3, 4})}),
                   "WARNING Unknown TLV has critical bit set, dropping packet."},
             Case {"no notification", craft({}), nullptr},
             Case {"notification after the signature", afterSignature, nullptr},
         }) {
        log.clear();
        // Each from a source of its own: drops from one source are told
        // once every few seconds.
        EXPECT_EQ(deliver(c.packet, address(("10.0.0." + std::to_string(++source)).c_str(), 10500)), -1) << c.name;
        EXPECT_TRUE(log.has("WARNING Error while processing NOTIFY, dropping.")) << c.name;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.has(c.logged)) << c.name << testing::PrintToString(log.lines());
        }
        expectUnchanged(c.name); // a bad NOTIFY earns no NOTIFY back
    }

    // A keep-alive someone added behind a signed error notification is not
    // read: only the error counts.
    Bytes appended = craft({param(PARAM_NOTIFICATION, {0, 0, 0, 24})});
    appended.insert(appended.end(), notification.begin(), notification.end());
    set_hip_length(appended.data(), int(appended.size()));
    EXPECT_EQ(deliver(appended, addrA), 0);
    EXPECT_FALSE(log.has("WARNING Received NOTIFY (keep-alive) from 10.0.0.1"));
    expectUnchanged("appended");

    // No key of the peer to check the signature with.
    EVP_PKEY* key = responder->peer_hi->rsa;
    responder->peer_hi->rsa = nullptr;
    log.clear();
    EXPECT_EQ(deliver(genuine, addrA), -1);
    responder->peer_hi->rsa = key;
    EXPECT_TRUE(log.has("WARNING Received signature parameter without any Host Identity context for verification."));
    EXPECT_TRUE(log.has("WARNING Error while processing NOTIFY, dropping."));
    expectUnchanged("no key");

    EXPECT_EQ(hip_handle_notify(&ctx, genuine.data(), int(genuine.size()), nullptr, sa(addrA)), -1);
    EXPECT_TRUE(log.has("WARNING Received NOTIFY from 10.0.0.1 with no association."));

    // The genuine one still goes through afterwards.
    EXPECT_EQ(deliver(genuine, addrA), 0);
    EXPECT_GT(responder->use_time_in, 1u);
}

// From the peer's current address a keep-alive marks the association as used
// when the peer or this host opens connections by itself.
TEST_F(HipNotify, KeepaliveMarksUseWhenAutoconnecting)
{
    struct Case {
        uint8_t data;
        int autoconnect;
        bool used;
    };
    for (const Case& c : {Case {1, 0, true}, Case {0, 0, false}, Case {0, 30, true}, Case {2, 0, false}}) {
        std::string name = "data " + std::to_string(c.data) + " autoconnect " + std::to_string(c.autoconnect);
        HCNF.peer_autoconnect_interval = c.autoconnect;
        responder->use_time_in = 1;
        log.clear();
        int64_t before = Clock::monotonicMicros();
        ASSERT_EQ(deliver(notifyFromAlpha(NOTIFY_KEEPALIVE, {c.data}), addrA), 0) << name;
        EXPECT_TRUE(log.has("INFO Rx NOTIFY [16386: Keep-alive] from 10.0.0.1.")) << name;
        EXPECT_TRUE(log.has("WARNING Received NOTIFY (keep-alive) from 10.0.0.1")) << name;
        if (c.used)
            EXPECT_GE(int64_t(responder->use_time_in), before) << name;
        else
            EXPECT_EQ(responder->use_time_in, 1u) << name;
        responder->use_time_in = 1;
        expectUnchanged(name);
    }
}

// The peer's NAT mapping changed: its keep-alive arrives from a new port. The
// SAs stay until the peer answered a check sent there.
TEST_F(HipNotify, KeepaliveFromNewPortOnlyStartsAnAddressCheck)
{
    sockaddr_storage natted = withPort(addrA, 40000);
    Bytes keepalive = notifyFromAlpha(NOTIFY_KEEPALIVE, {1});
    ASSERT_EQ(deliver(keepalive, natted), 0);
    EXPECT_TRUE(g_moves.empty());
    EXPECT_EQ(responder->use_time_in, 1u);
    EXPECT_EQ(memcmp(&responder->peer_hi->addrs.addr, &addrA, sizeof(sockaddr_in)), 0);
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(memcmp(&datapath.sent[0].dst, &natted, sizeof(sockaddr_in)), 0);
    Bytes check = takeSent()[0];
    hip_param echo;
    EXPECT_EQ(check[2], UPDATE);
    EXPECT_TRUE(hip_param_find(check.data(), int(check.size()), PARAM_ECHO_REQUEST_UNSIGNED, &echo));
    EXPECT_TRUE(log.has("INFO Performing address check for: 10.0.0.1:40000"));

    // The same keep-alive again while the check runs sends nothing more.
    ASSERT_EQ(deliver(keepalive, natted), 0);
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(g_moves.empty());

    // The peer answers the check from there: now the SAs follow.
    char token[HIPD_UAUTH_TOKEN_MAX];
    int tokenLen = 0;
    ASSERT_EQ(
        hip_handle_update(&ctx, check.data(), int(check.size()), initiator, sa(addrB), sa(addrA), token, &tokenLen), 0);
    std::vector<Bytes> answer = takeSent();
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_EQ(hip_handle_update(&ctx, answer[0].data(), int(answer[0].size()), responder, sa(natted), sa(addrB), token,
                                &tokenLen),
              0);
    EXPECT_TRUE(log.has("INFO Address check succeeded for 10.0.0.1 (preferred=yes)."))
        << testing::PrintToString(log.lines());
    ASSERT_EQ(g_moves.size(), 2u);
    EXPECT_EQ(memcmp(&responder->peer_hi->addrs.addr, &natted, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(responder->rekey, nullptr);

    // From the adopted address the keep-alive counts again.
    ASSERT_EQ(deliver(keepalive, natted), 0);
    EXPECT_GT(responder->use_time_in, 1u);
}

// A captured keep-alive replayed from another host: a check goes there, is
// never answered, and the tunnel stays where it was.
TEST_F(HipNotify, ReplayedKeepaliveFromElsewhereMovesNothing)
{
    // Every SA is there and has carried nothing.
    hip_datapath_ops ops = hip_datapath();
    ops.sadb_get_usage = [](uint32_t, uint64_t* bytes, int64_t*) { return *bytes = 0, 0; };
    hip_datapath_install(ops);
    Bytes keepalive = notifyFromAlpha(NOTIFY_KEEPALIVE, {1});
    ASSERT_EQ(deliver(keepalive, addrA), 0);
    uint64_t used = responder->use_time_in;
    ASSERT_EQ(deliver(keepalive, address("10.0.0.9", 10500)), 0);
    EXPECT_EQ(responder->use_time_in, used);
    EXPECT_TRUE(g_moves.empty());
    EXPECT_EQ(memcmp(&responder->peer_hi->addrs.addr, &addrA, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(takeSent().size(), 1u); // the check, towards 10.0.0.9

    // Well past the time an update may wait for its acknowledgement.
    hip_handle_state_timeouts(&ctx, Clock::monotonicMicros() + int64_t(HCNF.failure_timeout + 10) * kSecond);
    EXPECT_EQ(responder->state, ESTABLISHED);
    EXPECT_EQ(responder->rekey, nullptr);
    EXPECT_EQ(responder->rexmt_cache.len, 0);
    EXPECT_TRUE(g_deleted.empty());
    EXPECT_TRUE(log.has("INFO Address check not answered - keeping current peer address 10.0.0.1"))
        << testing::PrintToString(log.lines());
    EXPECT_EQ(memcmp(&responder->peer_hi->addrs.addr, &addrA, sizeof(sockaddr_in)), 0);
}

} // namespace
