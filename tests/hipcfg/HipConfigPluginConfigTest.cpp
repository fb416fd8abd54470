// Full configurations applied to a loaded plug-in (device "7"), and what the
// engine then sees: allowed pairs, peer records, device mappings, close
// requests, scheduled closings and peer certificate verification. Every case
// applies a whole configuration of its own, which replaces the previous one.
#include "hipcfg/engine_services.h"
#include "hipcfg/HipConfigPlugin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "RecordingDispatcher.h"
#include "common/JsonUtil.h"
#include "common/RwLockGuard.h"
#include "common/StatusVars.h"
#include "device/DeviceUtils.h"
#include "hip/hip_cfg.h"
#include "hip/hip_conf.h"
#include "hip/hip_hi.h"
#include "hipcfg/HipConfigCommand.h"
#include "hipcfg/hipcfg_identity.h"
#include "netlink/SockAddr.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"

namespace {

namespace fs = std::filesystem;

// Runs during static initialization, before any case or the World is built, so the device layer's
// host services and the plug-in's engine-services table are in place before the first hipcfg call;
// the comma expression exists only to give these two calls a place to run.
const bool hostServicesInstalled = (DeviceUtils::installHostServices(), hipcfg_install_engine_services(), true);

// The own device's uid. It matches the device id "7" that World writes, and apply builds the own
// "nodrik" channels and the own "peer" channel under it.
const char* const kOwnUid = "BHI@32473#7";

// Text of every HIT the plug-in asked to close, in call order. recordClose fills it through
// kCallbacks, and SetUp empties it so each case sees only its own closings.
std::vector<std::string> closed;
void recordClose(void*, const hip_hit& peer)
{
    char text[HIT_TEXT_SIZE];
    // hipcfg_hit_to_str prints the canonical HIT text, so entries compare equal to the Peer::hit
    // strings and to literals such as "2001:10::1".
    hipcfg_hit_to_str(text, peer);
    closed.push_back(text);
}
bool running()
{
    // Reports the daemon as running on every call.
    return true;
}
// Callback table handed to hipcfg_init: the first entry is left null, then the running check, then
// recordClose as the close hook.
const hipcfg_callbacks kCallbacks = {nullptr, running, recordClose};

// What a PEM writer puts into a memory buffer.
template <typename Write>
std::string pemText(Write write)
{
    // A memory BIO collects whatever write emits. BIO_get_mem_data only points into the BIO's own
    // buffer, so the bytes are copied into the string before BIO_free releases them.
    BIO* memory = BIO_new(BIO_s_mem());
    write(memory);
    char* data = nullptr;
    long size = BIO_get_mem_data(memory, &data);
    std::string pem(data, size_t(size));
    BIO_free(memory);
    return pem;
}

// A peer: its key, a certificate from the test CA and the HIT of the key.
struct Peer {
    // Device uid used as nodrik_uid in this peer's channel.
    std::string uid;
    // The certificate in PEM form, also written to peer_certs/<digest>.
    std::string pem;
    // HIT text that getHITFromCert derives from the certificate's key. For foreign it is later
    // replaced by peer9's HIT.
    std::string hit;
    std::string digest; // 40 hex digits naming the file in peer_certs/
};

// The loaded plug-in's world: device "7", the test CA in its CA folder, and
// certificates of peers "8" and "9" (and a few bad ones) signed by that CA.
class World {
public:
    // Order matters here. The identity files and CA folder must exist before hipcfg_init reads
    // them. The environment must point at the temp dir before the init. The CA key must be loaded
    // before makePeer can sign.
    World()
    {
        testsupport::TestIdentity identity;
        EXPECT_TRUE(identity.writeDevice(dir.path(), "7") && identity.writeCaFolder(dir.path())) << identity.error();
        ca.installInto(dir.file("ca-certs"));
        // All four daemon directories point at the same temp dir, each with a trailing slash. The
        // plug-in's peer_certs/, "peers" and "hip.state" therefore land where the cases read them.
        for (const char* name : {"QVR_CONFIG_DIR", "QVR_STATE_DIR", "QVR_RUN_DIR", "QVR_HIP_DIR"})
            setenv(name, (dir.path() + "/").c_str(), 1);
        // hip.conf is written empty so that read_conf_file has a file to read.
        dir.write("hip.conf", "");
        read_conf_file(&conf, dir.file("hip.conf").c_str());
        EXPECT_EQ(hipcfg_init(&conf, &kCallbacks), 0);

        // The TestCa certificate and key are read back so that makePeer can issue certificates
        // under that CA. They stay allocated in caCert and caKey for the whole process.
        BIO* caFile = BIO_new_file(ca.file("ca.pem").c_str(), "r");
        caCert = PEM_read_bio_X509(caFile, nullptr, nullptr, nullptr);
        BIO_free(caFile);
        BIO* keyFile = BIO_new_file(ca.file("ca.key").c_str(), "r");
        caKey = PEM_read_bio_PrivateKey(keyFile, nullptr, nullptr, nullptr);
        BIO_free(keyFile);

        // Days are counted from now. (0, 30) gives validity from 60 s ago to 30 days ahead. For
        // expired, (-2, -1) gives notBefore at -172860 s and notAfter at -86400 s, so it ended a
        // day ago.
        peer8 = makePeer("BHI@32473#8", 0, 30, '8');
        peer9 = makePeer("BHI@32473#9", 0, 30, '9');
        expired = makePeer("BHI@32473#5", -2, -1, '5');
        // A certificate of one key offered for the HIT of another.
        foreign = makePeer("BHI@32473#6", 0, 30, '6');
        // foreign keeps its own certificate file and digest but claims peer9's HIT, so its
        // certificate's key does not produce the HIT it is offered for.
        foreign.hit = peer9.hit;
    }

