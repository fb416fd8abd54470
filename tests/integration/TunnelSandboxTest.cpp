// Two daemons that know each other only through their configuration find
// each other, run the base exchange, install SAs and carry overlay traffic:
// a ping across the overlay, what the wire shows, refusal, a simultaneous
// start and a peer that crashed and came back.

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "integration/OverlayWire.h"
#include "support/BackgroundProgram.h"

namespace {

using overlaytest::countOf;
using overlaytest::Datagram;
using overlaytest::hasVar;
using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::OverlayTunnel;
using overlaytest::readFile;
using overlaytest::saOf;
using overlaytest::SaRecord;
using overlaytest::stateFile;
using overlaytest::udpDatagrams;
using overlaytest::waitFor;
namespace fs = std::filesystem;

hip_hit hitOf(const std::string& text)
{
    hip_hit hit {};
    text_to_hit(&hit, text.c_str());
    return hit;
}

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
    }

    // Starts the node and hands it its configuration; what went wrong when
    // the daemon opened no configuration pipe.
    std::string startConfigured(OverlayNode& node, bool allowPeer = true)
    {
        // -v: the engine's detail records (state changes) are part of what is checked.
        EXPECT_TRUE(node.start({"-v"})) << node.name();
        if (OverlayTunnel::configPipe(node).empty())
            return node.name() + ": the daemon opened no configuration pipe \"hipconfig-fifo\"";
        EXPECT_TRUE(tunnel.configure(node, allowPeer)) << node.name();
        return "";
    }

    std::string startBoth(bool bAllowsA = true)
    {
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            node->addEnvironment("QVR_CONFIG_FIFO=1");
        std::string why = startConfigured(pair.a());
        return why.empty() ? startConfigured(pair.b(), bAllowsA) : why;
    }

    testsupport::ChildResult ping(const OverlayNode& from, const OverlayNode& to, const std::string& pattern = "")
    {
        std::vector<std::string> argv {"ping", "-c", "3", "-i", "0.5", "-w", "20", tunnel.identity(to).lsi};
        if (!pattern.empty())
            argv.insert(argv.begin() + 1, {"-p", pattern});
        return from.exec(argv, 30);
    }

    std::string logs()
    {
        return "\n--- a:\n" + pair.a().log() + pair.a().stderrText() + "\n--- b:\n" + pair.b().log() +
               pair.b().stderrText();
    }

    OverlayPair pair;
    OverlayTunnel tunnel {pair};
};

TEST_F(Tunnel, EachDaemonGetsItsWholeConfigurationAsOneInitialConfigMessage)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        const std::string message = tunnel.configMessage(*node);
        EXPECT_EQ(message.find('\n'), message.size() - 1);
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(message));
        ASSERT_NE(parsed, nullptr) << message;
        EXPECT_EQ(parsed->getString("msg"), "config");
        EXPECT_EQ(parsed->getString("type"), "initial");
        const JsonNode* config = parsed->get("config");
        ASSERT_NE(config, nullptr);
        const auto& own = tunnel.identity(*node);
        const auto& peer = tunnel.peerOf(*node);
        ASSERT_NE(config->get("peer:2:attributes"), nullptr) << message;
        const JsonNode* peerChannel = config->get("peer:" + std::to_string(peer.peerId) + ":attributes");
        ASSERT_NE(peerChannel, nullptr) << message;
        EXPECT_EQ(peerChannel->getString("hit"), peer.hit);
        EXPECT_EQ(peerChannel->getString("underlay_ip"), tunnel.peerNode(*node).address());
        EXPECT_NE(config->get("nodrik:" + own.uid + ":policy"), nullptr);
        // The peer's certificate is where the digest names it.
        EXPECT_EQ(readFile(node->profileDir() + "peer_certs/" + peer.digest),
                  readFile(tunnel.peerNode(*node).profileDir() + "device.pem"));
    }
    EXPECT_NE(tunnel.identity(pair.a()).hit, tunnel.identity(pair.b()).hit);
}

