// The relay in one engine: its own identity "relay", and alpha, bravo and
// charlie as clients it knows only from the configuration. Packets between
// the clients are made and signed with the clients' keys and handed to the
// relay as datagrams; the SADB below keeps the relay's forwarding entries.

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>

#include "HipBexFixture.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"
#include "support/TempDir.h"

namespace {

// The state directory of the whole program, fixed before its first use.
const std::string& stateDir()
{
    static testsupport::TempDir dir;
    static const bool set = (setenv("QVR_STATE_DIR", (dir.path() + "/").c_str(), 1), true);
    (void)set;
    static const std::string path = dir.path();
    return path;
}

// One forwarding entry as the relay installed it.
struct RelayEntry {
    int mode, direction;
    uint32_t spi;
    hip_hit srcHit, dstHit;
    sockaddr_storage src, dst;
    int64_t lifetime;
    std::string tag;
    // The datapath drops ESP of an entry whose user-auth flag is 0.
    uint8_t uauthAllowed;
};
std::vector<RelayEntry> g_entries;

hip_hit hitOf(const sockaddr* addr)
{
    hip_hit hit;
    memcpy(hit.data(), &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, 16);
    return hit;
}

void copyAddr(sockaddr_storage* to, const sockaddr* from)
{
    memset(to, 0, sizeof *to);
    memcpy(to, from, from->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
}

int addEntry(int mode, int direction, const sockaddr* src_hit, const sockaddr* dst_hit, const sockaddr* src,
             const sockaddr* dst, const sockaddr*, const sockaddr*, uint32_t spi, const uint8_t*, uint32_t, uint32_t,
             const uint8_t*, uint32_t, uint32_t, int64_t lifetime, int, int, uint8_t uauthAllowed, uint64_t*, void*,
             const char* tag)
{
    for (RelayEntry& e : g_entries) {
        if (e.spi != spi)
            continue;
        if (!hit_equal(e.srcHit, hitOf(src_hit)) || !hit_equal(e.dstHit, hitOf(dst_hit)))
            return -3;
        copyAddr(&e.dst, dst);
        return -2;
    }
    RelayEntry e {mode, direction, spi, hitOf(src_hit), hitOf(dst_hit), {}, {}, lifetime, tag, uauthAllowed};
    copyAddr(&e.src, src);
    copyAddr(&e.dst, dst);
    g_entries.push_back(e);
    return 0;
}

class HipRelay : public HipBex {
protected:
    void SetUp() override
    {
        stateDir();
        HipBex::SetUp();
        g_entries.clear();
        hip_datapath_ops ops = hip_datapath();
        ops.sadb_add = addEntry;
        // The newest entry of the pair holds its mapping, as in the SADB.
        ops.sadb_relay_spi = [](const hip_hit& a, const hip_hit& b) {
            for (auto e = g_entries.rbegin(); e != g_entries.rend(); ++e)
                if (hit_equal(e->srcHit, a) && hit_equal(e->dstHit, b))
                    return e->spi;
            return 0u;
        };
        ops.sadb_spi_in_use = [](uint32_t spi) {
            for (const RelayEntry& e : g_entries)
                if (e.spi == spi)
                    return 1;
            return 0;
        };
        ops.sadb_rewrite_relay_dst = [](uint32_t spi, const sockaddr* expected, const sockaddr* dst) {
            for (RelayEntry& e : g_entries) {
                if (e.spi == spi && memcmp(&e.dst, expected, sizeof(sockaddr_in)) == 0) {
                    copyAddr(&e.dst, dst);
                    return 1;
                }
            }
            return 0;
        };
        hip_datapath_install(ops);

        relay = testsupport::signingIdentity("BHI@1#relay");
        charlie = testsupport::signingIdentity("BHI@1#charlie");
        ASSERT_TRUE(relay && charlie);
        relay->lsi = lsi("1.0.0.9");
        charlie->lsi = lsi("1.0.0.3");
        alpha->addrs.addr = address("10.0.0.5", 10500);
        bravo->addrs.addr = address("10.0.0.6", 10500);
        charlie->addrs.addr = address("10.0.0.7", 10500);
        relay->addrs.addr = address("10.0.0.1", 10500);
        alpha->next = nullptr;
        my_hi_head = relay.get();
        ASSERT_EQ(r1_cache_init(), 0);
        g_configured = {alpha.get(), bravo.get(), charlie.get(), relay.get()};
        g_relayEnabled = true;
        g_relayClients = {alpha->hit, bravo->hit, charlie->hit};
        HCNF.relay_keep_alive_interval = 20;
        // lower: the client with the lower HIT of alpha and bravo.
        lower = hit_cmp(alpha->hit, bravo->hit) < 0 ? alpha.get() : bravo.get();
        higher = lower == alpha.get() ? bravo.get() : alpha.get();
    }
    void TearDown() override
    {
        r1_cache_free(relay.get());
        HipBex::TearDown();
    }

    // The packet inside an IPv4/UDP datagram from src to the relay, handed to
    // hip_handle_relay as the main loop does.
    void deliver(const Bytes& packet, const char* from, uint16_t port = 10500)
    {
        Bytes datagram(20 + 8 + HIP_UDP_MARKER_LEN, 0);
        datagram[0] = 0x45;
        datagram[9] = IPPROTO_UDP;
        datagram.insert(datagram.end(), packet.begin(), packet.end());
        sockaddr_storage src = address(from, port);
        sockaddr_storage dst = address("10.0.0.1", 10500);
        hiphdr hdr;
        memcpy(&hdr, packet.data(), sizeof hdr);
        hip_handle_relay(&ctx, datagram.data(), int(datagram.size()), &hdr, sa(src), sa(dst), 2);
    }

    // A packet of the type from one client to another, with ESP_INFO when
    // newSpi is not 0, R1_COUNTER when r1Counter is not 0 and SEQ when seq is
    // not 0, signed by the sender unless sign is false.
    static Bytes packet(const hi_node* from, const hip_hit& to, uint8_t type, uint32_t newSpi, bool sign = true,
                        uint32_t seq = 0, uint64_t r1Counter = 0)
    {
        Bytes out(1024, 0);
        build_hip_header(out.data(), type, from->hit, to);
        int len = HIP_HDR_LEN;
        if (newSpi != 0)
            len += build_tlv_esp_info(out.data() + len, 0, 0, newSpi);
        if (r1Counter != 0)
            len += build_tlv_r1_counter(out.data() + len, r1Counter);
        if (seq != 0) {
            const uint8_t param[8] = {
                0x01, 0x81, 0, 4, uint8_t(seq >> 24), uint8_t(seq >> 16), uint8_t(seq >> 8), uint8_t(seq)};
            out.insert(out.begin() + len, param, param + sizeof param);
            len += int(sizeof param);
        }
        set_hip_length(out.data(), len);
        if (sign) {
            len += build_tlv_signature(from, 0, out.data(), len);
            set_hip_length(out.data(), len);
        }
        out.resize(len);
        return out;
    }

    std::string sentTo(size_t i) const { return hip_addr_port_to_str(sa(datapath.sent.at(i).dst)); }

    // Where the relay's entry for the SPI forwards to, "none" without one.
    static std::string entryFor(uint32_t spi)
    {
        for (const RelayEntry& e : g_entries)
            if (e.spi == spi)
                return hip_addr_port_to_str(sa(e.dst));
        return "none";
    }

    // The client's learned address at the relay, "none" before it has one.
    static std::string learned(const hi_node* client)
    {
        const hi_node* known = find_hi_node(peer_hi_head, client->hit);
        return known == nullptr ? "none" : std::string(hip_addr_port_to_str(sa(known->addrs.addr)));
    }

    testsupport::HiNodePtr relay, charlie;
    hi_node* lower = nullptr;
    hi_node* higher = nullptr;
};

TEST_F(HipRelay, ProbeIsAnsweredWithTheProbeR1OnlyWhenRelayingAndTheSenderIsInThePolicy)
{
    struct Case {
        bool enabled, inPolicy, answered;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << c.inPolicy);
        g_relayEnabled = c.enabled;
        g_relayClients = c.inPolicy ? std::set<hip_hit> {alpha->hit} : std::set<hip_hit> {};
        Bytes probe(HIP_HDR_LEN, 0);
        build_hip_header(probe.data(), HIP_I1, alpha->hit, relay->hit);
        write_be16(probe.data() + 6, HIP_CONTROL_PROBE);
        deliver(probe, "10.0.0.5", 40000);
        std::vector<Bytes> sent = takeSent();
        ASSERT_EQ(sent.size(), c.answered ? 1u : 0u);
        if (c.answered) {
            EXPECT_EQ(sent[0][2], HIP_R1);
            EXPECT_EQ(read_be16(sent[0].data() + 6), HIP_CONTROL_PROBE);
            EXPECT_TRUE(logged("Rx [HIP_I1(PROBE)] from "));
        }
        // A probe is unsigned: the relay learns no address from it.
        hi_node* known = find_hi_node(peer_hi_head, alpha->hit);
        EXPECT_TRUE(known == nullptr || known->addrs.addr.ss_family == 0);
    }
}

TEST_F(HipRelay, ProbeGoesToEveryAddressOfTheRelayAndIsReported)
{
    my_hi_head = alpha.get();
    sockaddr_storage relayHit {};
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&relayHit), relay->hit);
    EXPECT_EQ(hip_send_probe(&ctx, sa(relayHit)), 1);
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(datapath.sent[0].bytes.size(), 44u); // the marker and the bare header
    Bytes probe = takeSent()[0];
    EXPECT_EQ(probe[2], HIP_I1);
    EXPECT_EQ(read_be16(probe.data() + 6), HIP_CONTROL_PROBE);
    ASSERT_EQ(g_probesSent.size(), 1u);
    EXPECT_TRUE(hit_equal(g_probesSent[0].relay, relay->hit));

    sockaddr_storage unknown {};
    hit_to_sockaddr(reinterpret_cast<sockaddr*>(&unknown), hip_hit {0x20, 0x01, 0x00, 0x10, 1});
    EXPECT_EQ(hip_send_probe(&ctx, sa(unknown)), -1);
    EXPECT_TRUE(logged("hip_send_probe: No IP addresses for HIT"));
}

