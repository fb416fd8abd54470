// The outgoing and incoming steps of a packet path on one thread, with a fake
// thread (buffers from a vector, transmits collected), SAs installed directly
// in the SADB and a test double of the plug-in's policy check: MTU answers and
// MSS clamping, flooding, encryption and decryption through the rings, the
// HIP/ICMP/ESP split, unknown-SPI answers and the ingress policy.

#include "datapath/pkt_path_steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include "datapath/L3Domain.h"
#include "datapath/esp.h"
#include "datapath/frame_rewrite.h"
#include "datapath/lsi_buffer.h"
#include "datapath/pkt_in.h"
#include "datapath/sadb.h"
#include "hip/espsp.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_relay.h"
#include "hip/hip_util.h"
#include "support/FakeClock.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"
#include "support/SadbTestEntry.h"

using testsupport::SadbTestEntry;
using Bytes = std::vector<uint8_t>;

namespace {

using testsupport::kSecond;

// The thread around the packet path: a pool of buffers and what was sent.
struct FakeThread {
    // Free buffers; take() pops from the back and the send callbacks push sent buffers back.
    std::vector<pkt_buf*> pool;
    // Bytes of each frame sent on the underlay, with a copy of its buffer header in underlay_meta
    // for type and destination.
    std::vector<Bytes> underlay;
    std::vector<pkt_buf> underlay_meta;
    // Bytes of each frame sent on the overlay, with its out_port_group_id in overlay_pg at the
    // same index.
    std::vector<Bytes> overlay;
    std::vector<int> overlay_pg;

    FakeThread()
    {
        // 300 buffers owned by the fixture, enough for every test here.
        for (int i = 0; i < 300; i++) {
            owned.push_back(std::make_unique<pkt_buf>());
            pool.push_back(owned.back().get());
        }
    }
    // Buffers a frame-buffer list still holds are freed with the rest.
    std::vector<std::unique_ptr<pkt_buf>> owned;
    pkt_buf* take()
    {
        if (pool.empty())
            return nullptr;
        pkt_buf* p = pool.back();
        pool.pop_back();
        return pktbuf_reset(p);
    }
    static FakeThread* of(void* t) { return static_cast<FakeThread*>(t); }
    static int fill(void* t, pktbuf_ring* ring, int n)
    {
        int added = 0;
        // n of 0 asks for the default batch of 64; filling stops early when the ring is full or
        // the pool is empty, and the count pushed is returned.
        for (n = n ? n : 64; added < n && PKTBUF_RING_ROOM(ring) > 0; added++) {
            pkt_buf* p = of(t)->take();
            if (!p)
                break;
            pktbuf_ring_push(ring, p);
        }
        return added;
    }
    static int free(void* t, pktbuf_ring* ring)
    {
        int n = 0;
        while (PKTBUF_RING_LEN(ring) > 0) {
            of(t)->pool.push_back(pktbuf_ring_pop(ring));
            n++;
        }
        return n;
    }
    // The copy keeps the original's port group, which pktbuf_copy is not relied on to carry.
    static pkt_buf* clone(void* t, pkt_buf* pkt, int)
    {
        pkt_buf* c = of(t)->take();
        if (c) {
            pktbuf_copy(pkt, c);
            c->in_port_group_id = pkt->in_port_group_id;
        }
        return c;
    }
    static int tx_underlay(void* t, pktbuf_ring* ring)
    {
        int n = 0;
        while (PKTBUF_RING_LEN(ring) > 0) {
            pkt_buf* p = pktbuf_ring_pop(ring);
            of(t)->underlay.emplace_back(p->data + p->offset, p->data + p->offset + p->len);
            of(t)->underlay_meta.push_back(*p);
            of(t)->pool.push_back(p);
            n++;
        }
        return n;
    }
    static int tx_overlay(void* t, pktbuf_ring* ring)
    {
        int n = 0;
        while (PKTBUF_RING_LEN(ring) > 0) {
            pkt_buf* p = pktbuf_ring_pop(ring);
            of(t)->overlay.emplace_back(p->data + p->offset, p->data + p->offset + p->len);
            of(t)->overlay_pg.push_back(p->out_port_group_id);
            of(t)->pool.push_back(p);
            n++;
        }
        return n;
    }
};

// Ethernet + IPv4 + TCP SYN from 192.168.1.2:40000 to 1.0.0.5:80 with the
// options and payload, checksums set.
Bytes tcpSyn(const Bytes& options, size_t payload = 0, bool df = true)
{
    // Ethernet header: destination, source, EtherType 0x0800 (IPv4).
    Bytes f = {0x4a, 0x06, 0x6a, 0, 0, 5, 0x02, 0, 0, 0, 0, 1, 0x08, 0x00};
    size_t tcp_len = 20 + options.size() + payload;
    Bytes ip = {0x45, 0, 0, 0, 0, 1, static_cast<uint8_t>(df ? 0x40 : 0), 0, 64, 6, 0, 0, 192, 168, 1, 2, 1, 0, 0, 5};
    // Total length is 20 + tcp_len; with 4 option bytes and no payload that is 44.
    ip[2] = static_cast<uint8_t>((20 + tcp_len) >> 8);
    ip[3] = static_cast<uint8_t>(20 + tcp_len);
    // TCP header: port 0x9c40 (40000) to 80, sequence 1, flags 0x02 (SYN), window 0xffff, checksum
    // left zero for setTcpChecksum.
    Bytes tcp = {0x9c, 0x40, 0, 80, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x02, 0xff, 0xff, 0, 0, 0, 0};
    // Data offset in 32-bit words in the high nibble: 24 bytes give 6, so 0x60.
    tcp[12] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
    tcp.insert(tcp.end(), options.begin(), options.end());
    // Payload bytes are 0x61, so a moved payload can be recognised.
    tcp.resize(tcp_len, 0x61);
    uint16_t c = inet_checksum(ip.data(), 20);
    ip[10] = static_cast<uint8_t>(c >> 8);
    ip[11] = static_cast<uint8_t>(c);
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), tcp.begin(), tcp.end());
    return f;
}