    // Issues an RSA-2048, version-3 certificate signed by the test CA with SHA-256. It then
    // derives the HIT from it, names its file by 40 copies of digit and writes it under
    // peer_certs/. Because digit is distinct per peer, both the digest and the serial number
    // differ between peers.
    Peer makePeer(const std::string& uid, long fromDays, long toDays, char digit)
    {
        EVP_PKEY* key = EVP_RSA_gen(2048);
        X509* certificate = X509_new();
        X509_set_version(certificate, 2);
        // The serial is the character code of digit, so no two test peers share a serial.
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), digit);
        // Subtracting 60 s makes a certificate that starts "today" already valid when it is
        // checked at once.
        X509_gmtime_adj(X509_getm_notBefore(certificate), fromDays * 86400 - 60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), toDays * 86400);
        X509_set_pubkey(certificate, key);
        // CN is rebuilt from the text after '#'. For "BHI@32473#8" the suffix is "8" and the CN is
        // "BHI@32473#8" again.
        std::string cn = "BHI@32473#" + uid.substr(uid.find('#') + 1);
        X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        X509_set_issuer_name(certificate, X509_get_subject_name(caCert));
        X509_sign(certificate, caKey, EVP_sha256());
        // hit starts empty and is filled by getHITFromCert below. digest is, for example, forty
        // '8' characters for peer8.
        Peer peer {uid, pemText([&](BIO* out) { PEM_write_bio_X509(out, certificate); }), "", std::string(40, digit)};
        hip_hit hit {};
        // The return of getHITFromCert is not checked; only the text in peer.hit is used.
        getHITFromCert(peer.pem, &hit, &peer.hit);
        // The file name equals the digest, which is how a channel's cert_digest leads the plug-in
        // to this certificate.
        dir.write("peer_certs/" + peer.digest, peer.pem);
        X509_free(certificate);
        EVP_PKEY_free(key);
        return peer;
    }

    testsupport::TempDir dir;
    testsupport::TestCa ca;
    hip_conf conf;
    X509* caCert = nullptr;
    EVP_PKEY* caKey = nullptr;
    Peer peer8, peer9, expired, foreign;
};

// A function-local static, so World is built once per process on first use. Every case therefore
// shares one loaded plug-in whose state carries over, which is why each case applies a whole
// configuration.
World& world()
{
    static World instance;
    return instance;
}

// world() is called first so that hipcfg_init has run before the singleton is used.
HipConfigPlugin& plugin()
{
    world();
    return HipConfigPlugin::getInstance();
}

// One "peer" channel; extra holds further members, each with its comma.
std::string peerChannel(int id, const std::string& uid, const std::string& extra)
{
    return ", \"peer:" + std::to_string(id) + ":attributes\": {\"nodrik_uid\": \"" + uid + "\"" + extra + "}";
}

// An enabled channel carrying the peer's HIT and cert_digest. Any extra members follow the digest.
std::string peerChannel(int id, const Peer& peer, const std::string& extra = "")
{
    return peerChannel(id, peer.uid,
                       ", \"enabled\": true, \"hit\": \"" + peer.hit + "\", \"cert_digest\": \"" + peer.digest + "\"" +
                           extra);
}

// The own channels (own peer id 1, own LAN devices, ownExtra in the own
// "peer" channel) and the given peer and further channels.
void apply(const std::string& peers, const std::string& devices = "{}", const std::string& channels = "",
           const std::string& ownExtra = "")
{
    std::string own = kOwnUid;
    std::string text =
        "{\"nodrik:" + own + ":attributes\": {\"peer_id\": 1}, \"nodrik:" + own + ":devices\": " + devices + channels +
        peerChannel(1, own, ", \"enabled\": true, \"hit\": \"" + plugin().getHIT() + "\"" + ownExtra) + peers + "}";
    std::unique_ptr<JsonNode> config(JsonUtil::parse(text));
    ASSERT_NE(config, nullptr) << text;
    plugin().handleConfig(config.get());
}

hip_hit hitOf(const std::string& text)
{
    // The result of text_to_hit is not checked, so a text it cannot parse still yields a hip_hit.
    hip_hit hit {};
    text_to_hit(&hit, text.c_str());
    return hit;
}