TEST_F(HipRelay, I1BetweenAllowedClientsIsForwardedUnchangedOtherwiseDropped)
{
    Bytes i1 = packet(alpha.get(), bravo->hit, HIP_I1, 0, false);
    deliver(i1, "10.0.0.5");
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(sentTo(0), "10.0.0.6:10500");
    EXPECT_EQ(takeSent()[0], i1);
    EXPECT_TRUE(logged("Relay [HIP_I1] 10.0.0.5:10500"));

    g_relayClients.erase(bravo->hit);
    deliver(i1, "10.0.0.5");
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(logged("Rx [HIP_I1] Could not find a relay client for the HIT pair"));
}

TEST_F(HipRelay, I2WithoutOrWithABadSignatureIsDropped)
{
    deliver(packet(lower, higher->hit, HIP_I2, 0x1234, false), "10.0.0.5");
    EXPECT_TRUE(logged("Rx [HIP_I2] without a signature"));
    Bytes forged = packet(lower, higher->hit, HIP_I2, 0x1234);
    forged[HIP_HDR_LEN + 12] ^= 1; // the new SPI, under the signature
    deliver(forged, "10.0.0.5");
    EXPECT_TRUE(logged("Relay signature verification failed for packet type 3"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(g_entries.empty());
}

// The I2 goes on at once, but its SPI gets its entry only with the R2 that
// answers it: a replayed I2 draws no new R2.
TEST_F(HipRelay, SignedExchangeInstallsAnEntryTowardsEachClientWithTheR2AndADuplicateSpiIsDropped)
{
    Bytes i2 = packet(lower, higher->hit, HIP_I2, 0xabc0);
    deliver(i2, "10.0.0.5");
    ASSERT_EQ(takeSent(), std::vector<Bytes> {i2});
    EXPECT_TRUE(g_entries.empty());
    Bytes r2 = packet(higher, lower->hit, HIP_R2, 0xdef0);
    deliver(r2, "10.0.0.6");
    ASSERT_EQ(takeSent(), std::vector<Bytes> {r2});
    hip_assoc* assoc = find_hip_assoc_by_peer_hit(higher->hit);
    ASSERT_NE(assoc, nullptr);
    EXPECT_EQ(assoc->state, RELAYED);
    EXPECT_EQ(assoc->spi_in, 0xabc0u);
    EXPECT_EQ(assoc->spi_out, 0xdef0u);
    ASSERT_EQ(g_entries.size(), 2u);
    const RelayEntry& e = g_entries[0];
    EXPECT_EQ(e.mode, 5);
    EXPECT_EQ(e.spi, 0xabc0u);
    EXPECT_TRUE(hit_equal(e.srcHit, lower->hit));
    EXPECT_EQ(hip_addr_port_to_str(sa(e.dst)), std::string("10.0.0.5:10500"));
    EXPECT_EQ(hip_addr_port_to_str(sa(e.src)), std::string("10.0.0.1:10500"));
    EXPECT_EQ(e.lifetime, 60 * 1000000LL);
    EXPECT_EQ(e.uauthAllowed, 1);
    EXPECT_EQ(entryFor(0xdef0), "10.0.0.6:10500");
    EXPECT_TRUE(logged("Relay added forwarding state for SPI 0x0000abc0"));

    // Charlie's pair may not take the SPI.
    deliver(packet(charlie.get(), alpha->hit, HIP_I2, 0xabc0), "10.0.0.7");
    EXPECT_TRUE(logged("Relay dropping [HIP_I2] duplicate SPI 0xabc0"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(g_entries.size(), 2u);
}

// The responder restarted: its R1 counter is back at its start value, below
// the one of the exchange before. The new exchange installs both new SPIs,
// and the initiator's first UPDATE of the new association, SEQ 1, moves it.
TEST_F(HipRelay, ExchangeWithALowerR1CounterAfterARestartIsFollowed)
{
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc0, true, 0, 13), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, 0xdef0), "10.0.0.6");
    deliver(packet(lower, higher->hit, UPDATE, 0xabc0, true, 40), "10.0.0.5");
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc4, true, 0, 11), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, 0xdef4), "10.0.0.6");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xdef4), "10.0.0.6:10500");
    EXPECT_EQ(takeSent().size(), 5u);

    deliver(packet(lower, higher->hit, UPDATE, 0xabc4, true, 1), "10.0.0.56", 40000);
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.56:40000");
    EXPECT_EQ(learned(lower), "10.0.0.56:40000");
}

