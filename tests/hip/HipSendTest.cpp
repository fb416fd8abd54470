// hip_send, the I1 sender and the retransmission pass, seen through a
// datapath that records what the engine hands it.

#include "hip/hip_output.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"
#include "HipTestKeys.h"
#include "hip/hip_assoc.h"
#include "hip/hip_build.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_globals.h"
#include "hip/hipd_ctx.h"
#include "support/HipcfgDouble.h"
#include "support/FakeClock.h"
#include "support/FakeDatapath.h"
#include "support/NkLogRecorder.h"

namespace {

using hiptest::address;
using hiptest::sa;

// The peer's configured addresses, as the plug-in lists them.
std::vector<sockaddr_storage> configuredPeerAddresses;

// The plug-in functions the peer refresh of an I1 resend asks.
int sendDeviceAddressToHit(const sockaddr*, hip_hit*)
{
    return 0;
}

int sendVerifyCert(const char*, const hip_hit&)
{
    return 0;
}

// Copies at most max of the configured peer addresses into out and returns how many. For example,
// one configured address and a max of 8 gives 1.
int sendNodrik2Llip(const sockaddr*, sockaddr_storage* out, int max, int)
{
    int n = std::min<int>(configuredPeerAddresses.size(), max);
    std::copy_n(configuredPeerAddresses.begin(), n, out);
    return n;
}

int sendRelayAddresses(const hip_hit&, sockaddr_storage*, int)
{
    return 0;
}

int sendProbedRelayAddresses(const hip_hit&, sockaddr_storage*, int)
{
    return 0;
}

// Fills only the five callbacks these tests need; every other field keeps the zero of
// value-initialisation.
hipcfg_ops sendPluginOps()
{
    hipcfg_ops ops {};
    ops.deviceAddressToHit = sendDeviceAddressToHit;
    ops.verifyCert = sendVerifyCert;
    ops.nodrik2Llip = sendNodrik2Llip;
    ops.getRelayAddresses = sendRelayAddresses;
    ops.getProbedRelayAddresses = sendProbedRelayAddresses;
    return ops;
}

using testsupport::kSecond;

// One association from an own identity to a peer at 10.0.0.2, the host
// holding 10.0.0.1: what initiate_bex leaves before it sends the I1.
class HipSend : public ::testing::Test {
protected:
    // As a member it is installed before SetUp runs and stays for the whole test, so every send
    // and pass sees these callbacks.
    testsupport::InstalledHipcfg installed {sendPluginOps()};

    void SetUp() override
    {
        // HCNF and hip_options are globals, so both are put back to defaults before each test.
        hip_conf_defaults(&HCNF);
        hip_options_defaults();
        // Debug level is needed for the Tx and retransmission lines the tests search the log for.
        hip_options.debug = BasicLog::DEBUG;
        // init_hip_assoc needs the table to exist, so a failed allocation stops the test here.
        ASSERT_EQ(hip_assoc_table_alloc(4, 0), 0);
        own = hiptest::rsaIdentity("BHI@1#own");
        // Like the own HIT, it starts with the ORCHID prefix that hip_send checks; the
        // malformed-packet cases break exactly these leading bytes.
        peer = hip_hit {0x20, 0x01, 0x00, 0x10, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4, 5, 6, 7, 8};
        assoc = init_hip_assoc(own.get(), &peer);
        ASSERT_NE(assoc, nullptr);
        sockaddr_storage peer_addr = address("10.0.0.2");
        // Added without a port; the first test shows the I1 leaving for port 10500 all the same.
        addr_list_add(&assoc->peer_hi->addrs, sa(peer_addr), 0);
        assoc->hi->addrs.addr = address("10.0.0.1");
        // The plug-in's list mirrors the association's one peer address.
        configuredPeerAddresses = {peer_addr};
        // Interface index 3 is what the first test expects as the packet's if_index.
        local_addr_add(sa(address("10.0.0.1")), 3);
        // Every packet the engine emits lands in datapath.sent, where the tests read bytes,
        // destination and interface.
        ctx.output = datapath.output();
        ctx.netlink_fd = -1;
    }
    void TearDown() override
    {
        // A null address with -1 removes every local address; the no-address test relies on the
        // same call.
        local_addr_remove(nullptr, -1);
        hip_assoc_table_free();
        hip_options_defaults();
    }