// Derives the HIT's LSI with hit_to_lsi and prints it as dotted IPv4. The cases use it to ask the
// device map which HIT owns that LSI.
std::string lsiOf(const std::string& hit)
{
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, hitOf(hit));
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &lsi, text, sizeof text);
    return text;
}

// The HIT that owns the address, as text; "none" without one.
std::string ownerOf(const std::string& address)
{
    SockAddr sa(address);
    hip_hit out {};
    // Any nonzero return from hipcfg_deviceAddressToHit is reported as "none".
    if (hipcfg_deviceAddressToHit(sa.sockaddrConst(), &out) != 0)
        return "none";
    char text[HIT_TEXT_SIZE];
    hipcfg_hit_to_str(text, out);
    return text;
}

std::vector<std::string> allowedPairs()
{
    // Room for 8 pairs is plenty for these cases. The returned count bounds the loop.
    hip_hit first[8], second[8];
    int count = hipcfg_peers_allowed(first, second, 8);
    std::vector<std::string> pairs;
    for (int i = 0; i < count; ++i) {
        char a[HIT_TEXT_SIZE], b[HIT_TEXT_SIZE];
        hipcfg_hit_to_str(a, first[i]);
        hipcfg_hit_to_str(b, second[i]);
        pairs.push_back(std::string(a) + "," + b);
    }
    return pairs;
}

std::string pairOf(const std::string& x, const std::string& y)
{
    // Puts the HIT that hit_cmp orders first on the left, giving the expected text for one allowed
    // pair.
    return hit_cmp(hitOf(x), hitOf(y)) < 0 ? x + "," + y : y + "," + x;
}

std::vector<std::string> deviceUids()
{
    // A read lock is held while iterating the plug-in's device map, so the map is not read while
    // it is being replaced. The cases compare the result against sorted lists.
    RwLockGuard hold(&hipCfgLock, false);
    std::vector<std::string> uids;
    for (const auto& [uid, device] : plugin().getNodrikConfigs())
        uids.push_back(uid);
    return uids;
}

NodrikConfig device(const std::string& uid)
{
    RwLockGuard hold(&hipCfgLock, false);
    // The NodrikConfig is returned by value, so the caller keeps a copy after the lock is
    // released. at() throws for an unknown uid.
    return plugin().getNodrikConfigs().at(uid);
}

class HipConfigPluginConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An own-only configuration withdraws whatever peers the previous case applied. The
        // closings this schedules are then run, one pending close request is taken, and only
        // afterwards is closed cleared, so none of this leaks into the case.
        apply(""); // only the own device
        hipcfg_executeIfNeeded(nullptr);
        hip_hit drop;
        hipcfg_getAssociationsToClose(&drop);
        closed.clear();
    }
};

TEST_F(HipConfigPluginConfig, TwoPeersArePublishedIntoTheEngineTables)
{
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    apply(peerChannel(2, a, ", \"underlay_ip\": \"192.0.2.8\"") + peerChannel(3, b));
    const std::string own = plugin().getHIT();

    // Each peer is allowed only with the own HIT; the two peers are not paired with each other.
    // Both lists are sorted because the engine's order is not part of the check.
    std::vector<std::string> pairs = allowedPairs();
    std::sort(pairs.begin(), pairs.end());
    std::vector<std::string> expected = {pairOf(own, a.hit), pairOf(own, b.hit)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pairs, expected);

    PeerRecord* records = nullptr;
    int count = hipcfg_getPeerNodes(&records);
    // Every record, including the own one, must carry r1_gen_counter 10 and algorithm 0.
    ASSERT_EQ(count, 3); // the own record and the two peers
    std::map<std::string, std::string> names;
    for (int i = 0; i < count; ++i) {
        char text[HIT_TEXT_SIZE];
        hipcfg_hit_to_str(text, records[i].hit);
        names[text] = records[i].name;
        EXPECT_EQ(records[i].r1_gen_counter, 10u);
        EXPECT_EQ(records[i].algorithm, 0);
    }
    free(records);
    EXPECT_EQ(names[a.hit], a.uid);
    EXPECT_EQ(names[b.hit], b.uid);

    EXPECT_EQ(ownerOf(lsiOf(a.hit)), a.hit);
    EXPECT_EQ(ownerOf(lsiOf(b.hit)), b.hit);
    std::string cert = device(a.uid).getCert();
    // The stored certificate counts as a match if it is a non-empty leading part of the PEM that
    // was written.
    EXPECT_TRUE(!cert.empty() && a.pem.compare(0, cert.size(), cert) == 0) << cert;
    EXPECT_EQ(device(a.uid).getPeerId(), 2u);

    // The peer is reached at its underlay address through its LSI.
    sockaddr_storage out[2] {};
    SockAddr lsi(lsiOf(a.hit));
    // With room for 2 addresses, exactly 1 comes back: the underlay_ip given in the channel.
    EXPECT_EQ(hipcfg_nodrik2Llip(lsi.sockaddrConst(), out, 2, 1), 1);
    EXPECT_EQ(SockAddr(reinterpret_cast<sockaddr*>(&out[0])).toString(), "192.0.2.8");
}