// A client that moved runs a new exchange from its new address: the I2
// moves nothing until the R2 answers it, retransmitted or not, and that R2
// is forwarded to the client's new address.
TEST_F(HipRelay, I2FromANewAddressMovesItsSenderWithTheR2WhichGoesThere)
{
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc0), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, 0xdef0), "10.0.0.6");
    const Bytes i2 = packet(lower, higher->hit, HIP_I2, 0xabc4);
    for (int copy = 0; copy < 2; ++copy) // the second a retransmission
        deliver(i2, "10.0.0.55", 40000);
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xabc4), "none");
    takeSent();

    deliver(packet(higher, lower->hit, HIP_R2, 0xdef4), "10.0.0.6");
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(sentTo(0), "10.0.0.55:40000");
    EXPECT_EQ(learned(lower), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xabc0), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xdef4), "10.0.0.6:10500");
}

// Two exchanges of the pair in one R1 generation (a retried exchange, a
// client that restarted): their I2s and R2s replayed from elsewhere, even
// while a third exchange waits for its R2, move no client; that R2 moves
// both.
TEST_F(HipRelay, ReplayedExchangesMoveNothingAndTheNextNewOneMovesBoth)
{
    const Bytes i2a = packet(lower, higher->hit, HIP_I2, 0xabc0, true, 0, 12);
    const Bytes r2a = packet(higher, lower->hit, HIP_R2, 0xdef0);
    const Bytes i2b = packet(lower, higher->hit, HIP_I2, 0xabc4, true, 0, 12);
    const Bytes r2b = packet(higher, lower->hit, HIP_R2, 0xdef4);
    for (const Bytes* p : {&i2a, &r2a, &i2b, &r2b})
        deliver(*p, (*p)[2] == HIP_I2 ? "10.0.0.5" : "10.0.0.6");
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc8, true, 0, 12), "10.0.0.55", 40000);
    for (const Bytes* p : {&i2a, &r2a, &i2b, &r2b}) {
        SCOPED_TRACE((*p)[2] == HIP_I2 ? "I2" : "R2");
        deliver(*p, "10.0.0.66", 41000);
        EXPECT_EQ(learned(lower), "10.0.0.5:10500");
        EXPECT_EQ(learned(higher), "10.0.0.6:10500");
        EXPECT_EQ(entryFor(0xabc4), "10.0.0.5:10500");
        EXPECT_EQ(entryFor(0xdef4), "10.0.0.6:10500");
        EXPECT_EQ(entryFor(0xabc8), "none");
    }
    EXPECT_FALSE(logged("updating SADB entry"));

    deliver(packet(higher, lower->hit, HIP_R2, 0xdef8), "10.0.0.77", 40000);
    EXPECT_EQ(learned(lower), "10.0.0.55:40000");
    EXPECT_EQ(learned(higher), "10.0.0.77:40000");
    EXPECT_EQ(entryFor(0xabc8), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xdef8), "10.0.0.77:40000");
}

