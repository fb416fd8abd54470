// The relay in one engine: its own identity "relay", and alpha, bravo and
// charlie as clients it knows only from the configuration. Packets between
// the clients are made and signed with the clients' keys and handed to the
// relay as datagrams; the SADB below keeps the relay's forwarding entries.

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "HipBexFixture.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"
#include "hip/hipd_main.h"
#include "support/FakeClock.h"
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

// What a test packet carries besides the header: ESP_INFO when newSpi is
// not 0, R1_COUNTER when r1Counter is not 0, PUZZLE (in an R1) or
// SOLUTION (in an I2) with #I puzzle when that is not 0, and SEQ when seq
// is not 0; signed by the sender unless sign is false.
struct Content {
    uint32_t newSpi = 0;
    uint32_t oldSpi = 0;
    uint32_t seq = 0;
    uint64_t puzzle = 0;
    uint64_t r1Counter = 0;
    bool sign = true;
};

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
        // Configured addresses by HIT order, so the tests read the same
        // whichever of alpha and bravo has the lower HIT.
        lower->addrs.addr = address("10.0.0.5", 10500);
        higher->addrs.addr = address("10.0.0.6", 10500);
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

    static Bytes packet(const hi_node* from, const hip_hit& to, uint8_t type, Content c = {})
    {
        Bytes out(1024, 0);
        build_hip_header(out.data(), type, from->hit, to);
        int len = HIP_HDR_LEN;
        if (c.newSpi != 0)
            len += build_tlv_esp_info(out.data() + len, 0, c.oldSpi, c.newSpi);
        if (c.r1Counter != 0)
            len += build_tlv_r1_counter(out.data() + len, c.r1Counter);
        int puzzleAt = -1;
        if (c.puzzle != 0 && type == HIP_R1) {
            // Signed with opaque and #I zero, as the responder signs its R1s.
            puzzleAt = len;
            len += build_tlv_puzzle(out.data() + len, hip_puzzle {1, 39, 0, 0});
        } else if (c.puzzle != 0) {
            len += build_tlv_solution(out.data() + len, hip_puzzle {1, 39, 0, c.puzzle}, 42);
        }
        if (c.seq != 0) {
            const uint8_t param[8] = {
                0x01, 0x81, 0, 4, uint8_t(c.seq >> 24), uint8_t(c.seq >> 16), uint8_t(c.seq >> 8), uint8_t(c.seq)};
            memcpy(out.data() + len, param, sizeof param);
            len += int(sizeof param);
        }
        set_hip_length(out.data(), len);
        if (c.sign) {
            len += build_tlv_signature(from, 0, out.data(), len);
            set_hip_length(out.data(), len);
        }
        if (puzzleAt >= 0)
            memcpy(out.data() + puzzleAt + TLV_HEAD_LEN + 4, &c.puzzle, sizeof c.puzzle);
        out.resize(len);
        return out;
    }

    // A base exchange of the pair as the clients run it through the relay,
    // the lower client initiating: the responder's R1 with the puzzle #I from
    // its address, the I2 solving it from i2From, the R2 from the responder.
    // Its I2 and R2, for a test to replay.
    std::pair<Bytes, Bytes> exchange(uint64_t puzzle, uint32_t lowerSpi, uint32_t higherSpi,
                                     const char* i2From = "10.0.0.5", uint16_t port = 10500)
    {
        Bytes i2 = packet(lower, higher->hit, HIP_I2, {.newSpi = lowerSpi, .puzzle = puzzle});
        Bytes r2 = packet(higher, lower->hit, HIP_R2, {.newSpi = higherSpi});
        deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = puzzle}), "10.0.0.6");
        deliver(i2, i2From, port);
        deliver(r2, "10.0.0.6");
        return {i2, r2};
    }

    // A saved forwarding entry: its SPI, the client it forwards to, and the
    // order the relay added it in (0: a file of the version before, which
    // has no such line).
    struct Saved {
        uint32_t spi;
        const hi_node* owner;
        uint64_t addOrder = 0;
    };

    // Writes "relay.state" with a record per entry as the datapath saves it:
    // the entry forwards to the owner's configured address.
    std::string writeRelayState(const std::vector<Saved>& entries) const
    {
        const std::string path = stateDir() + "/relay.state";
        std::ofstream out(path);
        int n = 0;
        for (const auto& [spi, owner, addOrder] : entries) {
            const hi_node* other = owner == lower ? higher : lower;
            char own[INET6_ADDRSTRLEN], peer[INET6_ADDRSTRLEN], spiText[16];
            hit_to_str(owner->hit, own);
            hit_to_str(other->hit, peer);
            snprintf(spiText, sizeof spiText, "0x%x", spi);
            const std::string sa = "sa." + std::to_string(++n) + ".";
            out << sa << "spi=" << spiText << "\n" << sa << "dir=in\n";
            if (addOrder != 0)
                out << sa << "add_order=" << addOrder << "\n";
            out << sa << "lsi=" << (owner == lower ? "1.0.0.1" : "1.0.0.2") << "\n"
                << sa << "src_hit=" << own << "\n"
                << sa << "dst_hit=" << peer << "\n"
                << sa << "src_addr=10.0.0.1\n"
                << sa << "src_port=10500\n"
                << sa << "dst_addr=" << (owner == lower ? "10.0.0.5" : "10.0.0.6") << "\n"
                << sa << "dst_port=10500\n\n";
        }
        return path;
    }

    // A keepalive or readdress UPDATE of the lower client naming its SPI.
    Bytes update(uint32_t spi, uint32_t seq) const
    {
        return packet(lower, higher->hit, UPDATE, {.newSpi = spi, .oldSpi = spi, .seq = seq});
    }

    // The relay as a restart leaves it: no association, no learned address;
    // the forwarding entries stay in the SADB.
    void forgetEverything()
    {
        for (int i = 0; i < num_hip_assocs; ++i)
            if (hip_assoc_table[i].state != UNASSOCIATED)
                free_hip_assoc(&hip_assoc_table[i]);
        while (peer_hi_head != nullptr) {
            hi_node* next = peer_hi_head->next;
            free_hi_node(peer_hi_head);
            peer_hi_head = next;
        }
    }

    // A restart of the relay also forgets the I2s it saw completed.
    void restartRelay()
    {
        g_entries.clear();
        forgetEverything();
        i2_spent_clear();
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
        if (known == nullptr || known->addrs.addr.ss_family == 0)
            return "none";
        return hip_addr_port_to_str(sa(known->addrs.addr));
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
    Bytes i1 = packet(lower, higher->hit, HIP_I1, {.sign = false});
    deliver(i1, "10.0.0.5");
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(sentTo(0), "10.0.0.6:10500");
    EXPECT_EQ(takeSent()[0], i1);
    EXPECT_TRUE(logged("Relay [HIP_I1] 10.0.0.5:10500"));

    g_relayClients.erase(higher->hit);
    deliver(i1, "10.0.0.5");
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(logged("Rx [HIP_I1] Could not find a relay client for the HIT pair"));
}