// The TCP checksum of the frame's segment computed from scratch; 0 when valid.
uint16_t tcpChecksumResidue(const Bytes& f)
{
    // Builds the pseudo-header (addresses, zero, protocol 6, TCP length) followed by the segment;
    // summing a segment whose checksum is right gives 0.
    const uint8_t* ip = f.data() + 14;
    int h = 4 * (ip[0] & 0xf);
    int total = read_be16(ip + 2);
    Bytes pseudo(ip + 12, ip + 20);
    pseudo.push_back(0);
    pseudo.push_back(6);
    pseudo.push_back(static_cast<uint8_t>((total - h) >> 8));
    pseudo.push_back(static_cast<uint8_t>(total - h));
    pseudo.insert(pseudo.end(), ip + h, ip + total);
    return inet_checksum(pseudo.data(), static_cast<int>(pseudo.size()));
}

void setTcpChecksum(Bytes& f)
{
    uint8_t* tcp = f.data() + 14 + 20;
    // The checksum field is zeroed first so the residue equals the checksum to store.
    tcp[16] = tcp[17] = 0;
    uint16_t c = tcpChecksumResidue(f);
    tcp[16] = static_cast<uint8_t>(c >> 8);
    tcp[17] = static_cast<uint8_t>(c);
}

// headroom sets how much space lies before the frame, so a test can leave too little for an
// inserted option.
Bytes clamp(Bytes f, int mtu, int headroom = 64)
{
    static pkt_buf pkt;
    pkt = {};
    pkt.offset = headroom;
    pkt.len = static_cast<int>(f.size());
    std::memcpy(pkt.data + headroom, f.data(), f.size());
    clamp_tcp_mss(&pkt, mtu);
    return Bytes(pkt.data + pkt.offset, pkt.data + pkt.offset + pkt.len);
}

TEST(FrameRewrite, MssOptionIsLoweredToTheOverlayMtu)
{
    struct Case {
        int mtu;
        uint16_t mss;
        uint16_t expect;
    } cases[] = {{1400, 1460, 1360}, {1400, 1300, 1300}, {65535, 1460, 1460}, {1280, 1460, 1240}};
    for (const Case& c : cases) {
        // Options NOP, NOP, MSS (kind 2, length 4, value), then two zero bytes; the MSS value sits
        // at TCP offset 24.
        Bytes f = tcpSyn({1, 1, 2, 4, static_cast<uint8_t>(c.mss >> 8), static_cast<uint8_t>(c.mss), 0, 0});
        setTcpChecksum(f);
        Bytes out = clamp(f, c.mtu);
        ASSERT_EQ(out.size(), f.size());
        EXPECT_EQ(read_be16(out.data() + 14 + 20 + 24), c.expect) << c.mtu << " " << c.mss;
        EXPECT_EQ(tcpChecksumResidue(out), 0) << c.mtu << " " << c.mss;
    }
}

TEST(FrameRewrite, SynWithoutOptionsGetsMss536)
{
    Bytes f = tcpSyn({}, 10);
    setTcpChecksum(f);
    Bytes out = clamp(f, 1400);
    // Without an MSS option one of 4 bytes is inserted, so the frame grows by 4.
    ASSERT_EQ(out.size(), f.size() + 4);
    const uint8_t* ip = out.data() + 14;
    const uint8_t* tcp = ip + 20;
    // Kind 2, length 4, value 0x0218 = 536.
    EXPECT_EQ(Bytes(tcp + 20, tcp + 24), (Bytes {0x02, 0x04, 0x02, 0x18}));
    // The data offset grows from 5 to 6 words.
    EXPECT_EQ(tcp[12] >> 4, 6);
    // IP total length rises by 4 and the IP checksum is recomputed to stay valid.
    EXPECT_EQ(read_be16(ip + 2), f.size() - 14 + 4);
    EXPECT_EQ(inet_checksum(ip, 20), 0);
    EXPECT_EQ(tcpChecksumResidue(out), 0);
    // The 10 payload bytes follow the inserted option intact.
    EXPECT_EQ(Bytes(tcp + 24, tcp + 34), Bytes(10, 0x61));
}

TEST(FrameRewrite, SegmentsThatCannotBeClampedStayUnchanged)
{
    testsupport::NkLogRecorder log;
    Bytes ack = tcpSyn({2, 4, 5, 0xb4});
    // Offset 13 of the TCP header is the flags byte; 0x10 leaves only ACK.
    ack[14 + 20 + 13] = 0x10; // no SYN
    EXPECT_EQ(clamp(ack, 1400), ack);
    Bytes no_room = tcpSyn({});
    // Two bytes of headroom are too few to insert the 4-byte option, so the frame is returned as
    // it was and the reason logged.
    EXPECT_EQ(clamp(no_room, 1400, 2), no_room);
    EXPECT_EQ(log.lines().back(), "INFO clamp_tcp_mss: unable to clamp TCP MSS pkt_headroom=2, tcp_data_offset=5");
    // An option of length 0 would never end the walk.
    Bytes broken = tcpSyn({3, 0, 2, 4, 5, 0xb4, 0, 0});
    EXPECT_EQ(clamp(broken, 1400), broken);
}