TEST_F(HipRelay, UpdateOfAPairNoLongerAllowedRemovesItsForwardingEntries)
{
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc0), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, 0xdef0), "10.0.0.6");
    ASSERT_EQ(g_entries.size(), 2u);
    takeSent();
    g_relayClients.erase(higher->hit);
    deliver(packet(lower, higher->hit, UPDATE, 0), "10.0.0.5");
    EXPECT_TRUE(logged("Rx [UPDATE] Could not find a relay client for the HIT pair"));
    EXPECT_TRUE(logged("removing stale SADB entry for SPI(s) [ 0xabc0 0xdef0 ]"));
    EXPECT_EQ(g_deleted.size(), 2u);
    EXPECT_TRUE(takeSent().empty());
}

// A client's forwarding entry follows it only on a signed packet the relay
// has not seen: a spoofed I1, and signed packets replayed from elsewhere (an
// UPDATE, the I2, the R2), leave it where it is; the client's next UPDATE
// moves it.
TEST_F(HipRelay, ClientAddressMovesOnlyWithASignedPacketNotSeenBefore)
{
    const Bytes i2 = packet(lower, higher->hit, HIP_I2, 0xabc0);
    const Bytes r2 = packet(higher, lower->hit, HIP_R2, 0xdef0);
    const Bytes update = packet(lower, higher->hit, UPDATE, 0, true, 7);
    deliver(i2, "10.0.0.5");
    deliver(r2, "10.0.0.6");
    deliver(update, "10.0.0.5");
    ASSERT_EQ(g_entries.size(), 2u);
    takeSent();
    auto entryTowards = [&](const hi_node* client) {
        for (const RelayEntry& e : g_entries)
            if (hit_equal(e.srcHit, client->hit))
                return std::string(hip_addr_port_to_str(sa(e.dst)));
        return std::string("none");
    };
    struct Case {
        const char* name;
        Bytes packet;
        const hi_node* client;
        const char* stays;
    };
    for (const Case& c :
         {Case {"spoofed I1", packet(lower, higher->hit, HIP_I1, 0, false), lower, "10.0.0.5:10500"},
          Case {"the UPDATE again", update, lower, "10.0.0.5:10500"},
          Case {"an UPDATE without SEQ", packet(lower, higher->hit, UPDATE, 0), lower, "10.0.0.5:10500"},
          Case {"an older UPDATE", packet(lower, higher->hit, UPDATE, 0, true, 6), lower, "10.0.0.5:10500"},
          Case {"the I2 again", i2, lower, "10.0.0.5:10500"}, Case {"the R2 again", r2, higher, "10.0.0.6:10500"}}) {
        SCOPED_TRACE(c.name);
        deliver(c.packet, "10.0.0.66", 41000);
        EXPECT_EQ(entryTowards(c.client), c.stays);
        hi_node* known = find_hi_node(peer_hi_head, c.client->hit);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(hip_addr_port_to_str(sa(known->addrs.addr)), std::string(c.stays));
    }
    EXPECT_FALSE(logged("updating SADB entry"));

    deliver(packet(lower, higher->hit, UPDATE, 0, true, 8), "10.0.0.66", 41000);
    EXPECT_EQ(entryTowards(lower), "10.0.0.66:41000");
    EXPECT_TRUE(logged("updating SADB entry SPI 0xabc0 from address:port 10.0.0.5:10500 to 10.0.0.66:41000"));
}