TEST_F(HipRelay, I2WithoutOrWithABadSignatureIsDropped)
{
    deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = 0x1234, .sign = false}), "10.0.0.5");
    EXPECT_TRUE(logged("Rx [HIP_I2] without a signature"));
    Bytes forged = packet(lower, higher->hit, HIP_I2, {.newSpi = 0x1234});
    forged[HIP_HDR_LEN + 12] ^= 1; // the new SPI, under the signature
    deliver(forged, "10.0.0.5");
    EXPECT_TRUE(logged("Relay signature verification failed for packet type 3"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_TRUE(g_entries.empty());
}

// The I2 goes on at once, but its SPI gets its entry only with the R2 that
// answers it.
TEST_F(HipRelay, SignedExchangeInstallsAnEntryTowardsEachClientWithTheR2AndADuplicateSpiIsDropped)
{
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 7}), "10.0.0.6");
    takeSent();
    Bytes i2 = packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc0, .puzzle = 7});
    deliver(i2, "10.0.0.5");
    ASSERT_EQ(takeSent(), std::vector<Bytes> {i2});
    EXPECT_TRUE(g_entries.empty());
    Bytes r2 = packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef0});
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
    deliver(packet(charlie.get(), alpha->hit, HIP_I2, {.newSpi = 0xabc0}), "10.0.0.7");
    EXPECT_TRUE(logged("Relay dropping [HIP_I2] duplicate SPI 0xabc0"));
    EXPECT_TRUE(takeSent().empty());
    EXPECT_EQ(g_entries.size(), 2u);
}

// An entry lives three keepalive intervals of the relay; a relay that sends
// none, as shipped, keeps it as long as an idle association lives, never 0.
TEST_F(HipRelay, ForwardingEntriesLiveThreeKeepalivesOrAnIdleAssociationsTime)
{
    std::string path;
    struct Case {
        int relayKeepalive, keepalive, ual;
        int64_t seconds;
    } cases[] = {{20, 0, 600, 60}, {0, 5, 600, 15}, {0, 0, 600, 600}, {0, 0, 90, 90}, {0, 0, 0, 600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.relayKeepalive << " " << c.keepalive << " " << c.ual);
        restartRelay();
        HCNF.relay_keep_alive_interval = c.relayKeepalive;
        HCNF.keep_alive_interval = c.keepalive;
        HCNF.ual = c.ual;
        hip_apply_interval_defaults(&HCNF);
        exchange(7, 0xabc0, 0xdef0);
        path = writeRelayState({{0xabc4, lower}});
        EXPECT_EQ(relay_restore_at_start(&ctx), 2);
        ASSERT_EQ(g_entries.size(), 3u);
        for (const RelayEntry& e : g_entries)
            EXPECT_EQ(e.lifetime, c.seconds * 1000000LL) << e.tag;
    }
    std::remove(path.c_str());
}