// ---- The packet path

class PktPathSteps : public ::testing::Test {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        hip_sadb_init();
        unknown_spi_reset();
        lsi_buffer_reset();
        // Messages to hipd are read back from espsp[1] by hipdMessages.
        ASSERT_EQ(create_hipd_socketpair(), 0);
        // The path calls FakeThread's static callbacks with &thread as the opaque thread pointer.
        pp.ops = {FakeThread::fill, FakeThread::free, FakeThread::clone, FakeThread::tx_underlay,
                  FakeThread::tx_overlay};
        pp.use_evp = 1;
        testsupport::HipcfgDouble::reset();
    }
    void TearDown() override
    {
        // Buffers still held in the path's rings go back to the pool before the fixture ends.
        for (pktbuf_ring* r : {&pp.free_pkts, &pp.overlay_tx_pkts, &pp.underlay_tx_pkts, &pp.flood_pkts})
            FakeThread::free(&thread, r);
        std::free(pp.flood_dsts);
        close_hipd_socketpair();
        lsi_buffer_reset();
        hip_sadb_deinit();
        // Tests change overlay_mtu, icmp_timeout and max_hits, so the defaults are restored for
        // the next one.
        hip_conf_defaults(&HCNF);
        testsupport::HipcfgDouble::reset();
    }
    static void policy(int action, uint32_t value = 0)
    {
        // Every policy call returns this action; its value is read as an LSI in network order for
        // TX_LSI and as a port group for TX_PG.
        testsupport::HipcfgDouble::policy() = [action, value](int, const uint8_t*) {
            return hipcfg_policy_result {action, 0, value};
        };
    }
    pkt_buf* frameBuf(const Bytes& f, int pg = 1)
    {
        pkt_buf* p = thread.take();
        p->len = static_cast<int>(f.size());
        p->in_port_group_id = pg;
        std::memcpy(p->data + p->offset, f.data(), f.size());
        return p;
    }
    void sendFrames(const std::vector<Bytes>& frames)
    {
        pktbuf_ring in {};
        for (const Bytes& f : frames)
            pktbuf_ring_push(&in, frameBuf(f));
        // The path must take every frame from the input ring.
        process_overlay_rx_pkts(&pp, &thread, &in);
        EXPECT_EQ(PKTBUF_RING_LEN(&in), 0u);
    }
    // A datagram from 10.0.0.2:10500 (or from) to 10.0.0.1:40000.
    void receive(const Bytes& datagram, sockaddr_in src = SadbTestEntry::v4(0x0a000002, 10500))
    {
        // Buffers arriving from the underlay carry UDP type, no port group (-1) and both socket
        // addresses.
        pkt_buf* p = thread.take();
        p->type = PKT_TYPE_UDP;
        p->len = static_cast<int>(datagram.size());
        p->in_port_group_id = -1;
        std::memcpy(p->data + p->offset, datagram.data(), datagram.size());
        auto dst = SadbTestEntry::v4(0x0a000001, 40000);
        std::memcpy(&p->src_addr, &src, sizeof src);
        std::memcpy(&p->dst_addr, &dst, sizeof dst);
        pktbuf_ring in {};
        pktbuf_ring_push(&in, p);
        esp_receive_udp_hip_packet(&pp, &thread, &in);
    }
    // A UDP ICMP parameter problem (after the 0xffffffff marker) naming SPI
    // 0x100 at offset 32.
    static Bytes parameterProblemForSpi100()
    {
        // 36 bytes, the minimum such a message needs: the 4-byte marker, type 12 at offset 4 and
        // SPI 0x00000100 in the bytes from offset 32.
        Bytes icmp(36, 0);
        std::memset(icmp.data(), 0xff, 4);
        icmp[4] = 12;
        icmp[32 + 2] = 0x01;
        return icmp;
    }
    // Messages waiting on hipd's end of the socket pair.
    static std::vector<Bytes> hipdMessages()
    {
        std::vector<Bytes> out;
        uint8_t buf[ESPSP_MAX_READ];
        ssize_t n;
        // Reads until recv fails with nothing left, returning all queued messages in order.
        while ((n = recv(espsp[1], buf, sizeof buf, MSG_DONTWAIT)) >= 0)
            out.emplace_back(buf, buf + n);
        return out;
    }
    // An outgoing SA to peer 5 (LSI 1.0.0.5) and the matching incoming one.
    void installPeer(uint32_t out_spi = 0x100, int peer = 5)
    {
        // The outgoing SA gets out_spi and the incoming one out_spi + 0x1000, so the default pair
        // is 0x100 and 0x1100.
        SadbTestEntry out(out_spi, peer);
        ASSERT_EQ(out.add(), 0);
        SadbTestEntry in(out_spi + 0x1000, peer, SADB_ENTRY_DIR_IN);
        std::swap(in.inner_src, in.inner_dst); // an incoming SA's LSI is the peer's
        // Both SAs share keys, so espFromPeer can encrypt with the outgoing SA what the incoming
        // SA decrypts.
        std::memcpy(in.a_key, out.a_key, sizeof in.a_key);
        std::memcpy(in.e_key, out.e_key, sizeof in.e_key);
        ASSERT_EQ(in.add(), 0);
    }
    // An ESP datagram of the peer for our incoming SA (same keys as the outgoing one).
    Bytes espFromPeer(const Bytes& f)
    {
        // Posing as the peer: the outgoing SA 0x100 is given SPI 0x1100 and the peer's own
        // sequence counter, used to encrypt, then restored, so the path's own outgoing sequence is
        // untouched.
        hip_sadb_entry* out = hip_sadb_lookup_spi(0x100);
        out->spi = 0x1100;
        std::swap(out->sequence, peer_sequence_);
        Bytes plain(BUFF_LEN), esp(BUFF_LEN);
        std::memcpy(plain.data(), f.data(), f.size());
        int n = 0;
        EXPECT_EQ(hip_esp_encrypt(plain.data(), static_cast<int>(f.size()), esp.data(), &n, out, 1, BUFF_LEN, BUFF_LEN),
                  0);
        std::swap(out->sequence, peer_sequence_);
        out->spi = 0x100;
        esp.resize(static_cast<size_t>(n));
        return esp;
    }
    // Returns the decrypted frame, or empty when the SA is missing or decryption fails.
    Bytes decryptWith(uint32_t in_spi, const Bytes& esp)
    {
        hip_sadb_entry* e = hip_sadb_lookup_spi(in_spi);
        Bytes out(BUFF_LEN);
        int off = 0, n = 0;
        if (!e || hip_esp_decrypt(esp.data(), static_cast<int>(esp.size()), out.data(), &off, &n, e, 1, BUFF_LEN) != 0)
            return {};
        return Bytes(out.begin() + off, out.begin() + off + n);
    }

    testsupport::FakeClock clock;
    FakeThread thread;
    pkt_path pp {};
    uint32_t peer_sequence_ = 0;
};

