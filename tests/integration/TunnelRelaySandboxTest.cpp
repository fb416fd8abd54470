// Two daemons that cannot reach each other at the IP level talk through a
// third one relaying for them: the base exchange and then ESP pass through
// the relay, which learns which SPI goes where but holds no key. (Restarts
// of the relay and of a client: TunnelRelayRestartSandboxTest.cpp.)

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "integration/OverlayRelay.h"
#include "integration/OverlayWire.h"
#include "support/BackgroundProgram.h"

namespace {

using overlaytest::Datagram;
using overlaytest::hipPackets;
using overlaytest::OverlayNode;
using overlaytest::OverlayRelayLine;
using overlaytest::readFile;
using overlaytest::RelayTunnel;
using overlaytest::replay;
using overlaytest::SaRecord;
using overlaytest::waitFor;
namespace fs = std::filesystem;

class TunnelRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(line.ok()) << line.error();
        ASSERT_TRUE(tunnel.stage()) << tunnel.error();
    }

    // R first, so the clients' first probes find it. Returns once both
    // clients have heard R answer a probe: until then they know no relay
    // towards each other.
    std::string startAll()
    {
        for (OverlayNode* node : {&line.r(), &line.a(), &line.b()})
            if (std::string why = tunnel.start(*node); !why.empty())
                return why;
        for (OverlayNode* client : {&line.a(), &line.b()})
            EXPECT_TRUE(client->waitForLog("rxProbe")) << client->name() << tunnel.logs();
        return "";
    }

    testsupport::ChildResult ping(const OverlayNode& from, const OverlayNode& to, int deadline = 40)
    {
        return from.exec({"ping", "-c", "3", "-i", "0.5", "-w", std::to_string(deadline), tunnel.identity(to).lsi},
                         deadline + 10);
    }

    // The relay's forwarding entries as its saved state lists them.
    std::vector<SaRecord> relayState()
    {
        return overlaytest::saRecords(overlaytest::stateFile(line.r(), "relay.state"));
    }

    OverlayRelayLine line;
    RelayTunnel tunnel {line};
};

// The SPI of an ESP datagram: its first four bytes.
uint32_t spiOf(const Datagram& d)
{
    uint32_t spi = 0;
    for (int i = 0; i < 4; ++i)
        spi = spi << 8 | static_cast<uint8_t>(d.payload[i]);
    return spi;
}

TEST_F(TunnelRelay, PingBetweenClientsPassesTheRelayWhichForwardsEspWithoutKeys)
{
    OverlayNode& r = line.r();
    // A plain ping across the underlay finds no way: R routes nothing.
    EXPECT_NE(line.a().exec({"ping", "-c", "1", "-W", "1", line.b().address()}).exitStatus, 0);

    const std::string base = "/dev/shm/relay-capture-" + std::to_string(getpid());
    const std::vector<std::string> captures {base + "-a.pcap", base + "-b.pcap"};
    std::vector<std::unique_ptr<testsupport::BackgroundProgram>> tcpdumps;
    for (size_t i = 0; i < 2; ++i)
        tcpdumps.push_back(std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string> {
            "ip", "netns", "exec", r.netns(), "tcpdump", "-i", i == 0 ? line.rLinkToA() : line.rLinkToB(),
            "--immediate-mode", "-U", "-w", captures[i], "udp"}));
    for (const std::string& capture : captures)
        ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";

    if (std::string why = startAll(); !why.empty())
        FAIL() << why;
    const testsupport::ChildResult result = ping(line.a(), line.b());
    EXPECT_EQ(result.exitStatus, 0) << result.out << result.err << tunnel.logs();
    for (const char* type : {"HIP_I1", "HIP_R1", "HIP_I2", "HIP_R2"})
        EXPECT_TRUE(r.waitForLog(std::string("Relay [") + type + "] ")) << type << tunnel.logs();
    EXPECT_TRUE(waitFor([&] {
        return overlaytest::countOf(r.log(), "Relay added forwarding state for SPI") == 2 && relayState().size() == 2;
    })) << tunnel.logs();
    for (OverlayNode* client : {&line.a(), &line.b()})
        EXPECT_TRUE(client->waitForLog("Base exchange completed")) << client->name() << tunnel.logs();

    // The clients' SAs pair up through the relay's two forwarding entries.
    ASSERT_TRUE(waitFor([&] {
        return !overlaytest::saOf(line.a(), "out").empty() && !overlaytest::saOf(line.b(), "out").empty();
    })) << tunnel.logs();
    std::set<uint32_t> clientSpis;
    for (OverlayNode* client : {&line.a(), &line.b()})
        clientSpis.insert(std::stoul(overlaytest::saOf(*client, "out").at("spi"), nullptr, 16));
    std::set<uint32_t> relaySpis;
    for (const SaRecord& entry : relayState())
        relaySpis.insert(std::stoul(entry.at("spi"), nullptr, 16));
    EXPECT_EQ(relaySpis, clientSpis);

    // The relay's SADB holds the two forwarding entries and no key.
    ASSERT_TRUE(waitFor([&] { return overlaytest::saRecords(overlaytest::stateFile(r, "sadb.state")).size() == 2; }))
        << overlaytest::stateFile(r, "sadb.state");
    for (const SaRecord& entry : overlaytest::saRecords(overlaytest::stateFile(r, "sadb.state"))) {
        EXPECT_EQ(entry.at("mode"), "relay");
        EXPECT_EQ(entry.at("e_keylen"), "0");
        EXPECT_EQ(entry.at("a_keylen"), "0");
    }

    // ESP with both SPIs entered R on one side and left it on the other.
    waitFor(
        [&] {
            for (const std::string& capture : captures) {
                size_t esp = 0;
                for (const Datagram& d : overlaytest::udpDatagrams(readFile(capture)))
                    esp += d.isEsp() ? 1 : 0;
                if (esp < 12) // 3 echoes and 3 replies, in and out
                    return false;
            }
            return true;
        },
        10);
    tcpdumps.clear();
    for (const std::string& capture : captures) {
        std::set<uint32_t> seen;
        for (const Datagram& d : overlaytest::udpDatagrams(readFile(capture)))
            if (d.isEsp())
                seen.insert(spiOf(d));
        fs::remove(capture);
        EXPECT_EQ(seen, clientSpis) << capture;
    }
}