    // The I1 as it should leave: marker, header, both HITs.
    std::vector<uint8_t> expectedI1() const
    {
        // The 4 zero marker bytes, then the 8-byte fixed header, then the sender and receiver
        // HITs: 4 + 8 + 16 + 16 = 44. That is what hip_send_I1 returns, while the log counts only
        // the 40 HIP bytes.
        std::vector<uint8_t> bytes = {0, 0, 0, 0, 0x3b, 0x04, 0x01, 0x11, 0, 0, 0, 0};
        bytes.insert(bytes.end(), own->hit.begin(), own->hit.end());
        bytes.insert(bytes.end(), peer.begin(), peer.end());
        return bytes;
    }

    testsupport::NkLogRecorder log;
    testsupport::FakeClock clock;
    testsupport::FakeDatapath datapath;
    hiptest::HiPtr own;
    hip_hit peer {};
    hip_assoc* assoc = nullptr;
    hipd_ctx ctx {};
};

TEST_F(HipSend, I1QueuesTheHeaderBehindTheMarkerToThePeerPort)
{
    EXPECT_EQ(hip_send_I1(&ctx, assoc), 44);
    ASSERT_EQ(datapath.sent.size(), 1u);
    const auto& packet = datapath.sent[0];
    EXPECT_EQ(packet.bytes, expectedI1());
    // The port-less peer address from SetUp leaves with port 10500.
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(packet.dst).sin_port), 10500);
    EXPECT_EQ(packet.if_index, 3) << "the interface of the source address";
    // The saved copy holds all 44 bytes, marker included, so a resend can reuse it unchanged.
    EXPECT_EQ(assoc->rexmt_cache.len, 44);
    EXPECT_EQ(std::vector<uint8_t>(assoc->rexmt_cache.packet, assoc->rexmt_cache.packet + 44), expectedI1());
    EXPECT_TRUE(log.has("DEBUG Tx HIP_I1 (40 bytes) 10.0.0.1:0 -> 10.0.0.2:10500"));
}

TEST_F(HipSend, I1GoesFromEveryLocalAddressToEveryPeerAddressAndKeepsTheLast)
{
    // Two local addresses times three peer addresses gives the six packets checked below.
    local_addr_add(sa(address("10.0.1.1")), 4);
    addr_list_add(&assoc->peer_hi->addrs, sa(address("10.0.0.3")), 0);
    addr_list_add(&assoc->peer_hi->addrs, sa(address("10.0.0.4")), 0);
    EXPECT_EQ(hip_send_I1(&ctx, assoc), 44);
    ASSERT_EQ(datapath.sent.size(), 6u);
    EXPECT_EQ(hiptest::address("10.0.0.4", 10500).ss_family, assoc->rexmt_cache.dst.ss_family);
    EXPECT_EQ(memcmp(&assoc->rexmt_cache.dst, &datapath.sent.back().dst, sizeof(sockaddr_in)), 0);
}

TEST_F(HipSend, I1WithoutAUsableAddressReportsNoneSent)
{
    // With no local address there is no source, so nothing is queued.
    local_addr_remove(nullptr, -1);
    EXPECT_EQ(hip_send_I1(&ctx, assoc), HIP_I1_NONE_SENT);
    EXPECT_TRUE(datapath.sent.empty());
}

TEST_F(HipSend, RefusesSourceOfAnotherFamilyThanAPortedDestination)
{
    uint8_t packet[HIP_HDR_LEN];
    build_hip_header(packet, HIP_I1, own->hit, peer);
    sockaddr_storage src = address("2001:db8::1"), dst = address("10.0.0.2", 10500);
    // An IPv6 source with a ported IPv4 destination is refused before anything is queued or saved
    // for retransmission.
    EXPECT_EQ(hip_send(&ctx, packet, HIP_HDR_LEN, sa(src), sa(dst), assoc, true), -1);
    EXPECT_TRUE(datapath.sent.empty());
    EXPECT_EQ(assoc->rexmt_cache.len, 0);
    EXPECT_TRUE(log.has("WARNING hip_send(): src ([2001:db8::1]:0) and dst (10.0.0.2:10500) have different address "
                        "families"))
        << testing::PrintToString(log.lines());
}