TEST_F(PktPathSteps, TxLsiFrameLeavesEncryptedWithItsMssClamped)
{
    HCNF.overlay_mtu = 1400;
    installPeer();
    policy(POLICY_CHECK_RESULT_TX_LSI, htonl(0x01000005));
    // MSS 0x05b4 = 1460, which the 1400 MTU lowers to 1360.
    Bytes syn = tcpSyn({2, 4, 0x05, 0xb4});
    setTcpChecksum(syn);
    sendFrames({syn});
    ASSERT_EQ(thread.underlay.size(), 1u);
    // The ESP datagram goes to the peer SA's port 10500.
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&thread.underlay_meta[0].dst_addr)->sin_port, htons(10500));
    Bytes frame = decryptWith(0x1100, thread.underlay[0]);
    ASSERT_EQ(frame.size(), syn.size());
    // Here the option starts at TCP offset 20, so the MSS value is at 22.
    EXPECT_EQ(read_be16(frame.data() + 14 + 20 + 22), 1360);
    EXPECT_EQ(tcpChecksumResidue(frame), 0);
}

TEST_F(PktPathSteps, DfFrameOverTheMtuComesBackAsFragmentationNeeded)
{
    HCNF.overlay_mtu = 1400;
    installPeer();
    policy(POLICY_CHECK_RESULT_TX_LSI, htonl(0x01000005));
    // 40 header bytes plus 1361 payload give an IP packet of 1401, one byte over the MTU.
    Bytes big = tcpSyn({}, 1401 - 40);
    ASSERT_EQ(big.size(), 14u + 1401);
    Bytes fits = tcpSyn({}, 1400 - 40);
    Bytes no_df = tcpSyn({}, 1401 - 40, false);
    sendFrames({big, fits, no_df});

    // Only the oversized DF frame comes back on the overlay, as ICMP.
    ASSERT_EQ(thread.overlay.size(), 1u);
    const Bytes& icmp = thread.overlay[0];
    // 20 IP + 8 ICMP + 28 quoted bytes = 56 after the Ethernet header.
    ASSERT_EQ(icmp.size(), 14u + 56);
    // The answer returns to port group 1, where the frame came from.
    EXPECT_EQ(thread.overlay_pg[0], 1);
    // The Ethernet addresses of the answer are the original's swapped.
    Bytes swapped(big.begin() + 6, big.begin() + 12);
    swapped.insert(swapped.end(), big.begin(), big.begin() + 6);
    EXPECT_EQ(Bytes(icmp.begin(), icmp.begin() + 12), swapped);
    const uint8_t* ip = icmp.data() + 14;
    EXPECT_EQ(Bytes(ip + 12, ip + 20), (Bytes {1, 0, 0, 5, 192, 168, 1, 2}));
    // ICMP type 3 code 4: destination unreachable, fragmentation needed, with the next-hop MTU
    // 1400 at ICMP offset 6.
    EXPECT_EQ(ip[20], 3);
    EXPECT_EQ(ip[21], 4);
    EXPECT_EQ(read_be16(ip + 26), 1400);
    EXPECT_EQ(inet_checksum(ip, 20), 0);
    // Both the IP and ICMP checksums verify to 0.
    EXPECT_EQ(inet_checksum(ip + 20, 36), 0);
    // The first 28 bytes of the original IP packet are quoted.
    EXPECT_EQ(Bytes(ip + 28, ip + 56), Bytes(big.begin() + 14, big.begin() + 14 + 28));
    // The one that fits and the one without DF are encrypted as they are.
    EXPECT_EQ(thread.underlay.size(), 2u);
}