// A relay with the hip.conf a device ships, no keepalive line: its entries
// must live while the tunnel carries, without keepalives to renew them.
TEST_F(TunnelRelay, RelayOnShippedSettingsCarriesEveryPingWithOneExchange)
{
    overlaytest::shippedKeepalive(line.r());
    if (std::string why = startAll(); !why.empty())
        FAIL() << why;
    const testsupport::ChildResult pings =
        line.a().exec({"ping", "-c", "80", "-i", "0.5", "-w", "70", tunnel.identity(line.b()).lsi}, 90);
    EXPECT_EQ(pings.exitStatus, 0) << pings.out << pings.err << tunnel.logs();
    EXPECT_NE(pings.out.find("80 packets transmitted, 80 received"), std::string::npos) << pings.out;
    for (OverlayNode* client : {&line.a(), &line.b()})
        EXPECT_EQ(overlaytest::countOf(client->log(), "Base exchange completed"), 1u)
            << client->name() << tunnel.logs();
    // The relay never took the tunnel's ESP for an unknown SPI, so it sent
    // the clients no unknown-SPI answer.
    EXPECT_EQ(line.r().log().find("Tracking *INVALID* SPI"), std::string::npos) << tunnel.logs();
    EXPECT_EQ(relayState().size(), 2u) << tunnel.logs();
}

// The 32-bit field at offset `at` of the first parameter of the type and
// length in a HIP packet as captured (the marker first), 0 without one.
uint32_t paramField(const std::string& payload, uint16_t wanted, uint16_t length, size_t at)
{
    size_t offset = 44;
    while (offset + 4 <= payload.size()) {
        const uint16_t type = overlaytest::be16(payload, offset);
        const uint16_t len = overlaytest::be16(payload, offset + 2);
        const size_t field = offset + 4 + at;
        if (type == wanted && len == length && field + 4 <= payload.size())
            return static_cast<uint32_t>(overlaytest::be16(payload, field)) << 16 |
                   overlaytest::be16(payload, field + 2);
        offset += (4 + len + 7) / 8 * 8;
    }
    return 0;
}

// The SEQ of an UPDATE.
uint32_t seqOf(const std::string& payload)
{
    return paramField(payload, 385, 4, 0);
}

// The new SPI of an ESP_INFO.
uint32_t newSpiOf(const std::string& payload)
{
    return paramField(payload, 65, 12, 8);
}

// Whether the relay's log shows a client's address or forwarding entry
// moved to the replayer's port.
bool movedToReplayer(const std::string& log, const std::string& address)
{
    return log.find("(" + address + ":40000) (i=") != std::string::npos ||
           log.find("to " + address + ":40000") != std::string::npos;
}