// The responder restarted: its R1 counter is back at its start value, below
// the one of the exchange before. The new exchange installs both new SPIs,
// and the initiator's first UPDATE of the new association, SEQ 1, moves it.
TEST_F(HipRelay, ExchangeWithALowerR1CounterAfterARestartIsFollowed)
{
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 7, .r1Counter = 13}), "10.0.0.6");
    deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc0, .puzzle = 7, .r1Counter = 13}), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef0}), "10.0.0.6");
    deliver(update(0xabc0, 40), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 8, .r1Counter = 11}), "10.0.0.6");
    deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc4, .puzzle = 8, .r1Counter = 11}), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef4}), "10.0.0.6");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xdef4), "10.0.0.6:10500");
    EXPECT_EQ(takeSent().size(), 7u);

    deliver(update(0xabc4, 1), "10.0.0.56", 40000);
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.56:40000");
    EXPECT_EQ(learned(lower), "10.0.0.56:40000");
}

// A client that moved runs a new exchange from its new address: the I2
// moves nothing until the R2 answers it, retransmitted or not, and that R2
// is forwarded to the client's new address.
TEST_F(HipRelay, I2FromANewAddressMovesItsSenderWithTheR2WhichGoesThere)
{
    exchange(7, 0xabc0, 0xdef0);
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 8}), "10.0.0.6");
    const Bytes i2 = packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc4, .puzzle = 8});
    for (int copy = 0; copy < 2; ++copy) // the second a retransmission
        deliver(i2, "10.0.0.55", 40000);
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xabc4), "none");
    takeSent();

    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef4}), "10.0.0.6");
    ASSERT_EQ(datapath.sent.size(), 1u);
    EXPECT_EQ(sentTo(0), "10.0.0.55:40000");
    EXPECT_EQ(learned(lower), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xabc0), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xdef4), "10.0.0.6:10500");
}