TEST_F(PktPathSteps, FloodEncryptsOneCopyPerPeerAndSendsTheFrameLocally)
{
    installPeer(0x100, 5);
    installPeer(0x200, 6);
    installPeer(0x300, 7);
    policy(POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE);
    // A 60-byte all-0xff frame with EtherType ARP.
    Bytes bcast(60, 0xff);
    bcast[12] = 0x08;
    bcast[13] = 0x06;
    sendFrames({bcast});
    ASSERT_EQ(thread.underlay.size(), 3u);
    ASSERT_EQ(thread.overlay.size(), 1u);
    EXPECT_EQ(thread.overlay[0], bcast);
    // The local copy goes out on port group 0.
    EXPECT_EQ(thread.overlay_pg[0], 0);
    std::vector<Bytes> frames;
    for (const Bytes& esp : thread.underlay) {
        uint32_t spi;
        std::memcpy(&spi, esp.data(), 4);
        // Each copy's SPI is in its first 4 bytes in network order; the matching incoming SA is
        // that SPI + 0x1000.
        frames.push_back(decryptWith(ntohl(spi) + 0x1000, esp));
    }
    EXPECT_EQ(frames, std::vector<Bytes>(3, bcast));
}

// During a rekey a peer has its old and its new outgoing SA: a flood still
// sends it one copy, under the new SA.
TEST_F(PktPathSteps, FloodDuringARekeySendsOneCopyPerPeer)
{
    installPeer(0x100, 5);
    installPeer(0x200, 6);
    ASSERT_EQ(SadbTestEntry(0x400, 5).add(), 0); // peer 5's new SA, the old one not yet deleted
    policy(POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE);
    Bytes bcast(60, 0xff);
    sendFrames({bcast});
    std::vector<uint32_t> spis;
    for (const Bytes& esp : thread.underlay)
        spis.push_back(read_be32(esp.data()));
    std::sort(spis.begin(), spis.end());
    // One copy per peer, and peer 5's is under the newer 0x400, not 0x100.
    EXPECT_EQ(spis, (std::vector<uint32_t> {0x200, 0x400}));
    EXPECT_EQ(thread.overlay.size(), 1u);
}

// A stream of broadcasts takes the flood list once, and again only after an
// SA joined or left: the copies follow the change at the next frame.
TEST_F(PktPathSteps, FloodListIsTakenAgainOnlyAfterTheSadbChanged)
{
    installPeer(0x100, 5);
    policy(POLICY_CHECK_RESULT_TX_FLOOD_LOCAL_AND_REMOTE);
    Bytes bcast(60, 0xff);
    auto floodSpis = [&] {
        thread.underlay.clear();
        sendFrames({bcast});
        std::vector<uint32_t> spis;
        for (const Bytes& esp : thread.underlay)
            spis.push_back(read_be32(esp.data()));
        std::sort(spis.begin(), spis.end());
        return spis;
    };
    for (int batch = 0; batch < 3; ++batch)
        EXPECT_EQ(floodSpis(), std::vector<uint32_t> {0x100});
    // Three batches with no SADB change build the list once.
    EXPECT_EQ(pp.flood_list_builds, 1u);
    installPeer(0x200, 6);
    EXPECT_EQ(floodSpis(), (std::vector<uint32_t> {0x100, 0x200}));
    EXPECT_EQ(floodSpis(), (std::vector<uint32_t> {0x100, 0x200}));
    EXPECT_EQ(pp.flood_list_builds, 2u);
    // Removing an SA also makes the next frame rebuild the list.
    hip_sadb_remove_entry(hip_sadb_lookup_spi(0x100));
    EXPECT_EQ(floodSpis(), std::vector<uint32_t> {0x200});
    EXPECT_EQ(pp.flood_list_builds, 3u);
}

TEST_F(PktPathSteps, OtherVerdictsDropOrStayLocal)
{
    Bytes f(60, 1);
    policy(POLICY_CHECK_RESULT_DROP);
    sendFrames({f});
    policy(POLICY_CHECK_RESULT_TX_PG, 4);
    sendFrames({f});
    // No SA for the LSI and the peer is not admitted: dropped.
    policy(POLICY_CHECK_RESULT_TX_LSI, htonl(0x01000009));
    sendFrames({f});
    // Only the TX_PG frame went out, on port group 4; DROP and the LSI without SA sent nothing
    // anywhere.
    EXPECT_EQ(thread.overlay_pg, std::vector<int> {4});
    EXPECT_TRUE(thread.underlay.empty());
    EXPECT_TRUE(hipdMessages().empty());
}

TEST_F(PktPathSteps, ArpRequestForOurLsiIsAnsweredThroughTheTunnel)
{
    installPeer();
    pp.l3domain = l3domain_create("4a:06:6a:00:00:01");
    ASSERT_TRUE(l3domain_add_addr(pp.l3domain, "1.0.0.1/8"));
    int policy_calls = 0;
    // Counts policy calls: an ARP request the domain answers must never reach the policy.
    testsupport::HipcfgDouble::policy() = [&](int, const uint8_t*) {
        policy_calls++;
        return hipcfg_policy_result {POLICY_CHECK_RESULT_TX_PG, 0, 0};
    };
    const Bytes arp = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x4a, 0x06, 0x6a, 0,    0,    5, 0x08, 0x06,
                       0,    1,    0x08, 0,    6,    4,    0,    1,    0x4a, 0x06, 0x6a, 0, 0,    5,
                       1,    0,    0,    5,    0,    0,    0,    0,    0,    0,    1,    0, 0,    1};
    // The request arrives encrypted from the peer under incoming SA 0x1100.
    receive(espFromPeer(arp));
    l3domain_free(pp.l3domain);
    pp.l3domain = nullptr;
    EXPECT_TRUE(thread.overlay.empty());
    EXPECT_EQ(policy_calls, 0);
    ASSERT_EQ(thread.underlay.size(), 1u);
    // The reply goes back through the tunnel under the outgoing SPI 0x100.
    EXPECT_EQ(Bytes(thread.underlay[0].begin(), thread.underlay[0].begin() + 4), (Bytes {0, 0, 1, 0}));
    hip_sadb_entry* in = hip_sadb_lookup_spi(0x1100);
    // The peer's request already used sequence 1 on 0x1100, and the reply carries 1 as well, so
    // the replay state is cleared before decrypting it with that SA.
    in->replay_highest = 0;
    std::memset(in->replay_map, 0, sizeof in->replay_map);
    Bytes reply = decryptWith(0x1100, thread.underlay[0]);
    ASSERT_EQ(reply.size(), arp.size());
    EXPECT_EQ(reply[21], 2); // ARP reply
    // The reply is addressed to the requester's MAC.
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), Bytes(arp.begin() + 6, arp.begin() + 12));
}