// A new exchange of the pair: the I2 and its R2 are new, and both clients'
// update ids count anew.
TEST_F(HipRelay, NewExchangeMovesBothClientsAndRestartsTheirSeq)
{
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc0), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, 0xdef0), "10.0.0.6");
    deliver(packet(lower, higher->hit, UPDATE, 0, true, 40), "10.0.0.5");
    // The lower client restarted behind another address.
    deliver(packet(lower, higher->hit, HIP_I2, 0xabc4), "10.0.0.55", 40000);
    deliver(packet(higher, lower->hit, HIP_R2, 0xdef4), "10.0.0.66", 40000);
    deliver(packet(lower, higher->hit, UPDATE, 0, true, 1), "10.0.0.56", 40000);
    hi_node* low = find_hi_node(peer_hi_head, lower->hit);
    hi_node* high = find_hi_node(peer_hi_head, higher->hit);
    ASSERT_TRUE(low != nullptr && high != nullptr);
    EXPECT_EQ(hip_addr_port_to_str(sa(low->addrs.addr)), std::string("10.0.0.56:40000"));
    EXPECT_EQ(hip_addr_port_to_str(sa(high->addrs.addr)), std::string("10.0.0.66:40000"));
}

TEST_F(HipRelay, SavedStateRestoresRecordsWithOrchidHitsOnly)
{
    std::string path = stateDir() + "/relay.state";
    std::remove(path.c_str());
    EXPECT_EQ(relay_restore_at_start(&ctx), 0);
    EXPECT_TRUE(logged("No saved relay entries found."));

    char a[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    hit_to_str(lower->hit, a);
    hit_to_str(higher->hit, b);
    std::ofstream(path) << "sa.2.spi=0xabc0\nsa.2.dir=in\nsa.2.lsi=1.0.0.1\nsa.2.src_hit=" << a
                        << "\nsa.2.dst_hit=" << b
                        << "\nsa.2.src_addr=10.0.0.1\nsa.2.src_port=10500\nsa.2.dst_addr=10.0.0.5\n"
                           "sa.2.dst_port=10500\n\n"
                           "sa.5.spi=0xdef0\nsa.5.dir=in\nsa.5.lsi=1.0.0.2\nsa.5.src_hit=3001:10::6\n"
                           "sa.5.dst_hit="
                        << a << "\nsa.5.src_addr=10.0.0.1\nsa.5.src_port=10500\nsa.5.dst_addr=10.0.0.6\n"
                        << "sa.5.dst_port=10500\n\n";
    EXPECT_EQ(relay_restore_at_start(&ctx), 2);
    EXPECT_TRUE(logged("Restored 1 relay forwarding entries."));
    ASSERT_EQ(g_entries.size(), 1u);
    EXPECT_EQ(g_entries[0].tag, "restore");
    EXPECT_EQ(g_entries[0].uauthAllowed, 1);
    EXPECT_EQ(hip_addr_port_to_str(sa(g_entries[0].dst)), std::string("10.0.0.5:10500"));
    hip_assoc* assoc = find_hip_assoc_by_peer_hit(higher->hit);
    ASSERT_NE(assoc, nullptr);
    EXPECT_EQ(assoc->state, RELAYED);
    EXPECT_EQ(assoc->spi_in, 0xabc0u);
    std::remove(path.c_str());
}

TEST_F(HipRelay, HandoffCheckClosesWhenTheRelayLeftAndMovesToABetterProbedRelay)
{
    my_hi_head = alpha.get();
    HCNF.relay_probe_interval = 30;
    HCNF.relay_handoff_interval = 60;
    const int64_t now = 1000 * 1000000LL;
    sockaddr_storage current = address("10.0.0.9", 10500), better = address("10.0.0.8", 10500),
                     local = address("10.0.0.1", 10500);
    struct Case {
        const char* name;
        int ifIndex;
        int changed;
        std::vector<sockaddr_storage> probed;
        int answer;
        const char* line;
    } cases[] = {
        {"no relay", 0, 1, {better, local}, RELAY_HANDOFF_KEEP, nullptr},
        {"relay left",
         ADDR_IF_RELAY,
         1,
         {better, local},
         RELAY_HANDOFF_CLOSE,
         "relay address 10.0.0.9:10500 is no longer valid"},
        {"best unchanged",
         ADDR_IF_RELAY,
         0,
         {current, local},
         RELAY_HANDOFF_KEEP,
         "relay handoff check address 10.0.0.9:10500 unchanged"},
        {"better relay",
         ADDR_IF_RELAY,
         0,
         {better, local},
         RELAY_HANDOFF_HANDLED,
         "relay handoff check address (10.0.0.1:10500,10.0.0.9:10500) --> (10.0.0.1:10500,10.0.0.8:10500)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hip_assoc* assoc = find_or_init_hip_association(&alpha->hit, &bravo->hit);
        ASSERT_NE(assoc, nullptr);
        set_state(assoc, ESTABLISHED);
        assoc->hi->addrs.addr = local;
        assoc->peer_hi->addrs.addr = current;
        assoc->peer_hi->addrs.if_index = c.ifIndex;
        assoc->relay_handoff_time = uint64_t(now - 61 * 1000000LL);
        g_relaysChanged = c.changed;
        g_probedRelays = c.probed;
        log.clear();
        EXPECT_EQ(relay_handoff_check(&ctx, assoc, now), c.answer);
        if (c.line != nullptr) {
            EXPECT_TRUE(logged(c.line));
        }
        if (c.answer == RELAY_HANDOFF_HANDLED) {
            EXPECT_EQ(assoc->relay_handoff_time, uint64_t(now));
            ASSERT_NE(assoc->peer_hi->addrs.next, nullptr);
            EXPECT_EQ(assoc->peer_hi->addrs.next->if_index, ADDR_IF_RELAY);
            ASSERT_NE(assoc->rekey, nullptr);
            EXPECT_EQ(assoc->rekey->handoff, 1);
        }
        free_hip_assoc(assoc);
    }
}

} // namespace