// I2s and R2s captured earlier and replayed from elsewhere move no client,
// whatever the relay remembers of the pair: right after the exchanges,
// after nine more exchanges, after the idle pair's record was cleaned up,
// and after a restart of the relay (entries restored, nothing else known).
// An exchange of the clients' own then goes through as before.
TEST_F(HipRelay, ReplayedExchangesMoveNothingWhateverTheRelayForgot)
{
    std::string path;
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    } cases[] = {
        {"at once", [] {}},
        {"after nine exchanges",
         [&] {
             for (uint32_t n = 1; n <= 9; ++n)
                 exchange(100 + n, 0xa000 + 4 * n, 0xd000 + 4 * n);
         }},
        {"after the idle clean-up", [&] { forgetEverything(); }},
        {"after a relay restart",
         [&] {
             path = writeRelayState({{0xabc4, lower}, {0xdef4, higher}});
             restartRelay();
             ASSERT_EQ(relay_restore_at_start(&ctx), 2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartRelay();
        log.clear();
        // The captured exchange, and the one after it the tunnel runs on.
        const auto [i2a, r2a] = exchange(7, 0xabc0, 0xdef0);
        exchange(8, 0xabc4, 0xdef4);
        c.meanwhile();
        std::vector<std::pair<std::string, std::string>> before;
        for (const RelayEntry& e : g_entries)
            before.emplace_back(std::to_string(e.spi), hip_addr_port_to_str(sa(e.dst)));
        const std::string lowerAt = learned(lower), higherAt = learned(higher);

        for (const Bytes* replayed : {&i2a, &r2a, &i2a, &r2a})
            deliver(*replayed, "10.0.0.66", 41000);
        std::vector<std::pair<std::string, std::string>> after;
        for (const RelayEntry& e : g_entries)
            after.emplace_back(std::to_string(e.spi), hip_addr_port_to_str(sa(e.dst)));
        EXPECT_EQ(after, before);
        EXPECT_EQ(learned(lower), lowerAt);
        EXPECT_EQ(learned(higher), higherAt);
        EXPECT_FALSE(logged("10.0.0.66:41000 to"));
        EXPECT_FALSE(logged("to (10.0.0.66:41000)"));

        exchange(9, 0xabc8, 0xdef8, "10.0.0.55", 40000);
        EXPECT_EQ(entryFor(0xabc8), "10.0.0.55:40000");
        EXPECT_EQ(entryFor(0xdef8), "10.0.0.6:10500");
        EXPECT_EQ(learned(lower), "10.0.0.55:40000");
    }
    if (!path.empty())
        std::remove(path.c_str());
}

// The responder hands out the same puzzle for many minutes. An I2 the relay
// once saw completed, captured and replayed from elsewhere while the
// client's new I2 waits for its R2, solves the puzzle of the R1 the relay
// just forwarded: it takes no hold and goes nowhere, and the R2 completes
// the client's own exchange. So whether an association after the replayed
// one is current at the relay or the pair's record was cleaned up.
TEST_F(HipRelay, SpentI2ReplayedBeforeTheR2TakesNoHold)
{
    // The I2 of the association current at the relay, when there is one.
    Bytes current;
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
    } cases[] = {
        {"an exchange later, the first one's entries expired",
         [&] {
             current = exchange(7, 0xabc4, 0xdef4).first;
             std::erase_if(g_entries, [](const RelayEntry& e) { return e.spi == 0xabc0 || e.spi == 0xdef0; });
         }},
        {"after the idle clean-up",
         [&] {
             current.clear();
             forgetEverything();
         }},
    };
    // A port per case: the drop line is logged once in a few seconds per source.
    uint16_t replayPort = 41100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restartRelay();
        log.clear();
        const std::string replayer = "10.0.0.66:" + std::to_string(++replayPort);
        const Bytes captured = exchange(7, 0xabc0, 0xdef0).first;
        c.meanwhile(); // the client restarted
        deliver(packet(lower, higher->hit, HIP_I1, {.sign = false}), "10.0.0.5");
        deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 7}), "10.0.0.6");
        const Bytes i2 = packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc8, .puzzle = 7});
        deliver(i2, "10.0.0.5");
        takeSent();

        deliver(captured, "10.0.0.66", replayPort);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_TRUE(
            logged("Relay dropping [HIP_I2] from " + replayer + ", it repeats one whose exchange already completed"));
        // The current association's I2 draws the responder's R2 again, which
        // would complete the held exchange in place of the R2 answering it.
        if (!current.empty()) {
            deliver(current, "10.0.0.66", replayPort);
            EXPECT_TRUE(takeSent().empty());
        }
        hip_assoc* pair = find_hip_assoc_by_peer_hit(higher->hit);
        ASSERT_NE(pair, nullptr);
        EXPECT_EQ(pair->relay_clients[0].held.spi, 0xabc8u);

        deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef8}), "10.0.0.6");
        ASSERT_EQ(datapath.sent.size(), 1u);
        EXPECT_EQ(sentTo(0), "10.0.0.5:10500");
        EXPECT_EQ(learned(lower), "10.0.0.5:10500");
        EXPECT_EQ(entryFor(0xabc8), "10.0.0.5:10500");
        EXPECT_EQ(entryFor(0xdef8), "10.0.0.6:10500");
        EXPECT_NE(entryFor(0xabc0), replayer);
        EXPECT_FALSE(logged("to (" + replayer + ")"));
        takeSent();

        // The client's own I2 again once its exchange completed (its R2 lost
        // on the way): the responder answers it, so it still goes on.
        deliver(i2, "10.0.0.5");
        EXPECT_EQ(takeSent(), std::vector<Bytes> {i2});
    }
}

// An I2 that solves no puzzle the relay forwarded, or one whose time ran
// out, moves nothing; one inside the time does.
TEST_F(HipRelay, I2MovesOnlyWithinThePuzzleLifetimeOfTheR1ItAnswers)
{
    testsupport::FakeClock clock;
    exchange(7, 0xabc0, 0xdef0);
    struct Case {
        const char* name;
        uint64_t forwarded, solved;
        int64_t after;
        bool moves;
    } cases[] = {
        {"another puzzle", 8, 9, 1, false},
        {"lifetime over", 10, 10, 129, false},
        {"inside the lifetime", 11, 11, 127, true},
    };
    uint32_t spi = 0xabc4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = c.forwarded}), "10.0.0.6");
        clock.advance(c.after * testsupport::kSecond);
        deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = spi, .puzzle = c.solved}), "10.0.0.55", 40000);
        deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = spi + 0x1000}), "10.0.0.6");
        EXPECT_EQ(learned(lower), c.moves ? "10.0.0.55:40000" : "10.0.0.5:10500");
        EXPECT_EQ(entryFor(spi), c.moves ? "10.0.0.55:40000" : "none");
        spi += 4;
    }
}