TEST_F(PktPathSteps, ShortAndHipDatagrams)
{
    testsupport::NkLogRecorder log;
    size_t free_before = thread.pool.size();
    // Seven bytes are dropped unseen; eight zero bytes pass as a HIP packet and go to hipd.
    receive(Bytes(7, 0));
    EXPECT_TRUE(hipdMessages().empty());
    receive(Bytes(8, 0));
    std::vector<Bytes> msgs = hipdMessages();
    ASSERT_EQ(msgs.size(), 1u);
    // Header: type 3, value = length of the IP packet (28 + 8), in_ifindex; then IPv4 + UDP + payload.
    ASSERT_EQ(msgs[0].size(), 12u + 28 + 8);
    EXPECT_EQ(msgs[0][0], ESP_HIP_PACKET_V4);
    // 36 = 20 IP + 8 UDP + 8 bytes of payload.
    EXPECT_EQ(Bytes(msgs[0].begin() + 4, msgs[0].begin() + 8), (Bytes {0, 0, 0, 36}));
    EXPECT_EQ(msgs[0][12], 0x45);
    EXPECT_EQ(msgs[0][12 + 9], 17);
    EXPECT_EQ(Bytes(msgs[0].begin() + 12 + 12, msgs[0].begin() + 12 + 20), (Bytes {10, 0, 0, 2, 10, 0, 0, 1}));
    // UDP ports 0x2904 (10500) and 0x9c40 (40000), from the datagram's addresses.
    EXPECT_EQ(Bytes(msgs[0].begin() + 12 + 20, msgs[0].begin() + 12 + 28),
              (Bytes {0x29, 0x04, 0x9c, 0x40, 0, 8, 0, 0}));
    EXPECT_NE(log.lines().back().find("received malformed HIP packet len=8, src=10.0.0.2:10500"), std::string::npos);
    // Every buffer is back in the pool or in free_pkts.
    EXPECT_EQ(thread.pool.size() + PKTBUF_RING_LEN(&pp.free_pkts), free_before);
}

TEST_F(PktPathSteps, UnknownSpiIsAnsweredOnceAfterTheIcmpTimeout)
{
    HCNF.icmp_timeout = 5;
    // ESP with SPI 0x12345678 and sequence 9, padded to 80 bytes.
    Bytes esp = {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 9};
    esp.resize(80, 0xaa);
    receive(esp);
    clock.advance(3 * kSecond);
    // At 3 s the 5 s timeout has not passed: no answer yet.
    receive(esp);
    EXPECT_TRUE(thread.underlay.empty());
    clock.advance(4 * kSecond);
    // At 7 s the SPI has been unknown longer than the timeout, so one answer goes out.
    receive(esp);
    ASSERT_EQ(thread.underlay.size(), 1u);
    const Bytes& a = thread.underlay[0];
    // 12 bytes of marker and ICMP header, a 20-byte IPv4 header and the first 8 ESP bytes.
    ASSERT_EQ(a.size(), 40u);
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 12), (Bytes {0xff, 0xff, 0xff, 0xff, 12, 0, 0, 0, 20, 0, 0, 0}));
    EXPECT_EQ(a[12], 0x45);
    EXPECT_EQ(Bytes(a.begin() + 24, a.begin() + 32), (Bytes {10, 0, 0, 2, 10, 0, 0, 1}));
    EXPECT_EQ(Bytes(a.begin() + 32, a.begin() + 40), Bytes(esp.begin(), esp.begin() + 8));
    // The answer is sent as UDP-encapsulated ICMP to the sender's port 10500.
    EXPECT_EQ(thread.underlay_meta[0].type, static_cast<uint32_t>(PKT_TYPE_ICMP_UDP));
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(thread.underlay_meta[0].dst_addr).sin_port, htons(10500));
    // Tracking starts afresh: the next one is not answered.
    receive(esp);
    EXPECT_EQ(thread.underlay.size(), 1u);
    // A datagram shorter than the answer is never answered: a forged source
    // must not get more bytes back than were sent.
    Bytes tiny(esp.begin(), esp.begin() + 39);
    // A different SPI, 0x12345679, in 39 bytes, one short of the 40-byte answer.
    tiny[3] = 0x79;
    for (int i = 0; i < 3; i++) {
        clock.advance(7 * kSecond);
        receive(tiny);
    }
    EXPECT_EQ(thread.underlay.size(), 1u);

    // A timeout of 0 turns answers off altogether.
    HCNF.icmp_timeout = 0;
    unknown_spi_reset();
    for (int i = 0; i < 3; i++) {
        clock.advance(10 * kSecond);
        receive(esp);
    }
    EXPECT_EQ(thread.underlay.size(), 1u);
}