TEST_F(Tunnel, PingAcrossTheOverlayRunsTheBaseExchangeAndInstallsOneTunnel)
{
    ASSERT_EQ(startBoth(), "") << logs();
    OverlayNode& a = pair.a();
    OverlayNode& b = pair.b();
    const testsupport::ChildResult result = ping(a, b);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err << logs();

    const std::string hitB = tunnel.identity(b).hit;
    EXPECT_TRUE(a.waitForLog("Initiate BEX (data to send) for HIT " + hitB)) << logs();
    for (const char* text : {"Sent I2 (", "Base exchange completed"})
        EXPECT_TRUE(a.waitForLog(text)) << text << logs();
    for (const char* text :
         {"Accepted an allowed peer Nodrik HIT in I1", "Sent R1 (", "Sent R2 (", "Base exchange completed"})
        EXPECT_TRUE(b.waitForLog(text)) << text << logs();

    // The status files are rewritten every few seconds.
    for (OverlayNode* node : {&a, &b}) {
        const std::string peerLsi = tunnel.peerOf(*node).lsi;
        EXPECT_TRUE(waitFor([&] {
            return hasVar(*node, "assoc.count=1") && hasVar(*node, "assoc.0=" + peerLsi) &&
                   hasVar(*node, "sadb.tunnels=1");
        })) << node->name()
            << ":\n"
            << node->statusVars();
    }

    // Suite 11 on both sides; A's outgoing SA is B's incoming one.
    ASSERT_TRUE(waitFor([&] { return !saOf(a, "out").empty() && !saOf(b, "in").empty(); }))
        << stateFile(a, "sadb.state") << stateFile(b, "sadb.state");
    for (const SaRecord& sa : {saOf(a, "out"), saOf(a, "in"), saOf(b, "out"), saOf(b, "in")}) {
        EXPECT_EQ(sa.at("e_type"), "20");
        EXPECT_EQ(sa.at("a_type"), "251");
        EXPECT_EQ(sa.at("e_keylen"), "36");
        EXPECT_GE(std::stoul(sa.at("spi"), nullptr, 16), 0x100u);
    }
    EXPECT_EQ(saOf(a, "out").at("spi"), saOf(b, "in").at("spi"));
    EXPECT_EQ(saOf(b, "out").at("spi"), saOf(a, "in").at("spi"));
}