// Only the R2 that comes back from where the relay sent the held I2 answers
// it; one from elsewhere (a replayed R2 racing the real one) moves nothing.
// An R1 from elsewhere leaves no puzzle: its #I is not signed.
TEST_F(HipRelay, R2AndR1CountOnlyFromTheResponder)
{
    exchange(7, 0xabc0, 0xdef0);
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 8}), "10.0.0.6");
    deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc4, .puzzle = 8}), "10.0.0.55", 40000);
    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef0}), "10.0.0.66", 41000);
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
    EXPECT_EQ(learned(higher), "10.0.0.6:10500");
    EXPECT_EQ(entryFor(0xabc4), "none");
    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef4}), "10.0.0.6");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.55:40000");

    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 9}), "10.0.0.66", 41000);
    deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc8, .puzzle = 9}), "10.0.0.77", 40000);
    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef8}), "10.0.0.6");
    EXPECT_EQ(learned(lower), "10.0.0.55:40000");
    EXPECT_EQ(entryFor(0xabc8), "none");
}

// The I2 of the current association replayed moves nothing, even when the
// responder's R1 still carries its puzzle (an R1 drawn by a spoofed I1).
TEST_F(HipRelay, I2OfTheCurrentAssociationMovesNothing)
{
    const auto [i2, r2] = exchange(7, 0xabc0, 0xdef0);
    deliver(packet(lower, higher->hit, HIP_I1, {.sign = false}), "10.0.0.66", 41000);
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 7}), "10.0.0.6");
    deliver(i2, "10.0.0.66", 41000);
    deliver(r2, "10.0.0.6"); // the responder answers a repeated I2 with its R2 again
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xabc0), "10.0.0.5:10500");
}

TEST_F(HipRelay, UpdateOfAPairNoLongerAllowedRemovesItsForwardingEntries)
{
    exchange(7, 0xabc0, 0xdef0);
    ASSERT_EQ(g_entries.size(), 2u);
    takeSent();
    g_relayClients.erase(higher->hit);
    deliver(packet(lower, higher->hit, UPDATE), "10.0.0.5");
    EXPECT_TRUE(logged("Rx [UPDATE] Could not find a relay client for the HIT pair"));
    EXPECT_TRUE(logged("removing stale SADB entry for SPI(s) [ 0xabc0 0xdef0 ]"));
    EXPECT_EQ(g_deleted.size(), 2u);
    EXPECT_TRUE(takeSent().empty());
}

// A client's forwarding entry follows it only on a signed UPDATE of the
// current association with a SEQ above the last: a spoofed I1, and signed
// packets replayed from elsewhere, leave it where it is; the client's next
// UPDATE moves it.
TEST_F(HipRelay, ClientAddressMovesOnlyWithAnUpdateOfTheCurrentAssociationNotSeenBefore)
{
    const auto [i2, r2] = exchange(7, 0xabc0, 0xdef0);
    const Bytes seven = update(0xabc0, 7);
    deliver(seven, "10.0.0.5");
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
         {Case {"spoofed I1", packet(lower, higher->hit, HIP_I1, {.sign = false}), lower, "10.0.0.5:10500"},
          Case {"the UPDATE again", seven, lower, "10.0.0.5:10500"},
          Case {"an UPDATE without SEQ", packet(lower, higher->hit, UPDATE, {.newSpi = 0xabc0}), lower,
                "10.0.0.5:10500"},
          Case {"an older UPDATE", update(0xabc0, 6), lower, "10.0.0.5:10500"},
          Case {"an UPDATE of another association", update(0x9990, 9), lower, "10.0.0.5:10500"},
          Case {"an UPDATE naming no SPI", packet(lower, higher->hit, UPDATE, {.seq = 9}), lower, "10.0.0.5:10500"},
          Case {"the I2 again", i2, lower, "10.0.0.5:10500"}, Case {"the R2 again", r2, higher, "10.0.0.6:10500"}}) {
        SCOPED_TRACE(c.name);
        deliver(c.packet, "10.0.0.66", 41000);
        EXPECT_EQ(entryTowards(c.client), c.stays);
        hi_node* known = find_hi_node(peer_hi_head, c.client->hit);
        ASSERT_NE(known, nullptr);
        EXPECT_EQ(hip_addr_port_to_str(sa(known->addrs.addr)), std::string(c.stays));
    }
    EXPECT_FALSE(logged("updating SADB entry"));

    deliver(update(0xabc0, 8), "10.0.0.66", 41000);
    EXPECT_EQ(entryTowards(lower), "10.0.0.66:41000");
    EXPECT_TRUE(logged("updating SADB entry SPI 0xabc0 from address:port 10.0.0.5:10500 to 10.0.0.66:41000"));
}