TEST_F(HipSend, RefusesMalformedPackets)
{
    // offset is a byte of the 40-byte HIP packet, and value is what is written there to spoil it.
    struct Case {
        const char* name;
        int offset;
        uint8_t value;
    } cases[] = {{"version 2", 3, 0x21},
                 {"sender HIT no ORCHID", 8, 0x30},
                 {"receiver HIT no ORCHID", 27, 0x20},
                 {"header length other than the bytes", 1, 5}};
    for (const Case& c : cases) {
        uint8_t packet[HIP_HDR_LEN];
        build_hip_header(packet, HIP_I1, own->hit, peer);
        // With a header length byte of 5 the packet would claim (5 + 1) * 8 = 48 bytes, against
        // the 40 passed.
        packet[c.offset] = c.value;
        sockaddr_storage src = address("10.0.0.1"), dst = address("10.0.0.2", 10500);
        log.clear();
        EXPECT_EQ(hip_send(&ctx, packet, HIP_HDR_LEN, sa(src), sa(dst), assoc, true), -1) << c.name;
        // log.clear() before each call makes this count the warning of this case alone.
        ASSERT_EQ(log.at("WARNING").size(), 1u) << c.name;
        // rfind with position 0 is a starts-with test; the rest of the warning line is not pinned
        // down.
        EXPECT_EQ(log.at("WARNING")[0].rfind("hip_send: composed malformed HIP packet: len=40, src=10.0.0.1:0, "
                                             "dst=10.0.0.2:10500",
                                             0),
                  0u)
            << log.at("WARNING")[0];
    }
    EXPECT_TRUE(datapath.sent.empty());
}

TEST_F(HipSend, RawHipGoesWithoutMarker)
{
    uint8_t packet[HIP_HDR_LEN];
    build_hip_header(packet, HIP_I1, own->hit, peer);
    sockaddr_storage src = address("10.0.0.1"), dst = address("10.0.0.2");
    // A destination without a port gets no marker: the 40 bytes go out exactly as built, and 40 is
    // returned.
    EXPECT_EQ(hip_send(&ctx, packet, HIP_HDR_LEN, sa(src), sa(dst), assoc, true), 40);
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(datapath.sent[0].bytes, std::vector<uint8_t>(packet, packet + HIP_HDR_LEN));
    EXPECT_EQ(assoc->rexmt_cache.len, 40) << "kept as a private copy all the same";
}

TEST_F(HipSend, AFullQueueStillCountsAsSentAndKeepsTheCopy)
{
    // The fake datapath answers -2, and hip_send logs the enqueue warning yet still returns the
    // full 44.
    datapath.sendResult = -2;
    EXPECT_EQ(hip_send_I1(&ctx, assoc), 44);
    EXPECT_TRUE(log.has("WARNING hip_send: failed to enqueue packet."));
    EXPECT_EQ(assoc->rexmt_cache.len, 44);
    // An answer of -1 gives the buffer-allocation warning instead, with the same return value.
    datapath.sendResult = -1;
    log.clear();
    EXPECT_EQ(hip_send_I1(&ctx, assoc), 44);
    EXPECT_TRUE(log.has("WARNING hip_send: failed to allocate packet buffer."));
}

TEST_F(HipSend, ASendWithoutRetransmissionClearsThePendingOne)
{
    hip_send_I1(&ctx, assoc);
    uint8_t packet[HIP_HDR_LEN];
    build_hip_header(packet, CLOSE_ACK, own->hit, peer);
    sockaddr_storage src = address("10.0.0.1"), dst = address("10.0.0.2", 10500);
    // Sent without retransmission, the CLOSE_ACK is not saved, and the I1 copy pending from the
    // first send is dropped.
    EXPECT_EQ(hip_send(&ctx, packet, HIP_HDR_LEN, sa(src), sa(dst), assoc, false), 44);
    EXPECT_EQ(assoc->rexmt_cache.len, 0);
    EXPECT_EQ(assoc->rexmt_cache.packet, nullptr);
}