TEST_F(Tunnel, TheWireShowsTheBaseExchangeThenOnlyEspInUdp)
{
    const std::string capture = "/dev/shm/tunnel-capture-" + std::to_string(getpid()) + ".pcap";
    // tcpdump stays in A's namespace until the test ends it.
    testsupport::BackgroundProgram tcpdump({"ip", "netns", "exec", pair.a().netns(), "tcpdump", "-i", pair.vethA(),
                                            "--immediate-mode", "-U", "-w", capture, "udp"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";
    ASSERT_EQ(startBoth(), "") << logs();
    // "overlay-secret-1" as the ping payload pattern.
    const std::string text = "overlay-secret-1";
    std::string pattern;
    for (char c : text) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        pattern += hex;
    }
    const testsupport::ChildResult result = ping(pair.a(), pair.b(), pattern);
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err << logs();
    // Each echo and reply crossed the veth as ESP: wait until the capture
    // holds them before stopping tcpdump, which drops what it has not written.
    waitFor(
        [&] {
            size_t esp = 0;
            for (const Datagram& d : udpDatagrams(readFile(capture)))
                esp += d.payload.size() >= 8 && !d.isHip() ? 1 : 0;
            return esp >= 6;
        },
        10);
    tcpdump.stop();
    const std::string pcap = readFile(capture);
    fs::remove(capture);

    // HIP over UDP carries a zero marker before the HIP header, whose third
    // byte is the packet type; anything else on the port is ESP.
    std::vector<int> hipTypes;
    size_t espAfterExchange = 0;
    for (const Datagram& d : udpDatagrams(pcap)) {
        EXPECT_EQ(d.payload.find(text), std::string::npos) << "payload in clear";
        if (d.sport != 10500 && d.dport != 10500)
            continue;
        const bool hip = d.payload.size() >= 8 && d.isHip();
        if (hip) {
            EXPECT_EQ(espAfterExchange, 0u) << "HIP packet after ESP started";
            EXPECT_EQ(d.dport, 10500);
            hipTypes.push_back(static_cast<uint8_t>(d.payload[4 + 2]) & 0x7f);
        } else if (hipTypes.size() >= 4) {
            ++espAfterExchange;
        } else {
            ADD_FAILURE() << "ESP before the base exchange ended";
        }
    }
    std::string seen;
    for (const Datagram& d : udpDatagrams(pcap))
        seen += std::to_string(d.sport) + ">" + std::to_string(d.dport) + ":" + std::to_string(d.payload.size()) + " ";
    EXPECT_EQ(hipTypes, (std::vector<int> {1, 2, 3, 4})) << "I1, R1, I2, R2";
    EXPECT_GE(espAfterExchange, 2u) << seen << logs();
}

TEST_F(Tunnel, APeerThatIsNotAllowedGetsNoR1)
{
    // Two retransmissions keep the wait for A to give up short.
    const std::string conf = pair.a().profileDir() + "hip.conf";
    overlaytest::writeFile(conf, readFile(conf) + "max_retries=2\n");
    ASSERT_EQ(startBoth(/*bAllowsA=*/false), "") << logs();
    const testsupport::ChildResult result = ping(pair.a(), pair.b());
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_TRUE(pair.b().waitForLog("acl denied for HIP peer")) << logs();
    // 1 + max_retries I1s, then A gives up.
    EXPECT_TRUE(pair.a().waitForLog("HIP association 0 moved from I1_SENT=>UNASSOCIATED", 60)) << logs();
    EXPECT_EQ(countOf(pair.b().log(), "Rx HIP_I1 packet"), 3u) << logs();
    EXPECT_EQ(pair.b().log().find("Sent R1 ("), std::string::npos) << logs();
    EXPECT_FALSE(hasVar(pair.b(), "sadb.tunnels=1"));
}

TEST_F(Tunnel, SimultaneousStartLeavesOneAssociationPerSide)
{
    ASSERT_EQ(startBoth(), "") << logs();
    const bool aSmaller = hit_cmp(hitOf(tunnel.identity(pair.a()).hit), hitOf(tunnel.identity(pair.b()).hit)) < 0;
    OverlayNode& smaller = aSmaller ? pair.a() : pair.b();
    OverlayNode& larger = aSmaller ? pair.b() : pair.a();
    const std::string smallerVeth = aSmaller ? pair.vethA() : pair.vethB();

    // The crossing made certain instead of left to timing: the smaller
    // host's frames to the larger one go to a MAC nobody has, so its I1 is
    // lost and the larger host's I1 finds it in I1_SENT.
    ASSERT_EQ(smaller
                  .exec({"ip", "neigh", "replace", larger.address(), "lladdr", "02:00:00:00:00:01", "dev", smallerVeth,
                         "nud", "permanent"})
                  .exitStatus,
              0);
    testsupport::BackgroundProgram fromSmaller({"ip", "netns", "exec", smaller.netns(), "ping", "-c", "3", "-i", "0.5",
                                                "-w", "30", tunnel.identity(larger).lsi});
    ASSERT_TRUE(smaller.waitForLog("Base exchange initiated")) << logs();
    testsupport::BackgroundProgram fromLarger({"ip", "netns", "exec", larger.netns(), "ping", "-c", "3", "-i", "0.5",
                                               "-w", "30", tunnel.identity(smaller).lsi});
    EXPECT_TRUE(smaller.waitForLog("Dropping I1 in state I1_SENT because local HIT is smaller than peer HIT."))
        << logs();
    // The path heals; the smaller host's next I1 goes through and the
    // larger one answers it.
    ASSERT_EQ(smaller.exec({"ip", "neigh", "del", larger.address(), "dev", smallerVeth}).exitStatus, 0);
    for (OverlayNode* node : {&smaller, &larger})
        EXPECT_TRUE(node->waitForLog("Base exchange completed")) << node->name() << logs();
    EXPECT_EQ(ping(smaller, larger).exitStatus, 0) << logs();
    EXPECT_EQ(ping(larger, smaller).exitStatus, 0) << logs();
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        EXPECT_TRUE(waitFor([&] { return hasVar(*node, "assoc.count=1") && hasVar(*node, "sadb.tunnels=1"); }))
            << node->name() << ":\n"
            << node->statusVars();
}

TEST_F(Tunnel, APeerKilledAndRestartedIsReachedAgain)
{
    ASSERT_EQ(startBoth(), "") << logs();
    const testsupport::ChildResult first = ping(pair.a(), pair.b());
    ASSERT_EQ(first.exitStatus, 0) << logs();

    pair.b().kill9();
    ASSERT_EQ(startConfigured(pair.b()), "") << logs();
    const testsupport::ChildResult again = ping(pair.b(), pair.a());
    EXPECT_EQ(again.exitStatus, 0) << again.out << logs();
    EXPECT_TRUE(pair.a().waitForLog("Existing association already in ESTABLISHED, preparing to drop SAs.")) << logs();
    EXPECT_TRUE(pair.a().waitForLog("Dropping old SAs with SPIs of 0x")) << logs();
    EXPECT_EQ(ping(pair.a(), pair.b()).exitStatus, 0) << logs();
}

// B crashed and came back while A still holds its SAs, and A sends first:
// B answers A's ESP for the SPI it no longer knows with a parameter problem,
// upon which A starts a new exchange; with the icmp_timeout a device ships
// with, A reaches B again within 10 s.
TEST_F(Tunnel, APeerKilledAndRestartedIsReachedAgainFromTheSideThatKeptItsSas)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        ASSERT_EQ(readFile(node->profileDir() + "hip.conf").find("icmp_timeout"), std::string::npos);
    ASSERT_EQ(startBoth(), "") << logs();
    ASSERT_EQ(ping(pair.a(), pair.b()).exitStatus, 0) << logs();

    pair.b().kill9();
    ASSERT_EQ(startConfigured(pair.b()), "") << logs();
    // ping's own deadline is the bound: it asks every 0.2 s and exits with 0
    // only when an answer came within 10 s of its start, so neither the
    // start of the program nor its end counts.
    const testsupport::ChildResult again =
        pair.a().exec({"ping", "-c", "1", "-i", "0.2", "-w", "10", tunnel.identity(pair.b()).lsi}, 20);
    EXPECT_EQ(again.exitStatus, 0) << again.out << logs();
    const size_t summary = again.out.find(" packets transmitted");
    if (summary != std::string::npos) {
        const size_t start = again.out.rfind('\n', summary) + 1;
        std::printf("[  figures ] %s\n", again.out.substr(start, again.out.find('\n', summary) - start).c_str());
    }
    EXPECT_TRUE(pair.a().waitForLog("Peer lost the SA (parameter problem)")) << logs();
    EXPECT_EQ(pair.a().log().find("UPDATE not acknowledged"), std::string::npos) << logs();
    EXPECT_EQ(ping(pair.b(), pair.a()).exitStatus, 0) << logs();
}