// The client restarted and ran a new exchange: an UPDATE of its previous
// association, replayed with a SEQ above anything of the new one, moves
// nothing; the client's own UPDATEs of the new association, SEQ 2 on, are
// followed. A rekey keeps the SPI it replaced binding.
TEST_F(HipRelay, UpdateOfThePreviousAssociationMovesNothingAfterANewExchange)
{
    exchange(7, 0xabc0, 0xdef0);
    const Bytes captured = update(0xabc0, 3);
    deliver(captured, "10.0.0.5");
    exchange(8, 0xabc4, 0xdef4);
    deliver(captured, "10.0.0.66", 41000);
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.5:10500");

    deliver(update(0xabc4, 2), "10.0.0.56", 40000);
    EXPECT_EQ(learned(lower), "10.0.0.56:40000");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.56:40000");

    // A rekey to 0xabc8: the UPDATE names the SPI it replaces and the new one.
    deliver(packet(lower, higher->hit, UPDATE, {.newSpi = 0xabc8, .oldSpi = 0xabc4, .seq = 3}), "10.0.0.56", 40000);
    EXPECT_EQ(entryFor(0xabc8), "10.0.0.56:40000");
    deliver(update(0xabc4, 4), "10.0.0.57", 40000); // sent before the rekey was done
    EXPECT_EQ(learned(lower), "10.0.0.57:40000");
    deliver(update(0xabc8, 5), "10.0.0.58", 40000);
    EXPECT_EQ(learned(lower), "10.0.0.58:40000");
}

// After a restart the relay knows no SEQ: a replayed UPDATE of the current
// association may move its client. The client's next exchange brings it
// back, because the R1 answering its I1 goes also where the I1 came from.
TEST_F(HipRelay, ClientMovedInErrorComesBackWithItsNextExchange)
{
    const std::string path = writeRelayState({{0xabc0, lower}});
    ASSERT_EQ(relay_restore_at_start(&ctx), 2);
    deliver(update(0xabc0, 1), "10.0.0.5");
    deliver(update(0xabc0, 5), "10.0.0.66", 41000); // replayed, SEQ above the last
    ASSERT_EQ(learned(lower), "10.0.0.66:41000");
    takeSent();

    deliver(packet(lower, higher->hit, HIP_I1, {.sign = false}), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 8}), "10.0.0.6");
    ASSERT_EQ(datapath.sent.size(), 3u);
    EXPECT_EQ(sentTo(1), "10.0.0.66:41000");
    EXPECT_EQ(sentTo(2), "10.0.0.5:10500");
    deliver(packet(lower, higher->hit, HIP_I2, {.newSpi = 0xabc4, .puzzle = 8}), "10.0.0.5");
    deliver(packet(higher, lower->hit, HIP_R2, {.newSpi = 0xdef4}), "10.0.0.6");
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
    EXPECT_EQ(entryFor(0xabc4), "10.0.0.5:10500");
    std::remove(path.c_str());
}

// The lower client restarted shortly before the relay: the saved state holds
// the entry of its association before (0xabc0) beside the one of its live
// association (0xabc4). Only the newer binds an UPDATE, whichever comes
// first in the file: the previous association's UPDATE replayed with SEQ 50
// moves nothing, and the client's own SEQ 3 naming its live SPI is followed.
TEST_F(HipRelay, AfterARelayRestartOnlyTheNewestSavedEntryTowardAClientBindsItsUpdates)
{
    std::string path;
    const std::vector<Saved> fileOrders[] = {
        {{0xabc0, lower, 1}, {0xdef0, higher, 2}, {0xabc4, lower, 3}, {0xdef4, higher, 4}},
        {{0xdef4, higher, 4}, {0xabc4, lower, 3}, {0xdef0, higher, 2}, {0xabc0, lower, 1}},
    };
    for (const std::vector<Saved>& saved : fileOrders) {
        SCOPED_TRACE(saved.front().spi);
        restartRelay();
        log.clear();
        path = writeRelayState(saved);
        ASSERT_EQ(relay_restore_at_start(&ctx), 2);
        ASSERT_EQ(g_entries.size(), 4u);
        // Added again oldest first: the pair's mapping names the live SPI.
        EXPECT_EQ(g_entries.back().spi, 0xdef4u);

        deliver(update(0xabc0, 50), "10.0.0.66", 41000);
        EXPECT_EQ(learned(lower), "none");
        EXPECT_EQ(entryFor(0xabc0), "10.0.0.5:10500");
        EXPECT_EQ(entryFor(0xabc4), "10.0.0.5:10500");
        EXPECT_FALSE(logged("10.0.0.66:41000 to"));

        deliver(update(0xabc4, 3), "10.0.0.56", 40000);
        EXPECT_EQ(learned(lower), "10.0.0.56:40000");
        EXPECT_EQ(entryFor(0xabc4), "10.0.0.56:40000");
        deliver(update(0xabc0, 51), "10.0.0.66", 41000);
        EXPECT_EQ(learned(lower), "10.0.0.56:40000");
    }
    std::remove(path.c_str());
}

