/*
 * Tests peer handling against a fake configuration plug-in: whether a base exchange is allowed,
 * how a peer's locators are refreshed from configured and relay addresses, and how relay addresses
 * are matched. Every fake callback answers from the one global peerPlugin, which SetUp resets
 * before each test. The fixture installs the callbacks through InstalledHipcfg for each test's
 * lifetime. A test sets the peerPlugin fields it needs, calls the peer function, then reads the
 * peer's locator list back as "address/if_index/status" strings through locators().
 */
#include "hip/hip_peer.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HipTestAddr.h"

#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "support/HipcfgDouble.h"
#include "support/NkLogRecorder.h"

namespace {

using hiptest::address;
using hiptest::sa;

// What the fake plug-in answers.
struct PeerPlugin {
    int map_result = 1;
    hip_hit mapped {};
    int cert_result = 1;
    // A negative value makes the LSI lookup fail; the refresh must then keep the cached locators.
    int configured_result = 0; // -1: failure
    std::vector<sockaddr_storage> configured;
    // When probing, each relay address is followed by the local address towards it, so one relay
    // takes two entries.
    std::vector<sockaddr_storage> relays; // pairs when probing
    std::string asked_lsi;
} peerPlugin;

int peerDeviceAddressToHit(const sockaddr*, hip_hit* out)
{
    *out = peerPlugin.mapped;
    return peerPlugin.map_result;
}

int peerVerifyCert(const char* url, const hip_hit& peer)
{
    // Verification succeeds only with no URL and a peer HIT equal to the mapped one; any other
    // call answers 0.
    return url == nullptr && peer == peerPlugin.mapped ? peerPlugin.cert_result : 0;
}

int peerNodrik2Llip(const sockaddr* peer, sockaddr_storage* out, int max, int take_lock)
{
    char text[INET_ADDRSTRLEN] = "";
    // The peer argument is read as IPv4 because refresh passes the peer's LSI; its text is stored
    // so a test can check which LSI was asked.
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text, sizeof text);
    peerPlugin.asked_lsi = text;
    // The refresh is expected to ask for the lock to be taken.
    EXPECT_EQ(take_lock, 1);
    if (peerPlugin.configured_result < 0)
        return -1;
    int n = std::min<int>(peerPlugin.configured.size(), max);
    std::copy_n(peerPlugin.configured.begin(), n, out);
    return n;
}

// Copies at most max raw addresses and returns the count of groups of stride addresses. For
// example, four probed entries with stride 2 give 2 relays.
int copyPeerRelays(sockaddr_storage* out, int max, int stride)
{
    int n = std::min<int>(peerPlugin.relays.size(), max);
    std::copy_n(peerPlugin.relays.begin(), n, out);
    return n / stride;
}

int peerRelayAddresses(const hip_hit&, sockaddr_storage* out, int max)
{
    return copyPeerRelays(out, max, 1);
}

int peerProbedRelayAddresses(const hip_hit&, sockaddr_storage* out, int max)
{
    return copyPeerRelays(out, max, 2);
}

hipcfg_ops peerPluginOps()
{
    hipcfg_ops ops {};
    ops.deviceAddressToHit = peerDeviceAddressToHit;
    ops.verifyCert = peerVerifyCert;
    ops.nodrik2Llip = peerNodrik2Llip;
    ops.getRelayAddresses = peerRelayAddresses;
    ops.getProbedRelayAddresses = peerProbedRelayAddresses;
    return ops;
}

class HipPeer : public ::testing::Test {
protected:
    testsupport::InstalledHipcfg installed {peerPluginOps()};

    void SetUp() override
    {
        hip_conf_defaults(&HCNF);
        // Resetting the global keeps one test's answers from leaking into the next.
        peerPlugin = PeerPlugin {};
        peer = new_hi_node();
        peer->hit = {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 4};
        // The refresh asks the plug-in by this LSI, and the peer's warnings name it.
        inet_pton(AF_INET, "1.2.3.4", &peer->lsi);
    }
    void TearDown() override
    {
        free_hi_node(peer);
        hip_conf_defaults(&HCNF);
    }

    // Walks from the head entry embedded in peer->addrs. An entry with no family prints "-", so an
    // emptied list reads "-/0/0".
    std::vector<std::string> locators() const
    {
        std::vector<std::string> out;
        for (const addr_entry* e = &peer->addrs; e != nullptr; e = e->next) {
            char text[64] = "-";
            if (e->addr.ss_family != 0)
                inet_ntop(e->addr.ss_family,
                          e->addr.ss_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&e->addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&e->addr)->sin6_addr),
                          text, sizeof text);
            out.push_back(std::string(text) + "/" + std::to_string(e->if_index) + "/" + std::to_string(e->status));
        }
        return out;
    }

    void addLocator(const char* text, int if_index, int status)
    {
        sockaddr_storage a = address(text, 10500);
        addr_entry* entry = addr_list_add(&peer->addrs, reinterpret_cast<sockaddr*>(&a), if_index);
        entry->status = status;
    }

    hi_node* peer;
    testsupport::NkLogRecorder log;
};