// A restarted and ran a new exchange with B, answering the puzzle it had
// answered before; A's first I1 and I2, captured before the restart and
// replayed from another port, leave B's association alone: a ping every
// 0.5 s for 60 s is answered every time, and B installs no new SAs.
TEST_F(Tunnel, ExchangeOfARestartedPeerReplayedLeavesTheTunnelUp)
{
    const std::string capture = "/dev/shm/tunnel-replay-" + std::to_string(getpid()) + ".pcap";
    auto tcpdump = std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string> {
        "ip", "netns", "exec", pair.a().netns(), "tcpdump", "-i", pair.vethA(), "--immediate-mode", "-U", "-w", capture,
        "udp"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";
    ASSERT_EQ(startBoth(), "") << logs();
    ASSERT_EQ(ping(pair.a(), pair.b()).exitStatus, 0) << logs();
    const std::string hitA = tunnel.identity(pair.a()).hit;
    const std::string hitB = tunnel.identity(pair.b()).hit;
    std::vector<std::string> i1s, i2s;
    ASSERT_TRUE(waitFor([&] {
        i1s = overlaytest::hipPackets(capture, 1, hitA, hitB);
        i2s = overlaytest::hipPackets(capture, 3, hitA, hitB);
        return !i1s.empty() && !i2s.empty();
    })) << logs();
    tcpdump.reset();
    fs::remove(capture);

    pair.a().kill9();
    ASSERT_EQ(startConfigured(pair.a()), "") << logs();
    ASSERT_EQ(ping(pair.a(), pair.b()).exitStatus, 0) << logs();
    OverlayNode& b = pair.b();
    ASSERT_TRUE(b.waitForLog("Dropping old SAs with SPIs of 0x")) << logs();
    const size_t r2s = countOf(b.log(), "Sent R2 (");
    const size_t drops = countOf(b.log(), "preparing to drop SAs");
    const size_t r1s = countOf(b.log(), "Sent R1 (");

    auto pings = std::async(std::launch::async, [&] {
        return pair.a().exec({"ping", "-c", "120", "-i", "0.5", "-w", "90", tunnel.identity(b).lsi}, 100);
    });
    overlaytest::replay(pair.a(), b.address(), i1s.front());
    // B answers the I1 as any: an R1 changes nothing.
    EXPECT_TRUE(waitFor([&] { return countOf(b.log(), "Sent R1 (") > r1s; })) << logs();
    overlaytest::replay(pair.a(), b.address(), i2s.front());
    EXPECT_TRUE(b.waitForLog("I2 from " + pair.a().address() +
                             ":40000 repeats one that already created an association, dropping."))
        << logs();
    const testsupport::ChildResult pinged = pings.get();
    EXPECT_NE(pinged.out.find("120 packets transmitted, 120 received"), std::string::npos) << pinged.out << logs();
    EXPECT_EQ(countOf(b.log(), "Sent R2 ("), r2s) << logs();
    EXPECT_EQ(countOf(b.log(), "preparing to drop SAs"), drops) << logs();
    EXPECT_TRUE(hasVar(b, "sadb.tunnels=1")) << b.statusVars();
}

// A's state folder fills up: each state file it writes then (the status
// variables every 2 s, the SADB after a rekey, the plug-in's peer status and
// tables after a configuration) is warned about once, the tunnel carries on,
// and once space returns each file is reported written again.
TEST_F(Tunnel, AFullStateFolderIsWarnedAboutOnceAndTrafficGoesOn)
{
    OverlayNode& a = pair.a();
    a.addEnvironment("QVR_STATE_DIR=/var/state/"); // away from the log file
    ASSERT_EQ(startBoth(), "") << logs();
    ASSERT_EQ(ping(a, pair.b()).exitStatus, 0) << logs();
    auto inDaemon = [&](const std::string& command) {
        return testsupport::runProgram({"nsenter", "-t", std::to_string(a.pid()), "-m", "--", "sh", "-c", command}, {},
                                       30);
    };
    // The folder shrinks to 1 MiB and a file takes what is left.
    ASSERT_EQ(inDaemon("mount -o remount,size=1m /var/state && "
                       "{ dd if=/dev/zero of=/var/state/fill bs=4k 2>/dev/null; true; }")
                  .exitStatus,
              0);
    auto warned = [&](const std::string& file) {
        return countOf(a.log(), "state file cannot be written: file=/var/state/" + file + " errno=28");
    };
    auto again = [&](const std::string& file) {
        return countOf(a.log(), "state file written again: file=/var/state/" + file);
    };
    ASSERT_TRUE(a.writeToPipe(OverlayTunnel::configPipe(a), R"({ "msg": "rekey_tunnels" })"));
    // The plug-in writes its files at its next tick after a configuration;
    // the start's may already be written when the folder filled.
    ASSERT_TRUE(tunnel.configure(a));
    const std::vector<std::string> files {"hipvars.txt", "sadb.state", "peers", "hip.state"};
    EXPECT_TRUE(waitFor([&] {
        return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return warned(f) > 0; });
    })) << logs();
    // Traffic does not depend on the files; and the writes of the next
    // seconds stay quiet.
    EXPECT_EQ(ping(a, pair.b()).exitStatus, 0) << logs();
    for (const std::string& file : files)
        EXPECT_EQ(warned(file), 1u) << file << logs();

    // Space returns; the plug-in writes its files again after a configuration.
    ASSERT_EQ(inDaemon("rm /var/state/fill").exitStatus, 0);
    ASSERT_TRUE(a.writeToPipe(OverlayTunnel::configPipe(a), R"({ "msg": "rekey_tunnels" })"));
    ASSERT_TRUE(tunnel.configure(a));
    EXPECT_TRUE(waitFor([&] {
        return std::all_of(files.begin(), files.end(), [&](const std::string& f) { return again(f) == 1; });
    })) << logs();
    EXPECT_EQ(ping(a, pair.b()).exitStatus, 0) << logs();
}