TEST_F(HipConfigPluginConfig, PeersThatLeaveAreWithdrawnAndScheduledForClosingInOrder)
{
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    apply(peerChannel(2, a) + peerChannel(3, b));
    // Peer a gets an IPv6 network of its own.
    NodrikConfig withNetwork = device(a.uid);
    // An overlay policy with an IPv6 /48 is added to a copy of the peer's config. The copy is
    // pushed back through updateHipConfig under the write lock, so the network maps to the peer's
    // HIT.
    withNetwork.getOverlayPolicies().insert(OverlayPolicyItem("7", "2001:db8:8::/48"));
    {
        RwLockGuard hold(&hipCfgLock, true);
        plugin().updateHipConfig(withNetwork, false);
    }
    EXPECT_EQ(ownerOf("2001:db8:8::1"), a.hit);

    // Removing both peers withdraws their device entries, pairs, LSI and network mappings and peer
    // records at once. Closing the tunnels is only scheduled at this point.
    apply("");
    EXPECT_EQ(deviceUids(), std::vector<std::string> {kOwnUid});
    EXPECT_EQ(allowedPairs(), std::vector<std::string> {});
    EXPECT_EQ(ownerOf(lsiOf(a.hit)), "none");
    EXPECT_EQ(ownerOf("2001:db8:8::1"), "none");
    PeerRecord* records = nullptr;
    EXPECT_EQ(hipcfg_getPeerNodes(&records), 1);
    free(records);

    EXPECT_EQ(closed, std::vector<std::string> {});
    // The scheduled closings run here, in uid order ("…#8" before "…#9"). The second run adds
    // nothing, so each closing is performed once.
    hipcfg_executeIfNeeded(nullptr);
    EXPECT_EQ(closed, (std::vector<std::string> {a.hit, b.hit})); // uid order
    hipcfg_executeIfNeeded(nullptr);
    EXPECT_EQ(closed.size(), 2u);
}

TEST_F(HipConfigPluginConfig, AChangedHitLeavesNothingOfTheOldOne)
{
    const Peer& a = world().peer8;
    // The channel has no cert_digest, so the HIT comes only from the given text.
    auto withHit = [&](const std::string& hit) {
        return peerChannel(2, a.uid, ", \"enabled\": true, \"underlay_ip\": \"192.0.2.8\", \"hit\": \"" + hit + "\"");
    };
    apply(withHit("2001:10::8"));
    EXPECT_EQ(ownerOf(lsiOf("2001:10::8")), "2001:10::8");
    apply(withHit(a.hit));
    EXPECT_EQ(ownerOf(lsiOf("2001:10::8")), "none");
    EXPECT_EQ(ownerOf(lsiOf(a.hit)), a.hit);
    EXPECT_EQ(allowedPairs(), std::vector<std::string> {pairOf(plugin().getHIT(), a.hit)});
    hi_node* node = new_hi_node();
    // -1 means no record exists under the old HIT.
    EXPECT_EQ(hipcfg_getPeerNode(node, hitOf("2001:10::8")), -1);
    sockaddr_storage out[1];
    SockAddr old("2001:10::8");
    // 0 addresses come back for the old HIT's address.
    EXPECT_EQ(hipcfg_nodrik2Llip(old.sockaddrConst(), out, 1, 1), 0);

    // A HIT text in another than the canonical form is taken as no HIT.
    apply(withHit("2001:0010::8"));
    EXPECT_EQ(allowedPairs(), std::vector<std::string> {});
    EXPECT_EQ(hipcfg_getPeerNode(node, hitOf("2001:10::8")), -1);
    EXPECT_EQ(hipcfg_nodrik2Llip(old.sockaddrConst(), out, 1, 1), 0);
    PeerRecord* records = nullptr;
    // A non-canonical HIT text counts as no HIT at all: no pair, no underlay address and no peer
    // record.
    EXPECT_EQ(hipcfg_getPeerNodes(&records), 1); // the own record alone
    free(records);
    free_hi_node(node);
}

