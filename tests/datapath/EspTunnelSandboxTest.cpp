// Two packet paths joined by a veth pair across two network namespaces, each
// with its own TAP device and an SA pair installed directly with fixed keys.
// The far side runs in a child process (so each side has its own SADB, as two
// daemons would):
//
//   test namespace                                 namespace espB-<pid>
//   app 10.77.0.1 -> tapA (path A: encrypt)        tapB (path B: decrypt) -> app 10.77.0.2:7000
//                    vA 10.203.0.1:10500 ======== vB 10.203.0.2:10500
//
// Datagrams sent by an application in the test namespace to 10.77.0.2 must
// come out of tapB intact and in order, and a re-sent ESP capture must be
// refused by the window.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "datapath/pkt_path_steps.h"
#include "datapath/sadb.h"
#include "hip/hip_cfg.h"
#include "hip/keymat.h"
#include "netlink/LinuxNamespaces.h"
#include "support/ChildProcess.h"
#include "support/HipcfgDouble.h"
#include "support/KernelNames.h"
#include "support/SocketAddresses.h"

namespace {

constexpr uint16_t kEspPort = 10500;
constexpr uint32_t kSpi = 0x1001;

using testsupport::v4;

int openTap(const char* name)
{
    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0)
        return -1;
    ifreq ifr {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int udpSocket(const sockaddr_in& bind_to)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool readable(int fd, int timeout_ms)
{
    pollfd p {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// One side's packet path over a TAP and a UDP socket, with a pool of buffers.
struct Side {
    int tap = -1;
    int udp = -1;
    sockaddr_in local {};
    std::vector<pkt_buf*> pool;
    std::vector<std::vector<uint8_t>> sent; // ESP datagrams put on the wire
    uint64_t to_tap = 0;
    pkt_path pp {};

    Side()
    {
        for (int i = 0; i < 256; i++)
            pool.push_back(new pkt_buf {});
        pp.ops = {fill, release, nullptr, txUnderlay, txOverlay};
        pp.use_evp = 1;
    }
    ~Side()
    {
        release(this, &pp.free_pkts);
        for (pkt_buf* p : pool)
            delete p;
    }
    static Side* of(void* t) { return static_cast<Side*>(t); }
    pkt_buf* take()
    {
        pkt_buf* p = pool.back();
        pool.pop_back();
        return pktbuf_reset(p);
    }
    static int fill(void* t, pktbuf_ring* ring, int n)
    {
        int added = 0;
        for (n = n ? n : 64; added < n && PKTBUF_RING_ROOM(ring) > 0 && !of(t)->pool.empty(); added++)
            pktbuf_ring_push(ring, of(t)->take());
        return added;
    }
    static int release(void* t, pktbuf_ring* ring)
    {
        int n = 0;
        for (; PKTBUF_RING_LEN(ring) > 0; n++)
            of(t)->pool.push_back(pktbuf_ring_pop(ring));
        return n;
    }
    static int txUnderlay(void* t, pktbuf_ring* ring)
    {
        int n = 0;
        for (; PKTBUF_RING_LEN(ring) > 0; n++) {
            pkt_buf* p = pktbuf_ring_pop(ring);
            of(t)->sent.emplace_back(p->data + p->offset, p->data + p->offset + p->len);
            sendto(of(t)->udp, p->data + p->offset, static_cast<size_t>(p->len), 0,
                   reinterpret_cast<const sockaddr*>(&p->dst_addr), sizeof(sockaddr_in));
            of(t)->pool.push_back(p);
        }
        return n;
    }
    static int txOverlay(void* t, pktbuf_ring* ring)
    {
        int n = 0;
        for (; PKTBUF_RING_LEN(ring) > 0; n++) {
            pkt_buf* p = pktbuf_ring_pop(ring);
            if (write(of(t)->tap, p->data + p->offset, static_cast<size_t>(p->len)) == p->len)
                of(t)->to_tap++;
            of(t)->pool.push_back(p);
        }
        return n;
    }
    // Frames read from the TAP through the outgoing path; the number handled.
    int pumpTap()
    {
        pktbuf_ring in {};
        while (PKTBUF_RING_ROOM(&in) > 0) {
            pkt_buf* p = take();
            ssize_t n = read(tap, p->data + p->offset, BUFF_LEN - p->offset);
            if (n <= 0) {
                pool.push_back(p);
                break;
            }
            p->len = static_cast<int>(n);
            p->in_port_group_id = 0;
            pktbuf_ring_push(&in, p);
        }
        int handled = static_cast<int>(PKTBUF_RING_LEN(&in));
        process_overlay_rx_pkts(&pp, this, &in);
        release(this, &in);
        return handled;
    }
    // Datagrams from the UDP socket through the incoming path.
    int pumpUdp()
    {
        pktbuf_ring in {};
        while (PKTBUF_RING_ROOM(&in) > 0) {
            pkt_buf* p = take();
            socklen_t alen = sizeof p->src_addr;
            ssize_t n = recvfrom(udp, p->data + p->offset, BUFF_LEN - p->offset, 0,
                                 reinterpret_cast<sockaddr*>(&p->src_addr), &alen);
            if (n <= 0) {
                pool.push_back(p);
                break;
            }
            p->len = static_cast<int>(n);
            p->type = PKT_TYPE_UDP;
            p->in_port_group_id = -1;
            std::memcpy(&p->dst_addr, &local, sizeof local);
            pktbuf_ring_push(&in, p);
        }
        int handled = static_cast<int>(PKTBUF_RING_LEN(&in));
        esp_receive_udp_hip_packet(&pp, this, &in);
        release(this, &in);
        return handled;
    }
};

void installSa(int suite, int direction, const sockaddr_in& src, const sockaddr_in& dst)
{
    uint8_t e_key[36], a_key[32];
    for (int i = 0; i < 36; i++)
        e_key[i] = static_cast<uint8_t>(0x30 + i);
    for (int i = 0; i < 32; i++)
        a_key[i] = static_cast<uint8_t>(0x90 + i);
    sockaddr_in6 hit_a {}, hit_b {};
    hit_a.sin6_family = hit_b.sin6_family = AF_INET6;
    hit_a.sin6_addr.s6_addr[0] = hit_b.sin6_addr.s6_addr[0] = 0x20;
    hit_a.sin6_addr.s6_addr[1] = hit_b.sin6_addr.s6_addr[1] = 0x01;
    hit_a.sin6_addr.s6_addr[3] = hit_b.sin6_addr.s6_addr[3] = 0x10;
    hit_a.sin6_addr.s6_addr[15] = 1;
    hit_b.sin6_addr.s6_addr[15] = 2;
    sockaddr_in lsi_a = v4("1.0.0.1", 0), lsi_b = v4("1.0.0.2", 0);
    bool out = direction == SADB_ENTRY_DIR_OUT;
    auto sa = [](const auto& a) { return reinterpret_cast<const sockaddr*>(&a); };
    ASSERT_EQ(hip_sadb_add(SADB_MODE_UDP_TUNNEL, direction, sa(out ? hit_a : hit_b), sa(out ? hit_b : hit_a), sa(src),
                           sa(dst), sa(out ? lsi_a : lsi_b), sa(out ? lsi_b : lsi_a), kSpi, e_key,
                           static_cast<uint32_t>(transform_e_type(suite)), static_cast<uint32_t>(enc_key_length(suite)),
                           a_key, static_cast<uint32_t>(transform_a_type(suite)),
                           static_cast<uint32_t>(auth_key_length(suite)), 600'000'000, 1, 0, 1, nullptr, nullptr,
                           "tunnel test"),
              0);
}

class EspTunnelSandboxTest : public ::testing::TestWithParam<int> {
protected:
    testsupport::HipcfgDouble hipcfg;

    void SetUp() override
    {
        // Both sides: frames from the TAP go to the peer's LSI, frames from the tunnel to port group 0.
        testsupport::HipcfgDouble::policy() = [](int port_group, const uint8_t*) {
            if (port_group >= 0)
                return hipcfg_policy_result {POLICY_CHECK_RESULT_TX_LSI, 0, htonl(0x01000002)};
            return hipcfg_policy_result {POLICY_CHECK_RESULT_TX_PG, 0, 0};
        };
        ip({"netns", "add", ns_});
        run({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
        run({"ip", "netns", "exec", ns_, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"});
        ip({"link", "add", vA_, "type", "veth", "peer", "name", "vB", "netns", ns_});
        ip({"addr", "add", "10.203.0.1/24", "dev", vA_});
        ip({"link", "set", vA_, "up"});
        ip({"-n", ns_, "addr", "add", "10.203.0.2/24", "dev", "vB"});
        ip({"-n", ns_, "link", "set", "vB", "up"});

        a_.tap = openTap(tapA_.c_str());
        ASSERT_GE(a_.tap, 0);
        ip({"link", "set", tapA_, "address", "02:00:00:00:00:0a", "up"});
        ip({"addr", "add", "10.77.0.1/24", "dev", tapA_});
        ip({"neigh", "add", "10.77.0.2", "lladdr", "02:00:00:00:00:0b", "dev", tapA_});
        a_.local = v4("10.203.0.1", kEspPort);
        a_.udp = udpSocket(a_.local);
        ASSERT_GE(a_.udp, 0);
        app_out_ = udpSocket(v4("10.77.0.1", 7001));
        ASSERT_GE(app_out_, 0);

        ASSERT_TRUE(setNamespace(ns_));
        b_.tap = openTap("tapB");
        b_.local = v4("10.203.0.2", kEspPort);
        b_.udp = udpSocket(b_.local);
        ASSERT_TRUE(setNamespace("default"));
        ASSERT_GE(b_.tap, 0);
        ASSERT_GE(b_.udp, 0);
        ip({"-n", ns_, "link", "set", "tapB", "address", "02:00:00:00:00:0b", "up"});
        ip({"-n", ns_, "addr", "add", "10.77.0.2/24", "dev", "tapB"});
        ASSERT_TRUE(setNamespace(ns_));
        app_in_ = udpSocket(v4("10.77.0.2", 7000));
        ASSERT_TRUE(setNamespace("default"));
        ASSERT_GE(app_in_, 0);
    }
    void TearDown() override
    {
        if (child_ > 0) {
            // SIGKILL: the child inherits any SIGTERM handler another test of
            // this program installed, and its loop would never see the flag.
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        for (int fd : {a_.tap, a_.udp, b_.tap, b_.udp, app_out_, app_in_})
            if (fd >= 0)
                close(fd);
        // The links here go at once (tapA went with its descriptor); those of
        // the namespace go later, with it.
        for (const std::string& link : {tapA_, vA_})
            EXPECT_TRUE(testsupport::removeLink(link)) << link;
        testsupport::runProgram({"ip", "netns", "del", ns_});
    }
    static void run(const std::vector<std::string>& argv)
    {
        const auto result = testsupport::runProgram(argv);
        ASSERT_TRUE(result.exited && result.exitStatus == 0) << argv[0] << ": " << result.err;
    }
    static void ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }
    // The far side: its own SADB with the incoming SA, decrypting until stopped.
    void startFarSide(int suite)
    {
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            hip_sadb_init();
            installSa(suite, SADB_ENTRY_DIR_IN, b_.local, a_.local);
            for (;;) {
                if (readable(b_.udp, 100))
                    b_.pumpUdp();
            }
        }
    }
    // Sends one application datagram and carries its frame through path A;
    // true when path A put an ESP datagram on the wire for it.
    bool sendThroughTunnel(const std::vector<uint8_t>& payload)
    {
        sockaddr_in to = v4("10.77.0.2", 7000);
        size_t before = a_.sent.size();
        if (sendto(app_out_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
            return false;
        for (int i = 0; i < 50 && a_.sent.size() == before; i++) {
            if (readable(a_.tap, 100))
                a_.pumpTap();
        }
        return a_.sent.size() > before;
    }
    std::vector<uint8_t> receiveFromTunnel()
    {
        std::vector<uint8_t> buf(2000);
        if (!readable(app_in_, 5000))
            return {};
        ssize_t n = recv(app_in_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

    // The objects of this side are named per instance; tapB and vB live in
    // the namespace, which is.
    const std::string ns_ = testsupport::uniqueName("espB");
    const std::string vA_ = testsupport::uniqueKernelName("vA");
    const std::string tapA_ = testsupport::uniqueKernelName("tapA");
    Side a_, b_;
    int app_out_ = -1, app_in_ = -1;
    pid_t child_ = -1;
};

TEST_P(EspTunnelSandboxTest, FramesCrossIntactInOrderAndACaptureIsRefused)
{
    const int suite = GetParam();
    hip_sadb_init();
    installSa(suite, SADB_ENTRY_DIR_OUT, a_.local, b_.local);
    startFarSide(suite);

    std::vector<size_t> sizes = {1, 18, 64, 200, 512, 999, 1400, 1472, 7, 300};
    for (size_t i = 0; i < sizes.size(); i++) {
        std::vector<uint8_t> payload(sizes[i]);
        for (size_t j = 0; j < payload.size(); j++)
            payload[j] = static_cast<uint8_t>(i * 31 + j);
        ASSERT_TRUE(sendThroughTunnel(payload)) << "datagram " << i;
        EXPECT_EQ(receiveFromTunnel(), payload) << "datagram " << i;
    }

    // A capture sent again is refused; the next fresh datagram is the next to arrive.
    const std::vector<uint8_t> capture = a_.sent.front();
    sendto(a_.udp, capture.data(), capture.size(), 0, reinterpret_cast<const sockaddr*>(&b_.local), sizeof b_.local);
    const std::vector<uint8_t> last(40, 0x5c);
    ASSERT_TRUE(sendThroughTunnel(last));
    EXPECT_EQ(receiveFromTunnel(), last);
    hip_sadb_deinit();
}

INSTANTIATE_TEST_SUITE_P(Suites, EspTunnelSandboxTest, ::testing::Values(9, 11));

} // namespace