TEST_F(Tunnel, ADaemonWithOffloadsAndOneWithoutCarryBurstsAndBulkTcpBothWays)
{
    // a sends datagram by datagram and reads and writes hip0 frame by frame;
    // b hands runs of equal datagrams to the kernel as one segmented send,
    // writes runs of TCP segments to hip0 as one super-frame and reads TCP
    // super-frames from hip0, cutting them itself (a's kernel checks every
    // checksum). The wire carries the same datagrams either way.
    pair.a().addEnvironment("QVR_NO_OFFLOADS=1");
    if (std::string why = startBoth(); !why.empty())
        FAIL() << why;
    ASSERT_EQ(ping(pair.a(), pair.b()).exitStatus, 0) << logs();
    for (auto [from, to] : {std::pair {&pair.a(), &pair.b()}, std::pair {&pair.b(), &pair.a()}}) {
        // 16 echo requests at once, and so 16 equal replies: runs of equal
        // datagrams in both directions.
        const testsupport::ChildResult burst = from->exec(
            {"ping", "-q", "-s", "1200", "-l", "16", "-c", "160", "-i", "0.01", "-W", "5", tunnel.identity(*to).lsi},
            60);
        EXPECT_EQ(burst.exitStatus, 0) << burst.out << burst.err << logs();
        EXPECT_NE(burst.out.find("160 received"), std::string::npos) << from->name() << ": " << burst.out;
    }
    // 8 MiB over TCP each way, counted by the receiver.
    const std::string server = "import socket,sys\n"
                               "s=socket.socket()\n"
                               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                               "s.bind(('',5001))\n"
                               "s.listen(1)\n"
                               "c,_=s.accept()\n"
                               "n=0\n"
                               "while True:\n"
                               "    d=c.recv(65536)\n"
                               "    if not d: break\n"
                               "    n+=len(d)\n"
                               "open(sys.argv[1]+'.tmp','w').write(str(n))\n"
                               "import os; os.rename(sys.argv[1]+'.tmp',sys.argv[1])\n";
    for (auto [from, to] : {std::pair {&pair.a(), &pair.b()}, std::pair {&pair.b(), &pair.a()}}) {
        const std::string count = "/dev/shm/tunnel-bulk-" + std::to_string(getpid()) + "-" + to->name();
        testsupport::BackgroundProgram receiver(
            {"ip", "netns", "exec", to->netns(), "/usr/bin/python3", "-c", server, count});
        const std::string client = "import socket,time\n"
                                   "for i in range(100):\n"
                                   "    try:\n"
                                   "        s=socket.create_connection(('" +
                                   tunnel.identity(*to).lsi +
                                   "',5001),5); break\n"
                                   "    except OSError: time.sleep(0.1)\n"
                                   "s.sendall(b'q'*(8<<20))\n"
                                   "s.close()\n";
        const testsupport::ChildResult sent = from->exec({"/usr/bin/python3", "-c", client}, 60);
        EXPECT_EQ(sent.exitStatus, 0) << sent.err << logs();
        EXPECT_TRUE(waitFor([&] { return fs::exists(count); }, 30)) << from->name() << " -> " << to->name();
        EXPECT_EQ(readFile(count), std::to_string(8 << 20));
        fs::remove(count);
    }
    EXPECT_EQ(pair.a().log().find("segmented sends refused"), std::string::npos) << logs();
    EXPECT_EQ(pair.b().log().find("segmented sends refused"), std::string::npos) << logs();
}

} // namespace
