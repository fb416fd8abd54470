// Two daemons that cannot reach each other at the IP level talk through a
// third one relaying for them: the base exchange and then ESP pass through
// the relay, which learns which SPI goes where but holds no key, and a
// restarted relay picks up its forwarding entries from its saved state so
// the tunnel goes on without a new base exchange.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/OverlayRelay.h"
#include "integration/OverlayWire.h"
#include "support/BackgroundProgram.h"

namespace {

using overlaytest::Datagram;
using overlaytest::OverlayNode;
using overlaytest::OverlayRelayLine;
using overlaytest::readFile;
using overlaytest::RelayTunnel;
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

TEST_F(TunnelRelay, RestartedRelayRestoresItsEntriesAndTheTunnelGoesOn)
{
    OverlayNode& r = line.r();
    if (std::string why = startAll(); !why.empty())
        FAIL() << why;
    ASSERT_EQ(ping(line.a(), line.b()).exitStatus, 0) << tunnel.logs();
    ASSERT_TRUE(waitFor([&] { return relayState().size() == 2; })) << tunnel.logs();

    // The saved state outlives the relay's process, as it would on disk.
    const std::string saved = overlaytest::stateFile(r, "relay.state");
    r.stop();
    overlaytest::writeFile(r.profileDir() + "relay.state", saved);
    if (std::string why = tunnel.start(r); !why.empty())
        FAIL() << why;
    EXPECT_TRUE(r.waitForLog("Restored 2 relay forwarding entries.")) << tunnel.logs();

    const testsupport::ChildResult again = ping(line.b(), line.a());
    EXPECT_EQ(again.exitStatus, 0) << again.out << tunnel.logs();
    // No new base exchange: one I1 per side at most, one completion each.
    for (OverlayNode* client : {&line.a(), &line.b()})
        EXPECT_EQ(overlaytest::countOf(client->log(), "Base exchange completed"), 1u)
            << client->name() << tunnel.logs();
    EXPECT_EQ(r.log().find("Relay [HIP_I1]"), std::string::npos) << tunnel.logs();
}

} // namespace