// The pair went idle until the relay cleaned its record up, which held all
// the relay knew of their exchanges; the first exchange's I2 and R2, replayed
// from another port, then move neither client: A still reaches B.
TEST_F(TunnelRelay, ExchangeReplayedAfterTheRelayForgotThePairMovesNoClient)
{
    for (OverlayNode* node : {&line.a(), &line.r(), &line.b()})
        overlaytest::shippedKeepalive(*node, "ual=8\n");
    std::vector<std::unique_ptr<testsupport::BackgroundProgram>> tcpdumps;
    const std::string base = "/dev/shm/relay-replay-" + std::to_string(getpid());
    const std::vector<std::string> captures {base + "-a.pcap", base + "-b.pcap"};
    for (size_t i = 0; i < 2; ++i)
        tcpdumps.push_back(std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string> {
            "ip", "netns", "exec", line.r().netns(), "tcpdump", "-i", i == 0 ? line.rLinkToA() : line.rLinkToB(),
            "--immediate-mode", "-U", "-w", captures[i], "udp"}));
    for (const std::string& capture : captures)
        ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";
    if (std::string why = startAll(); !why.empty())
        FAIL() << why;
    ASSERT_EQ(ping(line.a(), line.b()).exitStatus, 0) << tunnel.logs();

    std::vector<std::string> i2s, r2s;
    ASSERT_TRUE(waitFor([&] {
        i2s = hipPackets(captures[0], 3, tunnel.identity(line.a()).hit);
        r2s = hipPackets(captures[1], 4, tunnel.identity(line.b()).hit);
        return !i2s.empty() && !r2s.empty();
    })) << tunnel.logs();
    tcpdumps.clear();
    for (const std::string& capture : captures)
        fs::remove(capture);
    ASSERT_TRUE(line.r().waitForLog("cleaning up RELAYED connection", 90)) << tunnel.logs();

    for (const std::string* packet : {&i2s.front(), &r2s.front()})
        replay(line.a(), line.r().address(), *packet);
    // Both passed the relay's signature check and went on.
    EXPECT_TRUE(line.r().waitForLog("Relay [HIP_R2] " + line.a().address() + ":40000")) << tunnel.logs();
    const testsupport::ChildResult after = ping(line.a(), line.b());
    EXPECT_EQ(after.exitStatus, 0) << after.out << tunnel.logs();
    EXPECT_FALSE(movedToReplayer(line.r().log(), line.a().address())) << tunnel.logs();
}