TEST_F(HipPeer, BaseExchangeNeedsAMappedPeerWithAValidCertificate)
{
    sockaddr_storage overlay = address("10.0.0.9");
    const sockaddr* addr = reinterpret_cast<sockaddr*>(&overlay);
    peerPlugin.mapped = peer->hit;
    struct Case {
        int map_result;
        int cert_result;
        bool allowed;
    };
    // Mapping result 0 with a certificate result of 1 is the only allowed case. A certificate
    // result of 0 or -1 refuses, and a failed mapping (1) refuses whatever the certificate.
    for (const Case& c : {Case {0, 1, true}, Case {0, 0, false}, Case {0, -1, false}, Case {1, 1, false}}) {
        peerPlugin.map_result = c.map_result;
        peerPlugin.cert_result = c.cert_result;
        hip_hit out {};
        EXPECT_EQ(bex_peer_allowed(addr, &out), c.allowed) << c.map_result << "/" << c.cert_result;
        // The HIT must reach out only when the exchange is allowed.
        EXPECT_EQ(out == peer->hit, c.allowed);
    }
}

TEST_F(HipPeer, RefreshReplacesUnlistedLocators)
{
    addLocator("192.0.2.1", 0, ADDR_ACTIVE);
    addLocator("192.0.2.2", 0, ADDR_ACTIVE);
    peerPlugin.configured = {address("192.0.2.2"), address("2001:db8::3"), address("1.9.9.9")};
    refresh_peer_addresses(peer, true, true, true);
    EXPECT_EQ(peerPlugin.asked_lsi, "1.2.3.4");
    // 1.9.9.9 is an LSI, never a locator; the deleted first one gave way.
    EXPECT_EQ(locators(), (std::vector<std::string> {"192.0.2.2/0/0", "2001:db8::3/0/0"}));
    EXPECT_EQ(log.at("WARNING"), std::vector<std::string> {});
}

TEST_F(HipPeer, PeerWithoutAddressesIsReported)
{
    addLocator("192.0.2.1", 0, ADDR_ACTIVE);
    refresh_peer_addresses(peer, true, true, true);
    // With no configured addresses the list keeps only its empty head, and a warning names the
    // peer by LSI.
    EXPECT_EQ(locators(), std::vector<std::string> {"-/0/0"});
    EXPECT_TRUE(log.has("WARNING Peer 1.2.3.4 has no addresses."));
}

TEST_F(HipPeer, PluginFailureKeepsTheCachedLocators)
{
    addLocator("192.0.2.1", 0, ADDR_ACTIVE);
    peerPlugin.configured_result = -1;
    refresh_peer_addresses(peer, true, true, true);
    // On plug-in failure the cached entry survives with its status unchanged.
    EXPECT_EQ(locators(), std::vector<std::string> {"192.0.2.1/0/1"});
    EXPECT_TRUE(log.has("WARNING Unable to update peer IP from hipcfg; using cached value"));
}

TEST_F(HipPeer, ProbedRelaysKeepTheActiveOne)
{
    // A nonzero probe interval makes relays come from the probed callback, read in pairs.
    HCNF.relay_probe_interval.store(30);
    addLocator("192.0.2.1", 0, ADDR_ACTIVE);
    addLocator("198.51.100.7", ADDR_IF_RELAY, ADDR_ACTIVE);
    peerPlugin.configured = {address("192.0.2.1")};
    // Best first: .8 then .7, each followed by the local address towards it.
    peerPlugin.relays = {address("198.51.100.8", 10500), address("192.0.2.100", 10500), address("198.51.100.7", 10500),
                         address("192.0.2.101", 10500)};
    refresh_peer_addresses(peer, true, true, true);
    // The active relay .7 keeps its place and status, and the better probed relay .8 is added
    // after it.
    EXPECT_EQ(locators(), (std::vector<std::string> {"192.0.2.1/0/0", "198.51.100.7/-1/1", "198.51.100.8/-1/0"}));
    const addr_entry* relay = peer->addrs.next;
    // The kept relay's local address is the one paired with it in the probe list, relays[3].
    EXPECT_EQ(memcmp(&relay->relay_local, &peerPlugin.relays[3], sizeof(sockaddr_in)), 0);
    EXPECT_TRUE(log.has("INFO peer addresses: [(192.0.2.1, idx:0, pref:0, lm_grp:0) (198.51.100.7, idx:-1, pref:0, "
                        "lm_grp:0) (198.51.100.8, idx:-1, pref:0, lm_grp:0) ]"));
}

TEST_F(HipPeer, RelayAddressCheckIgnoresPorts)
{
    peerPlugin.relays = {address("198.51.100.8", 10500), address("2001:db8::8", 10500)};
    // The port of v4 (99) differs from the relay's 10500, yet it still matches: only the address
    // counts.
    sockaddr_storage v4 = address("198.51.100.8", 99), v6 = address("2001:db8::8"), other = address("198.51.100.9");
    EXPECT_EQ(is_relay_address(peer->hit, reinterpret_cast<sockaddr*>(&v4)), 1);
    EXPECT_EQ(is_relay_address(peer->hit, reinterpret_cast<sockaddr*>(&v6)), 1);
    EXPECT_EQ(is_relay_address(peer->hit, reinterpret_cast<sockaddr*>(&other)), 0);
}

} // namespace