// A restarting relay holds its unknown-SPI answers until its saved forwarding
// entries are back: ESP of a tunnel it will restore is neither tracked nor
// answered meanwhile. Once the hold is let go, the same SPI is answered as
// any unknown one.
TEST_F(PktPathSteps, UnknownSpiIsAnsweredOnlyOnceTheRelaysHoldIsLetGo)
{
    testsupport::NkLogRecorder log;
    HCNF.icmp_timeout = 1;
    Bytes esp = {0x12, 0x34, 0x56, 0x79, 0, 0, 0, 9};
    esp.resize(80, 0xaa);
    // While held, the SPI is neither tracked nor answered, even past the 1 s timeout.
    relay_hold_unknown_spi_answers(true);
    for (int i = 0; i < 3; i++) {
        receive(esp);
        clock.advance(2 * kSecond);
    }
    relay_hold_unknown_spi_answers(false);
    EXPECT_TRUE(thread.underlay.empty());
    for (const std::string& line : log.lines())
        EXPECT_EQ(line.find("Tracking *INVALID* SPI"), std::string::npos) << line;

    // Tracking starts only now; 2 s later, past the 1 s timeout, the answer follows.
    receive(esp);
    clock.advance(2 * kSecond);
    receive(esp);
    ASSERT_EQ(thread.underlay.size(), 1u);
    EXPECT_EQ(Bytes(thread.underlay[0].begin() + 32, thread.underlay[0].end()), Bytes(esp.begin(), esp.begin() + 8));
}

// Made-up SPIs from anyone fill the table: a new SPI still finds room (the
// oldest of its part goes), so a peer that lost its SAs is still told.
TEST_F(PktPathSteps, NewSpiIsStillAnsweredAfterTheUnknownSpiTableFilledUp)
{
    HCNF.icmp_timeout = 1;
    HCNF.max_hits = 8; // 16 records
    auto espWith = [](uint32_t spi) {
        Bytes esp = {uint8_t(spi >> 24), uint8_t(spi >> 16), uint8_t(spi >> 8), uint8_t(spi), 0, 0, 0, 1};
        esp.resize(80, 0xaa);
        return esp;
    };
    // 200 SPIs from one source, each seen once, so none is answered.
    for (uint32_t spi = 0x1000; spi < 0x1000 + 200; ++spi)
        receive(espWith(spi), SadbTestEntry::v4(0xc0000207, 4000));
    EXPECT_TRUE(thread.underlay.empty());

    const Bytes lost = espWith(0x4242);
    receive(lost);
    clock.advance(2 * kSecond);
    receive(lost);
    ASSERT_EQ(thread.underlay.size(), 1u);
    EXPECT_EQ(Bytes(thread.underlay[0].begin() + 32, thread.underlay[0].end()), Bytes(lost.begin(), lost.begin() + 8));
    receive(lost);
    // After the answer, tracking starts afresh, so no second answer.
    EXPECT_EQ(thread.underlay.size(), 1u);
}

TEST_F(PktPathSteps, ParameterProblemReachesHipdOnlyWhenItComesFromTheSasPeer)
{
    testsupport::NkLogRecorder log;
    installPeer(0x100);
    Bytes icmp = parameterProblemForSpi100();
    receive(icmp);
    std::vector<Bytes> msgs = hipdMessages();
    ASSERT_EQ(msgs.size(), 1u);
    // ESP_EXPIRE_SPI, ESP_EXPIRE_PEER_LOST, then SPI 0x100 in the last 4 bytes.
    EXPECT_EQ(msgs[0], (Bytes {ESP_EXPIRE_SPI, ESP_EXPIRE_PEER_LOST, 0, 0, 0, 0, 1, 0}));

    // The same from another port: ignored.
    hip_sadb_update_spi_addrs(0x100, nullptr, SadbTestEntry::sa(SadbTestEntry::v4(0x0a000002, 10501)));
    receive(icmp);
    EXPECT_TRUE(hipdMessages().empty());
    EXPECT_EQ(log.lines().back(),
              "WARNING ignoring UDP ICMP parameter problem for SPI 0x00000100 from 10.0.0.2:10500: not the peer of "
              "that SA");
    // One byte under the 36-byte minimum.
    icmp.resize(35);
    receive(icmp);
    EXPECT_EQ(log.lines().back(), "WARNING malformed UDP ICMP message (len=35, min len=36)");
}

