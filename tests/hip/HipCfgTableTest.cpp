// The engine's plug-in tables: what the engine hears without a plug-in, and
// installing and putting back a table.

#include "hip/hip_cfg.h"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include "hip/hip_hi.h"
#include "support/HipcfgDouble.h"

namespace {

using testsupport::InstalledHipcfg;

// A fixed HIT passed as the peer in every lookup below, and as both ends where a call takes two;
// no expectation depends on its value.
const hip_hit kPeer = {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};

// Every operation of an empty table answers as no plug-in would: no identity,
// peer, address, relay, token or request, HA off, frames dropped.
TEST(HipcfgTable, EmptyEntriesAnswerAsWithoutAPlugin)
{
    // A value-initialised hipcfg_ops leaves every entry empty, so each call below takes the answer
    // given without a plug-in. The second test shows that the table installed before is back once
    // this object leaves scope.
    InstalledHipcfg none {hipcfg_ops {}};
    hip_conf* conf = nullptr;
    // Without a plug-in, init reports failure with a non-zero return, here with a null conf.
    EXPECT_NE(hipcfg_init(conf, nullptr), 0);
    EXPECT_EQ(hipcfg_getHostIdentity(), nullptr);
    hi_node node {};
    EXPECT_EQ(hipcfg_getPeerNode(&node, kPeer), -1);
    EXPECT_EQ(hipcfg_peerHitToPubKey(kPeer), nullptr);
    EXPECT_EQ(hipcfg_allowed_peers(kPeer, kPeer), 0);
    EXPECT_EQ(hipcfg_verifyCert(nullptr, kPeer), 0);
    sockaddr_in lsi {};
    lsi.sin_family = AF_INET;
    sockaddr_storage slots[4];
    // Only the family of the LSI is set and four result slots are offered; -1 means no locator
    // came back.
    EXPECT_EQ(hipcfg_nodrik2Llip(reinterpret_cast<sockaddr*>(&lsi), slots, 4, 1), -1);
    hip_hit hit {};
    // Unlike most calls here, the device-address lookup answers 1 without a plug-in, and the test
    // only checks that return.
    EXPECT_EQ(hipcfg_deviceAddressToHit(reinterpret_cast<sockaddr*>(&lsi), &hit), 1);
    // info and count start at non-null and -1, so the expectations below show that both outputs
    // are overwritten with null and zero rather than left as they were.
    auto* info = reinterpret_cast<hipcfg_underlay_info*>(1);
    int count = -1;
    EXPECT_EQ(hipcfg_getUnderlayInfo(&info, &count, 1), 0);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(hipcfg_getHipdRequests(1), 0);
    EXPECT_EQ(hipcfg_getAssociationsToClose(&hit), 0);
    int mode = -1, active = -1;
    // Both outputs start at -1 so that the test sees them written: HA mode 0 and active 1, with a
    // return of 1.
    EXPECT_EQ(hipcfg_getHAState(&mode, &active), 1);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(active, 1);
    // The same sentinel setup as for the underlay info, repeated for the auto-connect list and
    // then the relay list.
    auto* addresses = reinterpret_cast<sockaddr_storage*>(1);
    count = -1;
    EXPECT_EQ(hipcfg_getAutoConnectPeers(&addresses, &count), 0);
    EXPECT_EQ(addresses, nullptr);
    EXPECT_EQ(count, 0);
    addresses = reinterpret_cast<sockaddr_storage*>(1);
    count = -1;
    EXPECT_EQ(hipcfg_getMyRelays(&addresses, &count), 0);
    EXPECT_EQ(addresses, nullptr);
    EXPECT_EQ(count, 0);
    char token[1024];
    EXPECT_EQ(hipcfg_getCurrentUauthToken(token, sizeof token), 0);
    EXPECT_EQ(hipcfg_getUpdatedUauthToken(token, sizeof token), 0);
    EXPECT_EQ(hipcfg_validateReceivedUauthToken(nullptr, token, 0), 0);
    EXPECT_EQ(hipcfg_isRelayEnabled(), 0);
    EXPECT_EQ(hipcfg_relayAllowed(kPeer, kPeer), 0);
    EXPECT_EQ(hipcfg_inRelayPolicy(kPeer), 0);
    EXPECT_EQ(hipcfg_getRelayAddresses(kPeer, slots, 4), 0);
    // Of the relay address queries, only the probed one answers -1 rather than 0.
    EXPECT_EQ(hipcfg_getProbedRelayAddresses(kPeer, slots, 4), -1);
    EXPECT_EQ(hipcfg_peerRelaysChanged(kPeer, 1), 0);
    EXPECT_EQ(hipcfg_relayProbeSent(kPeer, nullptr, nullptr, 0), 0);
    EXPECT_EQ(hipcfg_relayProbeReceived(kPeer, nullptr, nullptr, 0), 0);
    EXPECT_EQ(hipcfg_bandwidthStatsBegin(), 0);
    EXPECT_EQ(hipcfg_bandwidthStatsAdd(1, kPeer, kPeer, 0, 0, nullptr, nullptr), 0);
    EXPECT_EQ(hipcfg_bandwidthStatsEnd(1), 0);
    EXPECT_EQ(hipcfg_heartBeat(0), 0);
    // The rest only has to be callable.
    hipcfg_stop();
    hipcfg_setUnderlayIpAddress("10.0.0.1");
    hipcfg_executeIfNeeded(nullptr);
    hipcfg_applyUauthChanges();
    hipcfg_resetRelayProbes();
    hipcfg_checkRelayReplyBegin();
    hipcfg_checkRelayReplyAdd("a", "b", 1, 2);
    hipcfg_checkRelayReplyFinish();

    // A zeroed frame; with no policy entry installed its content plays no part in the verdict.
    const uint8_t frame[64] = {};
    // Every field starts at 9, so the test sees the fallback reset action, from_cache and value,
    // not only the return.
    hipcfg_policy_result verdict {9, 9, 9};
    EXPECT_EQ(hipcfg_packetPolicyCheck(1, frame, sizeof frame, &verdict), POLICY_CHECK_RESULT_DROP);
    EXPECT_EQ(verdict.action, POLICY_CHECK_RESULT_DROP);
    EXPECT_EQ(verdict.from_cache, 0);
    EXPECT_EQ(verdict.value, 0u);
    // A null verdict pointer is accepted and still yields a drop.
    EXPECT_EQ(hipcfg_packetPolicyCheck(1, frame, sizeof frame, nullptr), POLICY_CHECK_RESULT_DROP);
}

// An installed entry answers; the entries it leaves empty keep the answers
// without a plug-in, and a table put back replaces the whole later one.
TEST(HipcfgTable, InstalledEntriesAnswerUntilTheEarlierTableIsBack)
{
    // Only verifyCert is set; every other entry of this ops table stays empty.
    hipcfg_ops certs {};
    certs.verifyCert = [](const char*, const hip_hit&) { return 1; };
    // The packet policy check sits in a separate hipcfg_policy_ops table, installed alongside the
    // ops table.
    hipcfg_policy_ops forward {};
    // When given a result, the installed check fills it with TX_LSI, from_cache 1 and value 7, and
    // it returns TX_LSI whether or not a result was passed.
    forward.packetPolicyCheck = [](int, const uint8_t*, size_t, hipcfg_policy_result* result) {
        if (result != nullptr)
            *result = hipcfg_policy_result {POLICY_CHECK_RESULT_TX_LSI, 1, 7};
        return static_cast<int>(POLICY_CHECK_RESULT_TX_LSI);
    };
    const uint8_t frame[64] = {};
    {
        // Installs both tables; the inner scope below pushes another table over them.
        InstalledHipcfg outer {certs, forward};
        EXPECT_EQ(hipcfg_verifyCert(nullptr, kPeer), 1);
        // getPeerNode is empty in certs, so it keeps the -1 of no plug-in even though verifyCert
        // answers; this holds even with a null node.
        EXPECT_EQ(hipcfg_getPeerNode(nullptr, kPeer), -1);
        hipcfg_policy_result verdict {};
        EXPECT_EQ(hipcfg_packetPolicyCheck(-1, frame, sizeof frame, &verdict), POLICY_CHECK_RESULT_TX_LSI);
        EXPECT_EQ(verdict.value, 7u);
        {
            hipcfg_ops relays {};
            relays.isRelayEnabled = [] { return 1; };
            // Only an ops table is given here, yet the policy check below is back to dropping.
            // Installing replaces both tables as a whole; entries are not merged with the outer
            // table.
            InstalledHipcfg inner {relays};
            EXPECT_EQ(hipcfg_isRelayEnabled(), 1);
            // The outer verifyCert is hidden while the inner table is installed.
            EXPECT_EQ(hipcfg_verifyCert(nullptr, kPeer), 0);
            EXPECT_EQ(hipcfg_packetPolicyCheck(-1, frame, sizeof frame, nullptr), POLICY_CHECK_RESULT_DROP);
        }
        // Leaving the inner scope brings back both of the outer tables: relays off again,
        // certificates accepted, and TX_LSI again.
        EXPECT_EQ(hipcfg_isRelayEnabled(), 0);
        EXPECT_EQ(hipcfg_verifyCert(nullptr, kPeer), 1);
        EXPECT_EQ(hipcfg_packetPolicyCheck(-1, frame, sizeof frame, nullptr), POLICY_CHECK_RESULT_TX_LSI);
    }
    // Once the outer scope ends, the tables from before the test are back and answer as without a
    // plug-in.
    EXPECT_EQ(hipcfg_verifyCert(nullptr, kPeer), 0);
    EXPECT_EQ(hipcfg_packetPolicyCheck(-1, frame, sizeof frame, nullptr), POLICY_CHECK_RESULT_DROP);
}

} // namespace