TEST_F(HipSend, NoRetransmitOptionSavesNothing)
{
    // TearDown's hip_options_defaults puts this back for the next test.
    hip_options.no_retransmit = 1;
    EXPECT_EQ(hip_send_I1(&ctx, assoc), 44);
    EXPECT_EQ(assoc->rexmt_cache.len, 0);
    EXPECT_EQ(assoc->rexmt_cache.packet, nullptr);
}

TEST_F(HipSend, UnansweredI1IsResentEverySixSecondsSixTimesThenGivesUp)
{
    set_state(assoc, I1_SENT);
    int64_t start = clock.monotonicMicros();
    ASSERT_EQ(hip_send_I1(&ctx, assoc), 44);
    int64_t last_send = start;
    // Passes every quarter second for 60 s; any send must come at least 6 s, and less than 6.25 s,
    // after the previous one.
    for (int64_t now = start; now <= start + 60 * kSecond; now += kSecond / 4) {
        size_t before = datapath.sent.size();
        hip_retransmission_pass(&ctx, now);
        if (datapath.sent.size() != before) {
            EXPECT_GE(now - last_send, 6 * kSecond) << "after " << before << " sends";
            EXPECT_LT(now - last_send, 6 * kSecond + kSecond / 4);
            last_send = now;
        }
    }
    // The original send plus the five retries the log reports as "of 5".
    ASSERT_EQ(datapath.sent.size(), 6u) << "1 + max_retries";
    for (const auto& packet : datapath.sent)
        EXPECT_EQ(packet.bytes, expectedI1());
    EXPECT_TRUE(log.has("DEBUG Retransmitting HIP_I1 packet from 10.0.0.1:0 to 10.0.0.2:10500 (attempt 1 of 5)..."))
        << testing::PrintToString(log.lines());
    // Once the last retry is used up, I1_SENT falls back to UNASSOCIATED and the saved copy is
    // cleared.
    EXPECT_TRUE(log.has("DEBUG HIP association 0 moved from I1_SENT=>UNASSOCIATED"));
    EXPECT_EQ(assoc->state, UNASSOCIATED);
    EXPECT_EQ(assoc->rexmt_cache.len, 0);
}

struct GiveUpCase {
    int state;
    int after_state;
    bool kept;
    const char* line; // empty: none expected
};

// With retries already at the limit, the next due pass sends nothing. What follows depends on the
// state: I2_SENT moves to E_FAILED, R2_SENT keeps its copy, and ESTABLISHED and CLOSING just lose
// it.
TEST_F(HipSend, GivingUpDependsOnTheState)
{
    const GiveUpCase cases[] = {
        {I2_SENT, E_FAILED, false, "DEBUG HIP association 0 moved from I2_SENT=>E_FAILED"},
        {R2_SENT, R2_SENT, true, ""},
        {ESTABLISHED, ESTABLISHED, false, ""},
        {CLOSING, CLOSING, false, ""},
    };
    for (const GiveUpCase& c : cases) {
        set_state(assoc, c.state);
        hip_send_I1(&ctx, assoc);
        // Setting the counter to max_retries makes the pass 6 s on the one that gives up.
        assoc->rexmt_cache.retransmits = HCNF.max_retries;
        log.clear();
        datapath.sent.clear();
        hip_retransmission_pass(&ctx, clock.monotonicMicros() + 6 * kSecond);
        EXPECT_EQ(assoc->state, c.after_state) << c.state;
        EXPECT_EQ(assoc->rexmt_cache.len != 0, c.kept) << c.state;
        EXPECT_TRUE(datapath.sent.empty()) << c.state;
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.state;
        }
        // Clears the copy so the next case's send starts from an empty cache.
        clear_retransmission(assoc);
    }
}