// The same host under a new device id: one record, under the new id, and its
// HIT stays published with no tunnel closed. A new id with a new host
// withdraws the old one.
TEST_F(HipConfigPluginConfig, APeerWhoseIdChangesLeavesNoRecordUnderTheOldOne)
{
    const Peer& a = world().peer8;
    const std::string own = plugin().getHIT();
    apply(peerChannel(2, a));
    const std::string renamed = a.uid + "-renamed";
    apply(peerChannel(2, renamed,
                      ", \"enabled\": true, \"hit\": \"" + a.hit + "\", \"cert_digest\": \"" + a.digest + "\""));
    std::vector<std::string> expected = {kOwnUid, renamed};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(deviceUids(), expected);
    EXPECT_EQ(allowedPairs(), std::vector<std::string> {pairOf(own, a.hit)});
    EXPECT_EQ(ownerOf(lsiOf(a.hit)), a.hit);
    PeerRecord* records = nullptr;
    ASSERT_EQ(hipcfg_getPeerNodes(&records), 2);
    std::vector<std::string> names = {records[0].name, records[1].name};
    free(records);
    EXPECT_NE(std::find(names.begin(), names.end(), renamed), names.end());
    hipcfg_executeIfNeeded(nullptr);
    EXPECT_EQ(closed, std::vector<std::string> {});

    const Peer& b = world().peer9;
    // Peer id 2 now names a different host with a different HIT, so the old HIT is withdrawn and
    // is the only one closed.
    apply(peerChannel(2, b));
    expected = {kOwnUid, b.uid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(deviceUids(), expected);
    EXPECT_EQ(allowedPairs(), std::vector<std::string> {pairOf(own, b.hit)});
    hipcfg_executeIfNeeded(nullptr);
    EXPECT_EQ(closed, std::vector<std::string> {a.hit});
}

TEST_F(HipConfigPluginConfig, PoliciesMapNetworksToPeersAndNameThePeersToConnectTo)
{
    // Group 1 holds the own LAN 10.1.0.0/24, group 2 the host 10.2.0.5 behind
    // peer 5; one policy between them on overlay 7.
    const Peer& a = world().peer8;
    apply(peerChannel(5, a), R"({"d1": {"ip": "10.1.0.0/24"}})",
          std::string(", \"nodrik:") + kOwnUid +
              R"(:policy": {"pol": {"device_groups": [1, 2], "overlay": 7}},
              "overlay:7:attributes": {"name": "seven"},
              "device_group:1:attributes": {"d1": {"peer_id": 1, "ip": "10.1.0.0/24"}},
              "device_group:2:attributes": {"d2": {"peer_id": 5, "ip": "10.2.0.5/32"}})");
    // Only the /32 host in group 2 maps to the peer. A neighbouring address maps to no one, and
    // addresses in the own LAN map to the own HIT.
    EXPECT_EQ(ownerOf("10.2.0.5"), a.hit);
    EXPECT_EQ(ownerOf("10.2.0.6"), "none");
    EXPECT_EQ(ownerOf("10.1.0.9"), plugin().getHIT());

    sockaddr_storage* peers = nullptr;
    int count = 0;
    ASSERT_EQ(hipcfg_getAutoConnectPeers(&peers, &count), 0);
    ASSERT_EQ(count, 1);
    hip_hit first {};
    // Auto-connect entries are IPv6 socket addresses whose address bytes are the peer's HIT.
    memcpy(first.data(), &reinterpret_cast<sockaddr_in6*>(&peers[0])->sin6_addr, 16);
    EXPECT_EQ(first, hitOf(a.hit));
    free(peers);
}

TEST_F(HipConfigPluginConfig, TheMiddleOfTwoPoliciesInOneOverlayKeepsBothPeers)
{
    // The own LAN is group 2; peer 8 serves group 1, peer 9 group 3; overlay 7
    // carries the policies 1-2 and 2-3.
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    apply(peerChannel(5, a) + peerChannel(6, b), R"({"d2": {"ip": "10.1.0.0/24"}})",
          std::string(", \"nodrik:") + kOwnUid +
              R"(:policy": {"p12": {"device_groups": [1, 2], "overlay": 7},
                            "p23": {"device_groups": [2, 3], "overlay": 7}},
              "overlay:7:attributes": {"name": "seven"},
              "device_group:1:attributes": {"d1": {"peer_id": 5, "ip": "10.2.0.5/32"}},
              "device_group:2:attributes": {"d2": {"peer_id": 1, "ip": "10.1.0.0/24"}},
              "device_group:3:attributes": {"d3": {"peer_id": 6, "ip": "10.3.0.5/32"}})");

    sockaddr_storage* peers = nullptr;
    int count = 0;
    ASSERT_EQ(hipcfg_getAutoConnectPeers(&peers, &count), 0);
    std::vector<std::string> hits;
    for (int i = 0; i < count; ++i) {
        char text[HIT_TEXT_SIZE];
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peers[i])->sin6_addr, text, sizeof text);
        hits.push_back(text);
    }
    free(peers);
    // The own group sits in the middle of both policies, so both peers are named to connect to.
    // The expected order is peer 8, then peer 9.
    EXPECT_EQ(hits, (std::vector<std::string> {a.hit, b.hit}));

    {
        RwLockGuard hold(&hipCfgLock, true);
        plugin().writePeerStatus();
    }
    std::string status = testsupport::readFile(world().dir.file("peers"));
    // The status file lists the own uid and both peers as underlay policy partners of the local
    // side, while peer1 lists only the own uid.
    EXPECT_NE(status.find("local.overlay1.ul_pols=" + std::string(kOwnUid) + "," + a.uid + "," + b.uid + "\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("peer1.overlay1.ul_pols=" + std::string(kOwnUid) + "\n"), std::string::npos) << status;
}

TEST_F(HipConfigPluginConfig, EnabledFlagAndPeerIdAreReadStrictly)
{
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    apply(peerChannel(2, a.uid, ", \"hit\": \"" + a.hit + "\"") + ", \"peer:x7:attributes\": {\"nodrik_uid\": \"" +
          b.uid + "\", \"enabled\": true, \"hit\": \"" + b.hit + "\"}");
    // Without "enabled" the peer counts as disabled.
    EXPECT_FALSE(device(a.uid).isEnabled());
    EXPECT_TRUE(device(b.uid).isEnabled());
    // A peer id that is not a number ("x7") still files the device, but with peer id 0.
    EXPECT_EQ(device(b.uid).getPeerId(), 0u);
}

TEST_F(HipConfigPluginConfig, APeerRecordWithoutADeviceIdIsSkippedAndTheOthersStay)
{
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    testsupport::LogCapture log;
    apply(peerChannel(2, a) + ", \"peer:3:attributes\": {\"enabled\": true, \"hit\": \"" + b.hit + "\"}");
    // A record without nodrik_uid is skipped with exactly one warning. It is not filed under an
    // empty uid, and its HIT does not bring in b's uid.
    EXPECT_EQ(log.count("WARNING", "skipping a peer record without a device id"), 1);
    auto filed = [](const std::string& uid) {
        std::vector<std::string> uids = deviceUids();
        return std::count(uids.begin(), uids.end(), uid);
    };
    EXPECT_EQ(filed(""), 0);
    EXPECT_EQ(filed(b.uid), 0);
    EXPECT_EQ(device(a.uid).getHit(), a.hit);

    // The record with its id again is filed as any other.
    apply(peerChannel(2, a) + peerChannel(3, b));
    EXPECT_EQ(filed(b.uid), 1);
    EXPECT_EQ(filed(""), 0);
}

TEST_F(HipConfigPluginConfig, HaActiveHitChangesLeaveTheLastPreviousHitToClose)
{
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    const std::string haA = "2001:10::1a", haA2 = "2001:10::2a", haB = "2001:10::1b";
    // Builds an "ha" member with the given HIT and a fixed IP.
    auto ha = [](const std::string& hit) { return ", \"ha\": {\"hit\": \"" + hit + "\", \"ip\": \"192.0.2.1\"}"; };
    hip_hit out {};

    apply(peerChannel(2, a, ha(haA)));
    ASSERT_EQ(hipcfg_getAssociationsToClose(&out), 1); // gaining an HA HIT closes the plain one
    EXPECT_EQ(out, hitOf(a.hit));

    // Moving to a new HA HIT asks to close the previous HA HIT.
    apply(peerChannel(2, a, ha(haA2)));
    ASSERT_EQ(hipcfg_getAssociationsToClose(&out), 1);
    EXPECT_EQ(out, hitOf(haA));

    // Two changes in one configuration: the later channel's request stays.
    apply(peerChannel(2, a, ha(haA)) + peerChannel(3, b, ha(haB)));
    ASSERT_EQ(hipcfg_getAssociationsToClose(&out), 1);
    EXPECT_EQ(out, hitOf(b.hit));
    EXPECT_EQ(hipcfg_getAssociationsToClose(&out), 0);
}

TEST_F(HipConfigPluginConfig, TheOwnUserAuthIsReportedOnEveryFullConfiguration)
{
    hipcfgtest::RecordingDispatcher client;
    auto userAuth = [](const char* enabled) { return std::string(", \"user_auth\": {\"enabled\": ") + enabled + "}"; };
    // A peer's user_auth is no report of ours; the same own value is reported again.
    apply(peerChannel(2, world().peer8, userAuth("true")), "{}", "", userAuth("true"));
    apply("", "{}", "", userAuth("true"));
    apply("", "{}", "", userAuth("false"));
    apply("");
    const std::string marker = "{\"msg\": \"marker\"}\n";
    // The marker goes through the same writer after the reports, so reading up to it collects
    // every report sent before it.
    MapClientFifoWriter::getInstance()->sendMessage(marker);
    std::vector<std::string> reports;
    for (const std::string& text : client.textsThrough(marker)) {
        if (text.find("user_auth") != std::string::npos)
            reports.push_back(text);
    }
    EXPECT_EQ(reports, (std::vector<std::string> {"{\"msg\": \"user_auth\", \"enabled\": true}\n",
                                                  "{\"msg\": \"user_auth\", \"enabled\": true}\n",
                                                  "{\"msg\": \"user_auth\", \"enabled\": false}\n"}));
    EXPECT_FALSE(device(kOwnUid).isUAuthEnabled());
}

TEST_F(HipConfigPluginConfig, ScheduledClosingSkipsATextThatIsNoHit)
{
    HipConfigCommand::schedule("2001:10::1");
    HipConfigCommand::schedule("not a hit");
    // The 32-digit form without colons is accepted and closed under its canonical text,
    // "2001:10::2". Only "not a hit" fails, with one error, and the valid HITs are closed in
    // scheduling order.
    HipConfigCommand::schedule("20010010000000000000000000000002");
    testsupport::LogCapture log;
    hipcfg_executeIfNeeded(nullptr);
    EXPECT_EQ(log.count("ERROR", "Cannot parse HIT of tunnel scheduled for closing"), 1);
    EXPECT_EQ(closed, (std::vector<std::string> {"2001:10::1", "2001:10::2"}));
}

TEST_F(HipConfigPluginConfig, VerifyCertChecksChainHitAndCachesTheResult)
{
    const Peer& a = world().peer8;
    const Peer& expired = world().expired;
    const Peer& foreign = world().foreign;
    apply(peerChannel(2, a) + peerChannel(3, expired) + peerChannel(4, foreign));

    {
        testsupport::LogCapture log(BasicLog::DEBUG);
        // -1 means rejected. The expired certificate fails the date check, then the chain check,
        // then the overall verdict, each logged once.
        EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(expired.hit)), -1);
        EXPECT_EQ(log.count("ERROR", "Rejecting expired cert"), 1);
        EXPECT_EQ(log.count("ERROR", "Error verifying signature against cert chain"), 1);
        EXPECT_EQ(log.count("ERROR", "Cert not verified"), 1);
    }
    {
        testsupport::LogCapture log;
        // 0 means the certificate verifies but its key's HIT differs from the HIT it was asked
        // for.
        EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(foreign.hit)), 0);
        EXPECT_EQ(log.count("WARNING", "HIT does not match"), 1);
    }
    {
        testsupport::LogCapture log(BasicLog::DEBUG);
        EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), 1);
        // The first check accepts two certificates, the CA and the peer. The second check logs no
        // acceptance, so its result comes from the cache.
        EXPECT_EQ(log.count("DEBUG", "accepting cert"), 2); // CA and peer
        log.clear();
        EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), 1);
        EXPECT_EQ(log.count("DEBUG", "accepting cert"), 0); // from the cache
    }
    {
        testsupport::LogCapture log;
        // A HIT known to no peer gives -1 and a "peer not found" warning.
        EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf("2001:10::99")), -1);
        EXPECT_EQ(log.count("WARNING", "peer not found"), 1);
    }
}