// A file of the version before has no add order: which of the client's two
// entries is newer it does not say, and both bind, each with a SEQ record of
// its own. A replay of the previous association's UPDATE may then move the
// client once, but its own next UPDATE brings it back, and the replay does
// not move it again.
TEST_F(HipRelay, SavedStateOfTheVersionBeforeLetsTheClientsOwnUpdateBringItBack)
{
    std::string path;
    const std::vector<Saved> fileOrders[] = {
        {{0xabc0, lower}, {0xabc4, lower}, {0xdef4, higher}},
        {{0xabc4, lower}, {0xabc0, lower}, {0xdef4, higher}},
    };
    for (const std::vector<Saved>& saved : fileOrders) {
        SCOPED_TRACE(saved.front().spi);
        restartRelay();
        path = writeRelayState(saved);
        ASSERT_EQ(relay_restore_at_start(&ctx), 2);
        ASSERT_EQ(g_entries.size(), 3u);

        deliver(update(0xabc0, 50), "10.0.0.66", 41000);
        EXPECT_EQ(learned(lower), "10.0.0.66:41000");
        deliver(update(0xabc4, 3), "10.0.0.56", 40000);
        EXPECT_EQ(learned(lower), "10.0.0.56:40000");
        EXPECT_EQ(entryFor(0xabc4), "10.0.0.56:40000");
        deliver(update(0xabc0, 50), "10.0.0.66", 41000);
        EXPECT_EQ(learned(lower), "10.0.0.56:40000");
        // The client's next exchange leaves only its new SPIs binding.
        exchange(8, 0xabc8, 0xdef8, "10.0.0.56", 40000);
        deliver(update(0xabc0, 60), "10.0.0.66", 41000);
        deliver(update(0xabc4, 60), "10.0.0.66", 41000);
        EXPECT_EQ(learned(lower), "10.0.0.56:40000");
    }
    std::remove(path.c_str());
}

// A file of the version before, then a rekey of the client from its live SPI
// 0xabc4 to 0xabc8. The rekey names the SPI it replaces, so from then on the
// previous association's 0xabc0 binds nothing, whichever of the client's
// entries the file listed first and whether a replay of it moved the client
// before: its UPDATE replayed with SEQ 50 moves nothing, neither does
// an UPDATE of the live association captured before the rekey, and the
// client's next UPDATE is followed.
TEST_F(HipRelay, RekeyAfterARestoreOfTheVersionBeforeLeavesOnlyItsOwnSpisBinding)
{
    const std::vector<Saved> liveFirst {{0xabc4, lower}, {0xdef4, higher}, {0xabc0, lower}, {0xdef0, higher}};
    const std::vector<Saved> liveLast {{0xabc0, lower}, {0xdef0, higher}, {0xabc4, lower}, {0xdef4, higher}};
    struct Case {
        const char* name;
        const std::vector<Saved>& saved;
        bool replayedBeforeTheRekey;
    };
    std::string path;
    for (const Case& c : {Case {"live entries first", liveFirst, false}, Case {"live entries last", liveLast, false},
                          Case {"live entries first, replayed before", liveFirst, true},
                          Case {"live entries last, replayed before", liveLast, true}}) {
        SCOPED_TRACE(c.name);
        restartRelay();
        path = writeRelayState(c.saved);
        ASSERT_EQ(relay_restore_at_start(&ctx), 2);
        const Bytes captured = update(0xabc0, 50);
        if (c.replayedBeforeTheRekey) {
            deliver(captured, "10.0.0.66", 41000);
            ASSERT_EQ(learned(lower), "10.0.0.66:41000");
        }
        deliver(update(0xabc4, 3), "10.0.0.5");
        ASSERT_EQ(learned(lower), "10.0.0.5:10500");
        deliver(packet(lower, higher->hit, UPDATE, {.newSpi = 0xabc8, .oldSpi = 0xabc4, .seq = 4}), "10.0.0.5");
        EXPECT_EQ(entryFor(0xabc8), "10.0.0.5:10500");

        deliver(captured, "10.0.0.66", 41000);
        deliver(update(0xabc4, 3), "10.0.0.67", 41000);
        EXPECT_EQ(learned(lower), "10.0.0.5:10500");
        EXPECT_EQ(entryFor(0xabc8), "10.0.0.5:10500");

        deliver(update(0xabc8, 5), "10.0.0.5", 40001);
        EXPECT_EQ(learned(lower), "10.0.0.5:40001");
        EXPECT_EQ(entryFor(0xabc8), "10.0.0.5:40001");
    }
    std::remove(path.c_str());
}