// A restarted and ran a new exchange with B through the relay, answering
// the puzzle it had answered before; A's first I1 and I2, captured before
// the restart and replayed to the relay from another port, leave the tunnel
// alone: the relay saw that I2's exchange completed and drops it, so it
// moves no client and B never sees it; a ping every 0.5 s for 60 s is
// answered every time, and B installs no new SAs.
TEST_F(TunnelRelay, ExchangeOfARestartedClientReplayedLeavesTheTunnelUp)
{
    OverlayNode& a = line.a();
    OverlayNode& b = line.b();
    OverlayNode& r = line.r();
    const std::string capture = "/dev/shm/relay-restart-replay-" + std::to_string(getpid()) + ".pcap";
    auto tcpdump = std::make_unique<testsupport::BackgroundProgram>(
        std::vector<std::string> {"ip", "netns", "exec", r.netns(), "tcpdump", "-i", line.rLinkToA(),
                                  "--immediate-mode", "-U", "-w", capture, "udp"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";
    if (std::string why = startAll(); !why.empty())
        FAIL() << why;
    ASSERT_EQ(ping(a, b).exitStatus, 0) << tunnel.logs();
    std::vector<std::string> i1s, i2s;
    ASSERT_TRUE(waitFor([&] {
        // A's I1s to B, not its probes of R.
        i1s = hipPackets(capture, 1, tunnel.identity(a).hit, tunnel.identity(b).hit);
        i2s = hipPackets(capture, 3, tunnel.identity(a).hit, tunnel.identity(b).hit);
        return !i1s.empty() && !i2s.empty();
    })) << tunnel.logs();
    tcpdump.reset();
    fs::remove(capture);

    // A crash: B keeps its SAs until A's new exchange replaces them.
    a.kill9();
    ASSERT_EQ(tunnel.start(a), "") << tunnel.logs();
    ASSERT_TRUE(a.waitForLog("rxProbe")) << tunnel.logs();
    ASSERT_EQ(ping(a, b).exitStatus, 0) << tunnel.logs();
    ASSERT_TRUE(b.waitForLog("Dropping old SAs with SPIs of 0x")) << tunnel.logs();
    const size_t r2s = overlaytest::countOf(b.log(), "Sent R2 (");
    const size_t drops = overlaytest::countOf(b.log(), "preparing to drop SAs");
    const size_t r1s = overlaytest::countOf(r.log(), "Relay [HIP_R1] ");
    // While the relay still forwards A's SPI of the first exchange, it drops
    // an I2 naming it as a duplicate; once that entry has expired, the I2
    // reaches B.
    const uint32_t firstSpi = newSpiOf(i2s.front());
    ASSERT_NE(firstSpi, 0u);
    ASSERT_TRUE(waitFor(
        [&] {
            for (const SaRecord& entry : relayState())
                if (std::stoul(entry.at("spi"), nullptr, 16) == firstSpi)
                    return false;
            return true;
        },
        60))
        << overlaytest::stateFile(r, "relay.state") << tunnel.logs();

    auto pings = std::async(std::launch::async, [&] {
        return a.exec({"ping", "-c", "120", "-i", "0.5", "-w", "90", tunnel.identity(b).lsi}, 100);
    });
    // The I2 follows once B's R1 to the replayed I1 has passed the relay, as
    // a replayer answering it would send it.
    replay(a, r.address(), i1s.front());
    EXPECT_TRUE(waitFor([&] { return overlaytest::countOf(r.log(), "Relay [HIP_R1] ") > r1s; })) << tunnel.logs();
    replay(a, r.address(), i2s.front());
    EXPECT_TRUE(r.waitForLog("Relay dropping [HIP_I2] from " + a.address() +
                             ":40000, it repeats one whose exchange already completed"))
        << tunnel.logs();
    const testsupport::ChildResult pinged = pings.get();
    EXPECT_EQ(overlaytest::countOf(b.log(), " repeats one that already created an association"), 0u) << tunnel.logs();
    EXPECT_NE(pinged.out.find("120 packets transmitted, 120 received"), std::string::npos)
        << pinged.out << tunnel.logs();
    EXPECT_EQ(overlaytest::countOf(b.log(), "Sent R2 ("), r2s) << tunnel.logs();
    EXPECT_EQ(overlaytest::countOf(b.log(), "preparing to drop SAs"), drops) << tunnel.logs();
    EXPECT_FALSE(movedToReplayer(r.log(), a.address())) << tunnel.logs();
}

// A client restarted and ran a new exchange; an UPDATE of its previous
// association, replayed from another port with a SEQ above any of the new
// one, leaves the tunnel up both ways. Of two idle clients the one with the
// lower HIT sends the keepalive UPDATEs with SEQ: that one restarts.
TEST_F(TunnelRelay, UpdateOfARestartedClientsPreviousAssociationReplayedLeavesTheTunnelUp)
{
    auto hitBytes = [&](const OverlayNode& n) {
        in6_addr hit {};
        inet_pton(AF_INET6, tunnel.identity(n).hit.c_str(), &hit);
        return std::string(reinterpret_cast<const char*>(&hit), sizeof hit);
    };
    const bool aLower = hitBytes(line.a()) < hitBytes(line.b());
    OverlayNode& restarted = aLower ? line.a() : line.b();
    OverlayNode& other = aLower ? line.b() : line.a();
    const std::string capture = "/dev/shm/relay-update-" + std::to_string(getpid()) + ".pcap";
    testsupport::BackgroundProgram tcpdump({"ip", "netns", "exec", line.r().netns(), "tcpdump", "-i",
                                            aLower ? line.rLinkToA() : line.rLinkToB(), "--immediate-mode", "-U", "-w",
                                            capture, "udp"});
    ASSERT_TRUE(waitFor([&] { return fs::exists(capture); }, 10)) << "tcpdump did not start";
    if (std::string why = startAll(); !why.empty())
        FAIL() << why;
    ASSERT_EQ(ping(restarted, other).exitStatus, 0) << tunnel.logs();
    // Idle, it sends keepalive UPDATEs; the one with the highest SEQ is kept.
    std::string captured;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const std::string& update : hipPackets(capture, 16, tunnel.identity(restarted).hit))
                if (seqOf(update) >= 2 && seqOf(update) > seqOf(captured))
                    captured = update;
            return !captured.empty();
        },
        60))
        << tunnel.logs();
    fs::remove(capture);

    restarted.stop();
    ASSERT_EQ(tunnel.start(restarted), "") << tunnel.logs();
    ASSERT_TRUE(restarted.waitForLog("rxProbe")) << tunnel.logs();
    ASSERT_EQ(ping(restarted, other).exitStatus, 0) << tunnel.logs();
    const std::string relayAddress = aLower ? line.r().address() : OverlayRelayLine::rAddressB();
    replay(restarted, relayAddress, captured);
    EXPECT_TRUE(line.r().waitForLog("Relay [UPDATE] " + restarted.address() + ":40000")) << tunnel.logs();
    const testsupport::ChildResult back =
        other.exec({"ping", "-c", "10", "-i", "0.5", "-w", "30", tunnel.identity(restarted).lsi}, 40);
    EXPECT_EQ(back.exitStatus, 0) << back.out << tunnel.logs();
    EXPECT_EQ(ping(restarted, other).exitStatus, 0) << tunnel.logs();
    EXPECT_FALSE(movedToReplayer(line.r().log(), restarted.address())) << tunnel.logs();
}

} // namespace