// Anyone can send these: a flood gives one line per kind and source, and the
// count comes with the next line once the interval is over.
TEST_F(PktPathSteps, FloodsOfSpoofedIcmpAndMalformedHipAreCountedPerKindAndSource)
{
    testsupport::NkLogRecorder log;
    installPeer(0x100);
    const Bytes icmp = parameterProblemForSpi100();
    const Bytes shortIcmp(icmp.begin(), icmp.begin() + 35);
    const Bytes badHip(8, 0);
    const sockaddr_in x = SadbTestEntry::v4(0xc0000207, 4000), y = SadbTestEntry::v4(0xc0000208, 4000);
    // 50 rounds of four messages: two sources for the ICMP, one short ICMP and one bad HIP packet
    // from x.
    for (int i = 0; i < 50; i++) {
        for (const sockaddr_in& from : {x, y})
            receive(icmp, from);
        receive(shortIcmp, x);
        receive(badHip, x);
    }
    for (const Bytes& msg : hipdMessages())
        EXPECT_NE(msg[0], ESP_EXPIRE_SPI) << "nobody but the peer gets a rekey";
    std::vector<std::string> warnings = log.at("WARNING");
    // One warning per kind and source: 200 messages give 4 lines.
    ASSERT_EQ(warnings.size(), 4u);
    EXPECT_EQ(warnings[0],
              "ignoring UDP ICMP parameter problem for SPI 0x00000100 from 192.0.2.7:4000: not the peer of that SA");
    EXPECT_EQ(warnings[1],
              "ignoring UDP ICMP parameter problem for SPI 0x00000100 from 192.0.2.8:4000: not the peer of that SA");
    EXPECT_EQ(warnings[2], "malformed UDP ICMP message (len=35, min len=36)");
    EXPECT_EQ(warnings[3].rfind("underlay_rx_pkts: received malformed HIP packet len=8, src=192.0.2.7:4000", 0), 0u);

    log.clear();
    // After 5 s the interval is over, so each next line carries the count of the 50 before it.
    clock.advance(5 * kSecond);
    receive(icmp, x);
    receive(badHip, x);
    warnings = log.at("WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "ignoring UDP ICMP parameter problem for SPI 0x00000100 from 192.0.2.7:4000: not the peer "
                           "of that SA (50 times in the last 5 s)");
    EXPECT_NE(warnings[1].find("src=192.0.2.7:4000"), std::string::npos);
    EXPECT_NE(warnings[1].find(" (50 times in the last 5 s)"), std::string::npos);
}

TEST_F(PktPathSteps, FramesForAPeerWithoutSaWaitAndAskHipdOnce)
{
    // LSI 1.0.0.9 maps to an admitted peer; no SA exists yet.
    hip_hit peer {};
    peer[0] = 0x20;
    peer[1] = 0x01;
    peer[3] = 0x10;
    peer[15] = 9;
    testsupport::HipcfgDouble::addressToHit() = [&](const sockaddr*, hip_hit* out) {
        *out = peer;
        return 0;
    };
    // 1 admits the peer; 0 later refuses it.
    testsupport::HipcfgDouble::certVerdict() = 1;
    policy(POLICY_CHECK_RESULT_TX_LSI, htonl(0x01000009));
    sendFrames({Bytes(60, 1)});
    std::vector<Bytes> msgs = hipdMessages();
    ASSERT_EQ(msgs.size(), 1u);
    // ESP_ACQUIRE_LSI, length 16, then the HIT.
    Bytes expect = {ESP_ACQUIRE_LSI, 0, 0, 0, 0, 0, 0, 16};
    expect.insert(expect.end(), peer.begin(), peer.end());
    EXPECT_EQ(msgs[0], expect);
    // The list now exists, so later frames wait without a new request.
    sendFrames({Bytes(60, 2), Bytes(60, 3)});
    EXPECT_TRUE(hipdMessages().empty());
    EXPECT_TRUE(thread.underlay.empty());

    // A peer the plug-in does not admit gets no list and no request.
    testsupport::HipcfgDouble::certVerdict() = 0;
    policy(POLICY_CHECK_RESULT_TX_LSI, htonl(0x0100000a));
    sendFrames({Bytes(60, 4)});
    EXPECT_TRUE(hipdMessages().empty());
}

TEST_F(PktPathSteps, DecryptedFramesPassTheIngressPolicy)
{
    testsupport::NkLogRecorder log;
    installPeer();
    const Bytes f(100, 0x44);
    const Bytes first = espFromPeer(f), second = espFromPeer(f), third = espFromPeer(f);
    // Records the port group passed in; the ingress check asks with -1.
    int asked_pg = 0;
    testsupport::HipcfgDouble::policy() = [&](int pg, const uint8_t*) {
        asked_pg = pg;
        return hipcfg_policy_result {POLICY_CHECK_RESULT_TX_PG, 0, 3};
    };
    receive(first);
    ASSERT_EQ(thread.overlay.size(), 1u);
    EXPECT_EQ(thread.overlay[0], f);
    // The decrypted frame goes out on the port group the verdict names, 3.
    EXPECT_EQ(thread.overlay_pg[0], 3);
    EXPECT_EQ(asked_pg, -1);

    // A re-sent capture is refused by the window.
    receive(first);
    EXPECT_EQ(thread.overlay.size(), 1u);
    EXPECT_EQ(log.lines().back(), "WARNING duplicate sequence number detected: 1");

    // TX_LSI is not a verdict the ingress check accepts, so the frame is dropped with an error.
    policy(POLICY_CHECK_RESULT_TX_LSI, htonl(0x01000005));
    receive(second);
    EXPECT_EQ(thread.overlay.size(), 1u);
    EXPECT_EQ(log.lines().back(), "ERROR Ingress policy check returned unexpected action: 0x01");

    // Without user authentication nothing is decrypted or counted.
    hip_sadb_entry* in = hip_sadb_lookup_spi(0x1100);
    uint64_t counted = in->packets.load();
    // With uauth_allowed cleared, the SA's packet counter must not move.
    in->uauth_allowed = 0;
    policy(POLICY_CHECK_RESULT_TX_PG, 3);
    receive(third);
    EXPECT_EQ(thread.overlay.size(), 1u);
    EXPECT_EQ(in->packets.load(), counted);
}

} // namespace