TEST_F(HipSend, R2IsNotResentByTheTimer)
{
    set_state(assoc, R2_SENT);
    hip_send_I1(&ctx, assoc);
    datapath.sent.clear();
    hip_retransmission_pass(&ctx, clock.monotonicMicros() + 6 * kSecond);
    EXPECT_TRUE(datapath.sent.empty());
    // In R2_SENT the timer counts the retry without sending anything.
    EXPECT_EQ(assoc->rexmt_cache.retransmits, 1);
}

TEST_F(HipSend, AnotherPacketIsResentToItsSavedDestination)
{
    set_state(assoc, CLOSING);
    uint8_t packet[HIP_HDR_LEN];
    build_hip_header(packet, CLOSE, own->hit, peer);
    sockaddr_storage src = address("10.0.0.1"), dst = address("10.9.9.9", 4000);
    ASSERT_EQ(hip_send(&ctx, packet, HIP_HDR_LEN, sa(src), sa(dst), assoc, true), 44);
    hip_retransmission_pass(&ctx, clock.monotonicMicros() + 6 * kSecond);
    ASSERT_EQ(datapath.sent.size(), 2u);
    EXPECT_EQ(datapath.sent[1].bytes, datapath.sent[0].bytes);
    EXPECT_EQ(memcmp(&datapath.sent[1].dst, &dst, sizeof(sockaddr_in)), 0);
}

} // namespace

namespace {

TEST_F(HipSend, RelayProbingSendsToTheActiveRelayAndMovesOnWhenItStaysSilent)
{
    // A non-zero probe interval turns on relay probing for the relay-flagged peer addresses added
    // below.
    HCNF.relay_probe_interval.store(30);
    addr_entry* first = addr_list_add(&assoc->peer_hi->addrs, sa(address("10.0.7.1")), ADDR_IF_RELAY);
    addr_entry* second = addr_list_add(&assoc->peer_hi->addrs, sa(address("10.0.7.2")), ADDR_IF_RELAY);
    ASSERT_TRUE(first && second);
    first->status = ADDR_ACTIVE;
    first->relay_local = address("10.0.0.1");
    second->relay_local = address("10.0.0.1");
    set_state(assoc, I1_SENT);
    ASSERT_EQ(hip_send_I1(&ctx, assoc), 44);
    // The second relay is not ADDR_ACTIVE, so it gets no copy of the I1.
    ASSERT_EQ(datapath.sent.size(), 2u) << "the peer itself and the active relay, not the other one";
    EXPECT_EQ(memcmp(&datapath.sent[1].dst, &first->addr, sizeof(sockaddr_in)), 0);
    // The R marks the send that went through a relay.
    EXPECT_TRUE(log.has("DEBUG Tx HIP_I1 R(40 bytes) 10.0.0.1:0 -> 10.0.7.1:10500"));

    // With retries exhausted and a relay active, the pass moves ADDR_ACTIVE on to the next relay
    // and resets the count instead of giving up.
    assoc->rexmt_cache.retransmits = HCNF.max_retries;
    hip_retransmission_pass(&ctx, clock.monotonicMicros() + 6 * kSecond);
    EXPECT_TRUE(log.has("NOTICE trying next relay in peer address list"));
    EXPECT_EQ(assoc->state, I1_SENT);
    EXPECT_EQ(assoc->rexmt_cache.retransmits, 0);
    EXPECT_NE(first->status, ADDR_ACTIVE);
    EXPECT_EQ(second->status, ADDR_ACTIVE);

    // The last relay stayed silent too: the association gives up.
    assoc->rexmt_cache.retransmits = HCNF.max_retries;
    // 12 s is 6 s after the previous pass, the next time the resend is due; with no relay left,
    // the association gives up.
    hip_retransmission_pass(&ctx, clock.monotonicMicros() + 12 * kSecond);
    EXPECT_EQ(assoc->state, UNASSOCIATED);
    EXPECT_NE(second->status, ADDR_ACTIVE);
}

} // namespace