TEST_F(HipConfigPluginConfig, ACachedVerificationIsMadeAgainAfterTheCaFolderChanges)
{
    const Peer& a = world().peer8;
    apply(peerChannel(2, a));
    ASSERT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), 1);

    // The CA that signed the peer leaves the folder: the cache no longer holds.
    std::string folder = world().dir.file("ca-certs");
    // After moving the CA out, the folder is rehashed so that OpenSSL's hash-named lookup links
    // match its contents. The cached success is then not reused and the check fails.
    fs::rename(folder + "/test-ca.pem", world().dir.file("test-ca.pem"));
    testsupport::TestCa::run({"openssl", "rehash", folder});
    EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), -1);

    // Restoring and rehashing the CA makes the same HIT verify again, with 1.
    fs::rename(world().dir.file("test-ca.pem"), folder + "/test-ca.pem");
    testsupport::TestCa::run({"openssl", "rehash", folder});
    EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), 1);
}

TEST_F(HipConfigPluginConfig, HaHitIsAcceptedOnlyAsTheHitOfTheHaKey)
{
    const Peer& a = world().peer8;
    EVP_PKEY* key = EVP_RSA_gen(2048);
    std::string pubkey = pemText([&](BIO* out) { PEM_write_bio_PUBKEY(out, key); });
    EVP_PKEY_free(key);
    hi_node* record = new_hi_node();
    hip_hit haHit {};
    std::string haText;
    // The HA HIT is derived from a fresh key the same way the plug-in does. record only holds what
    // getHITFromPubkey fills and is freed at once.
    ASSERT_EQ(getHITFromPubkey(pubkey, &haHit, &haText, record), 0);
    free_hi_node(record);
    std::string escaped;
    // Newlines become the two characters \n so that the PEM fits in a JSON string.
    for (char c : pubkey)
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);

    auto ha = [&](const std::string& hit, const std::string& key) {
        return ", \"ha\": {\"hit\": \"" + hit + "\", \"pubkey\": \"" + key + "\", \"ip\": \"192.0.2.1\"}";
    };
    apply(peerChannel(2, a, ha(haText, escaped)));
    // The HA HIT matching the HA key verifies with 1, and a public key is handed out for it.
    EXPECT_EQ(hipcfg_verifyCert(nullptr, haHit), 1);
    EVP_PKEY* handed = hipcfg_peerHitToPubKey(haHit);
    EXPECT_NE(handed, nullptr);
    EVP_PKEY_free(handed);

    apply(peerChannel(2, a, ha("2001:10::77", escaped)));
    // A HIT that is not the HA key's gives 0, like a HIT mismatch. With an empty key it gives -1.
    EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf("2001:10::77")), 0);
    apply(peerChannel(2, a, ha("2001:10::77", "")));
    EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf("2001:10::77")), -1);
}