// What remains after the first restart on a file of the version before: a
// captured rekey of the previous association (old SPI 0xabc0, new 0xabc2),
// replayed before the client's next rekey, moves the client in either order
// of the file, and then only the SPIs it named bind: the client's own UPDATE
// and rekey bring nothing back, and its rekey gets no entry. Where the file
// listed the live entry last and the relay had followed the client, its ESP
// goes to the replayer too. Only the client's next exchange restores it.
TEST_F(HipRelay, ReplayedRekeyOfThePreviousAssociationHoldsTheClientUntilItsNextExchange)
{
    const std::vector<Saved> liveFirst {{0xabc4, lower}, {0xdef4, higher}, {0xabc0, lower}, {0xdef0, higher}};
    const std::vector<Saved> liveLast {{0xabc0, lower}, {0xdef0, higher}, {0xabc4, lower}, {0xdef4, higher}};
    struct Case {
        const char* name;
        const std::vector<Saved>& saved;
        bool followedBefore;
        const char* liveEsp;
    };
    std::string path;
    for (const Case& c : {Case {"live entries first", liveFirst, false, "10.0.0.5:10500"},
                          Case {"live entries first, followed before", liveFirst, true, "10.0.0.5:10500"},
                          Case {"live entries last", liveLast, false, "10.0.0.5:10500"},
                          Case {"live entries last, followed before", liveLast, true, "10.0.0.66:41000"}}) {
        SCOPED_TRACE(c.name);
        restartRelay();
        path = writeRelayState(c.saved);
        ASSERT_EQ(relay_restore_at_start(&ctx), 2);
        if (c.followedBefore)
            deliver(update(0xabc4, 3), "10.0.0.5");
        deliver(packet(lower, higher->hit, UPDATE, {.newSpi = 0xabc2, .oldSpi = 0xabc0, .seq = 50}), "10.0.0.66",
                41000);
        EXPECT_EQ(learned(lower), "10.0.0.66:41000");

        deliver(update(0xabc4, 4), "10.0.0.5");
        deliver(packet(lower, higher->hit, UPDATE, {.newSpi = 0xabc8, .oldSpi = 0xabc4, .seq = 5}), "10.0.0.5");
        deliver(update(0xabc4, 6), "10.0.0.5", 40001);
        EXPECT_EQ(learned(lower), "10.0.0.66:41000");
        EXPECT_EQ(entryFor(0xabc4), c.liveEsp);
        EXPECT_EQ(entryFor(0xabc8), "none");

        exchange(8, 0xabc8, 0xdef8, "10.0.0.5", 40002);
        EXPECT_EQ(learned(lower), "10.0.0.5:40002");
        EXPECT_EQ(entryFor(0xabc8), "10.0.0.5:40002");
    }
    std::remove(path.c_str());
}

// An I1's source is not verified: spoofed I1s naming a client draw the R1
// that also goes to their source at most once in a few seconds per pair,
// 100 of them in one second included.
TEST_F(HipRelay, R1ToAnI1sSourceGoesOncePerPairInAFewSeconds)
{
    testsupport::FakeClock clock;
    exchange(7, 0xabc0, 0xdef0);
    takeSent();
    auto spoofedI1AndItsR1 = [&] {
        deliver(packet(lower, higher->hit, HIP_I1, {.sign = false}), "10.0.0.99", 4000);
        deliver(packet(higher, lower->hit, HIP_R1, {.puzzle = 8}), "10.0.0.6");
    };
    auto toSpoofedSource = [&] {
        size_t n = 0;
        for (size_t i = 0; i < datapath.sent.size(); ++i)
            n += sentTo(i) == "10.0.0.99:4000" ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 100; ++i) {
        spoofedI1AndItsR1();
        clock.advance(testsupport::kSecond / 100);
    }
    EXPECT_EQ(toSpoofedSource(), 1u);
    clock.advance(2 * testsupport::kSecond);
    spoofedI1AndItsR1();
    EXPECT_EQ(toSpoofedSource(), 2u);
    spoofedI1AndItsR1();
    EXPECT_EQ(toSpoofedSource(), 2u);
    // The pair's own exchanges still reach the held client each time.
    EXPECT_EQ(learned(lower), "10.0.0.5:10500");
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
    // As the datapath writes it; a reader of the version before passes over
    // the add order as over any key it does not know.
    std::ofstream(path) << "sa.2.spi=0xabc0\nsa.2.dir=in\nsa.2.add_order=7\nsa.2.lsi=1.0.0.1\nsa.2.src_hit=" << a
                        << "\nsa.2.dst_hit=" << b
                        << "\nsa.2.src_addr=10.0.0.1\nsa.2.src_port=10500\nsa.2.dst_addr=10.0.0.5\n"
                           "sa.2.dst_port=10500\n\n"
                           "sa.5.spi=0xdef0\nsa.5.dir=in\nsa.5.add_order=3\nsa.5.lsi=1.0.0.2\nsa.5.src_hit=3001:10::6\n"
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