TEST_F(HipConfigPluginConfig, ACertDigestThatIsNoSha1NamesNoFile)
{
    const Peer& a = world().peer8;
    world().dir.write("x", a.pem);
    // The three digests are a path out of the folder, a path that reaches the real file, and 40
    // upper-case hex digits. Each is refused with one error, no certificate or digest is stored,
    // and verification gives -1.
    for (const std::string& digest : {std::string("../x"), "../peer_certs/" + a.digest, std::string(40, 'A')}) {
        SCOPED_TRACE(digest);
        testsupport::LogCapture log;
        apply(peerChannel(2, a.uid,
                          ", \"enabled\": true, \"hit\": \"" + a.hit + "\", \"cert_digest\": \"" + digest + "\""));
        EXPECT_EQ(device(a.uid).getCert(), "");
        EXPECT_EQ(device(a.uid).getCertDigest(), "");
        EXPECT_EQ(log.count("ERROR", "invalid cert_digest, peer gets no certificate"), 1);
        EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), -1);
    }
    // A peer without "hit" takes the HIT of its certificate.
    apply(peerChannel(2, a.uid, ", \"enabled\": true, \"cert_digest\": \"" + a.digest + "\""));
    EXPECT_EQ(device(a.uid).getHit(), a.hit);
    EXPECT_EQ(hipcfg_verifyCert(nullptr, hitOf(a.hit)), 1);
    EVP_PKEY* key = hipcfg_peerHitToPubKey(hitOf(a.hit));
    EXPECT_NE(key, nullptr);
    EVP_PKEY_free(key);
}

TEST_F(HipConfigPluginConfig, StatusFilesShowTheAppliedConfiguration)
{
    const Peer& a = world().peer8;
    const Peer& b = world().peer9;
    // Peer a gets an underlay_ip, peer b an ip_nat, and one overlay channel carries a VLAN policy,
    // so both status writers have something to show.
    apply(peerChannel(2, a, ", \"underlay_ip\": \"192.0.2.8\"") + peerChannel(3, b, ", \"ip_nat\": \"198.51.100.9\"") +
          ", \"overlay:7:attributes\": {\"enabled\": true, \"name\": \"seven\", \"vlan_policy\": {\"allow_tagged\": "
          "false}}");
    {
        // Both writers run under the write lock, as they read and publish the applied tables.
        RwLockGuard hold(&hipCfgLock, true);
        plugin().writePeerStatus();
        plugin().writeHipState();
    }
    std::string peers = testsupport::readFile(world().dir.file("peers"));
    EXPECT_NE(peers.find("local.nkuid=BHI@32473#7\n"), std::string::npos) << peers;
    // Peers are numbered from 1 in the status file. Peer 8 comes first, followed directly by its
    // HIT line.
    EXPECT_NE(peers.find("peer1.nkuid=BHI@32473#8\npeer1.hit=" + a.hit + "\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("peer2.ip_nat=198.51.100.9\n"), std::string::npos) << peers;
    std::string count, ip;
    StatusVars::instance().get(count, "peers.count");
    StatusVars::instance().get(ip, "peers.2.ip");
    // StatusVars mirrors the file: two peers, and peer 2's ip is its ip_nat address.
    EXPECT_EQ(count, "2");
    EXPECT_EQ(ip, "198.51.100.9");

    std::string state = testsupport::readFile(world().dir.file("hip.state"));
    EXPECT_NE(state.find("   [" + a.hit + "]=192.0.2.8 \n"), std::string::npos) << state;
    EXPECT_NE(state.find("   [" + lsiOf(a.hit) + "/32]=" + a.hit + "\n"), std::string::npos) << state;
    EXPECT_NE(state.find("_vlan_configs:\n   { ovl_id: 7,"), std::string::npos) << state;

    // The dumps write nothing unless TRACE is on.
    testsupport::LogCapture quiet(BasicLog::DEBUG);
    plugin().showConfig("nkconfig");
    plugin().showConfig("hipconfig");
    EXPECT_EQ(quiet.lines(), std::vector<std::string> {});
    testsupport::LogCapture log(BasicLog::TRACE);
    plugin().showConfig("nkconfig");
    EXPECT_EQ(log.count("TRACE", "nodrik config:"), 1);
    // At TRACE level, the nkconfig dump logs one header and one NodrikConfig::log line per device
    // (own, a and b). The hipconfig dump logs three IPv4 device map lines.
    EXPECT_EQ(log.count("TRACE", "NodrikConfig::log"), 3);
    plugin().showConfig("hipconfig");
    EXPECT_EQ(log.count("TRACE", "showHipConfig::device_map_v4"), 3);
}

TEST_F(HipConfigPluginConfig, AnInvalidConfigurationChangesNothing)
{
    const Peer& a = world().peer8;
    apply(peerChannel(2, a));
    // This object has no own channels. handleConfig logs it as invalid, and the previous devices
    // stay as they were.
    std::unique_ptr<JsonNode> config(JsonUtil::parse("{\"peer:3:attributes\": {\"nodrik_uid\": \"x\"}}"));
    testsupport::LogCapture log;
    plugin().handleConfig(config.get());
    EXPECT_EQ(log.count("WARNING", "handleConfig() configuration invalid"), 1);
    EXPECT_EQ(deviceUids(), (std::vector<std::string> {kOwnUid, a.uid}));
}

} // namespace
