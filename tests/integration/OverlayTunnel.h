#pragma once

// What two daemons of an OverlayPair need to find each other: one CA, a
// device certificate per node, each node's certificate in the other's
// peer_certs/ under its SHA-1 digest, a hip.conf with the transform lists, and
// each node's configuration (own device, the peer, one overlay, a device group
// per node holding its LSI and a policy between the groups), handed to the
// running daemon as a "config" message of type "initial" through its
// configuration pipe.
//
//   OverlayPair pair;
//   OverlayTunnel tunnel(pair);
//   tunnel.stage();                          // before start
//   pair.a().start(); pair.b().start();
//   tunnel.configure(pair.a()); tunnel.configure(pair.b());

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hip/hip_types.h"
#include "hipcfg/hipcfg_identity.h"
#include "integration/OverlayHarness.h"
#include "support/TestIdentity.h"

namespace overlaytest {

// The identity of one node as its peer's configuration names it.
struct NodeIdentity {
    std::string deviceId; // "4711"
    std::string uid; // "BHI@32473#4711"
    int peerId = 0; // its peer id in both configurations
    std::string hit;
    std::string lsi;
    std::string digest; // SHA-1 of the certificate, 40 lowercase hex digits
    // The underlay addresses the peer's configuration gives ("underlay_ips",
    // each as {"ip": ...}); empty: only the node's veth address ("underlay_ip").
    std::vector<std::string> underlay;
};

// The line every staged hip.conf carries so that idle tunnels send
// keepalives; a device ships without it.
inline constexpr const char* kHarnessKeepalive = "keep_alive_interval=5\n";

// Writes a node's identity and settings into its staging folder and fills
// id from them; false with the reason in error.
inline bool stageNode(OverlayNode& node, NodeIdentity& id, testsupport::TestIdentity& identity,
                      const std::string& transforms, const std::string& logLevel, std::string& error)
{
    const std::string profile = node.profileDir();
    // The active profile, as peeradm finds it.
    writeFile(node.etcQvr() + "/profiles/.current", node.profileName() + "\n");
    writeFile(profile + "nodrik.conf", "log_level=" + logLevel + "\nlog_dest=hip.log\n");
    // No transforms: both lists left out, as on a device the server has not
    // told its encryption yet.
    const std::string lists = transforms.empty() ? "" : "hip_sa_transforms=9\nesp_sa_transforms=" + transforms + "\n";
    writeFile(profile + "hip.conf", "udp_port=10500\n" + lists + kHarnessKeepalive);
    if (!identity.writeDevice(profile, id.deviceId) || !identity.writeCaFolder(profile)) {
        error = identity.error();
        return false;
    }
    id.uid = "BHI@32473#" + id.deviceId;
    const std::string pem = readFile(profile + "device.pem");
    hip_hit hit {};
    if (getHITFromCert(pem, &hit, &id.hit) != 0) {
        error = "no HIT in " + profile + "device.pem";
        return false;
    }
    uint32_t lsi = 0;
    hit_to_lsi(&lsi, hit);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &lsi, text, sizeof text);
    id.lsi = text;
    testsupport::ChildResult digest =
        testsupport::runProgram({"openssl", "x509", "-in", profile + "device.pem", "-noout", "-fingerprint", "-sha1"});
    // "sha1 Fingerprint=AB:CD:..." (the prefix's case differs between versions)
    std::string hex;
    for (char c : digest.out.substr(digest.out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c)))
            hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (hex.size() != 40) {
        error = "no SHA-1 fingerprint: " + digest.out + digest.err;
        return false;
    }
    id.digest = hex;
    return true;
}

// Leaves the harness's keepalive line out of the node's staged hip.conf, as
// the device ships it, and appends `extra` lines.
inline void shippedKeepalive(const OverlayNode& node, const std::string& extra = "")
{
    const std::string conf = node.profileDir() + "hip.conf";
    std::string text = readFile(conf);
    if (const size_t at = text.find(kHarnessKeepalive); at != std::string::npos)
        text.erase(at, std::string(kHarnessKeepalive).size());
    writeFile(conf, text + extra);
}

// Adds a further CA (its certificate file) to the node's ca-certs folder as
// `name`, beside the device CA that TestCa::installInto would replace; false
// with the reason in error.
inline bool trustCa(const OverlayNode& node, const std::string& name, const std::string& caFile, std::string& error)
{
    const std::string certs = node.profileDir() + "ca-certs";
    writeFile(certs + "/" + name, readFile(caFile));
    return run({"openssl", "rehash", certs}, &error);
}

// Puts the certificate of peer (staged on peerNode) where node's
// configuration names it by its digest.
inline void installPeerCert(const OverlayNode& node, const OverlayNode& peerNode, const NodeIdentity& peer)
{
    writeFile(node.profileDir() + "peer_certs/" + peer.digest, readFile(peerNode.profileDir() + "device.pem"));
}

// One device of an overlay as a node's configuration names it: the node's
// LSI is the one local device of device group `group`.
struct OverlayMember {
    const NodeIdentity* id;
    const OverlayNode* node;
    int group;
};

// The underlay addresses of a peer channel, as a JSON member behind a comma.
inline std::string underlayOf(const OverlayNode& node, const NodeIdentity& id)
{
    if (id.underlay.empty())
        return ", \"underlay_ip\": \"" + node.address() + "\"";
    std::string list;
    for (const std::string& address : id.underlay)
        list += std::string(list.empty() ? "" : ", ") + "{\"ip\": \"" + address + "\"}";
    return ", \"underlay_ips\": [" + list + "]";
}

// The whole configuration of members[own] on overlay `overlayId`: its own
// channels, its policies (those of `policies`, pairs of device groups, that
// name its group), the overlay, every member's device group, and the peer
// channels of the members in `peers` (the others with their underlay
// address). A member left out of `peers` is unknown to the node, which then
// refuses its base exchange.
inline std::string overlayConfiguration(size_t own, const std::vector<OverlayMember>& members,
                                        const std::vector<std::pair<int, int>>& policies,
                                        const std::vector<size_t>& peers, int overlayId)
{
    const NodeIdentity& self = *members.at(own).id;
    const std::string overlay = std::to_string(overlayId);
    const int group = members.at(own).group;
    std::string ownPolicies;
    for (const auto& [first, second] : policies) {
        if (first != group && second != group)
            continue;
        const std::string a = std::to_string(first), b = std::to_string(second);
        ownPolicies += std::string(ownPolicies.empty() ? "" : ", ") + "\"pol" + a + "-" + b +
                       "\": {\"device_groups\": [" + a + ", " + b + "], \"overlay\": " + overlay + "}";
    }
    std::string text = "{\"nodrik:" + self.uid + ":attributes\": {\"peer_id\": " + std::to_string(self.peerId) +
                       "}, \"nodrik:" + self.uid + ":devices\": {\"d" + std::to_string(group) + "\": {\"ip\": \"" +
                       self.lsi + "/32\"}}, \"nodrik:" + self.uid + ":policy\": {" + ownPolicies +
                       "}, \"overlay:" + overlay + ":attributes\": {\"enabled\": true, \"name\": \"tunnel\"}";
    for (const OverlayMember& member : members) {
        const std::string id = std::to_string(member.group);
        text += ", \"device_group:" + id + ":attributes\": {\"d" + id +
                "\": {\"peer_id\": " + std::to_string(member.id->peerId) + ", \"ip\": \"" + member.id->lsi + "/32\"}}";
    }
    for (size_t i = 0; i < members.size(); ++i) {
        const bool isSelf = i == own;
        if (!isSelf && std::find(peers.begin(), peers.end(), i) == peers.end())
            continue;
        const NodeIdentity& peer = *members[i].id;
        text += ", \"peer:" + std::to_string(peer.peerId) + ":attributes\": {\"nodrik_uid\": \"" + peer.uid +
                "\", \"enabled\": true, \"hit\": \"" + peer.hit + "\", \"cert_digest\": \"" + peer.digest + "\"" +
                (isSelf ? "" : underlayOf(*members[i].node, peer)) + "}";
    }
    return text + "}";
}

class OverlayTunnel {
public:
    static constexpr const char* kConfigPipe = "hipconfig-fifo";
    static constexpr int kOverlayId = 7;

    // `transforms` is the ESP list (esp_sa_transforms). The HIP list is 9:
    // the ESP-only suites (11, 12) cannot protect the control packets.
    explicit OverlayTunnel(OverlayPair& pair, std::string transforms = "11")
        : pair_(pair), transforms_(std::move(transforms))
    {
        a_.deviceId = "4711";
        a_.peerId = 1;
        b_.deviceId = "4712";
        b_.peerId = 2;
    }

    // Writes identity and settings of both nodes into their staging folders;
    // false with the reason in error().
    bool stage(const std::string& logLevel = "DEBUG")
    {
        if (!stageNode(pair_.a(), a_, identity_, transforms_, logLevel, error_) ||
            !stageNode(pair_.b(), b_, identity_, transforms_, logLevel, error_))
            return false;
        installPeerCert(pair_.a(), pair_.b(), b_);
        installPeerCert(pair_.b(), pair_.a(), a_);
        return true;
    }

    const NodeIdentity& identity(const OverlayNode& node) const { return &node == &pair_.a() ? a_ : b_; }
    // The underlay addresses the peer's configuration names for node.
    void setUnderlay(const OverlayNode& node, std::vector<std::string> addresses)
    {
        (&node == &pair_.a() ? a_ : b_).underlay = std::move(addresses);
    }
    const NodeIdentity& peerOf(const OverlayNode& node) const { return &node == &pair_.a() ? b_ : a_; }
    OverlayNode& peerNode(const OverlayNode& node) { return &node == &pair_.a() ? pair_.b() : pair_.a(); }

    // The node's whole configuration; with `allowPeer` false the peer's
    // device is left out, so the node refuses its base exchange (a device
    // that is only disabled stays admitted: the policy stops its traffic).
    std::string configuration(const OverlayNode& node, bool allowPeer = true) const
    {
        // The own LSI is the local device of the node's group (1 for A, 2 for B).
        const size_t own = &node == &pair_.a() ? 0 : 1;
        std::vector<size_t> peers;
        if (allowPeer)
            peers.push_back(1 - own);
        return overlayConfiguration(own, {{&a_, &pair_.a(), 1}, {&b_, &pair_.b(), 2}}, {{1, 2}}, peers, kOverlayId);
    }

    // The configuration as the one-line "config" message of type "initial".
    std::string configMessage(const OverlayNode& node, bool allowPeer = true) const
    {
        return initialConfigMessage(configuration(node, allowPeer));
    }

    // Where the running daemon keeps its configuration pipe: its run
    // directory, which is the profile folder unless set otherwise; empty when
    // no pipe appeared in time (a daemon opens it within a second or two; the
    // cap is far above that, for a loaded machine).
    static std::string configPipe(const OverlayNode& node, int seconds = 60)
    {
        std::string found;
        waitFor(
            [&] {
                for (const std::string& inside : {node.profile() + kConfigPipe, "/run/" + std::string(kConfigPipe)})
                    if (fs::is_fifo(node.path(inside)))
                        found = inside;
                return !found.empty();
            },
            seconds);
        return found;
    }

    // Hands the running daemon its configuration.
    bool configure(const OverlayNode& node, bool allowPeer = true) const
    {
        return sendConfiguration(node, configuration(node, allowPeer));
    }

    // A configuration as the one-line "config" message of type "initial".
    static std::string initialConfigMessage(const std::string& configuration)
    {
        return "{ \"msg\": \"config\",\"type\": \"initial\",\"config\":" + configuration + "}\n";
    }

    // Hands a running daemon a whole configuration, and waits until its
    // overlay device is ready for traffic.
    static bool sendConfiguration(const OverlayNode& node, const std::string& configuration)
    {
        const std::string pipe = configPipe(node);
        return !pipe.empty() && node.writeToPipe(pipe, initialConfigMessage(configuration)) &&
               waitFor([&] { return node.overlayDeviceUp(); }); // every 50 ms: each check starts a program
    }

    // Starts both daemons with their configuration pipe and hands each its
    // configuration (a failure is a test failure); "" or the daemon that
    // opened no configuration pipe.
    std::string startBoth()
    {
        for (OverlayNode* node : {&pair_.a(), &pair_.b()}) {
            node->addEnvironment("QVR_CONFIG_FIFO=1");
            if (!node->start())
                ADD_FAILURE() << node->name() << " did not start";
            if (configPipe(*node).empty())
                return node->name() + ": the daemon opened no configuration pipe \"hipconfig-fifo\"";
            if (!configure(*node))
                ADD_FAILURE() << node->name() << " took no configuration";
        }
        return "";
    }

    // Both daemons' logs and error output, for failure messages.
    std::string logs() const { return pairLogs(pair_); }

    const std::string& error() const { return error_; }

private:
    OverlayPair& pair_;
    std::string transforms_;
    testsupport::TestIdentity identity_;
    NodeIdentity a_;
    NodeIdentity b_;
    std::string error_;
};

// What the daemons of an OverlayHub need: identities, certificates and
// settings as for a pair, node i the one member of device group i + 1, and
// policies between device groups on the overlay of OverlayTunnel; every node
// knows every other as a peer.
//
//   OverlayHub hub;
//   HubTunnel tunnel(hub, {{1, 2}, {2, 3}});
//   tunnel.stage();                          // before start
//   hub.node(i).start(); tunnel.configure(i);
class HubTunnel {
public:
    HubTunnel(OverlayHub& hub, std::vector<std::pair<int, int>> policies, std::string transforms = "11")
        : hub_(hub), policies_(std::move(policies)), transforms_(std::move(transforms)), ids_(hub.size())
    {
        for (size_t i = 0; i < ids_.size(); ++i) {
            ids_[i].deviceId = std::to_string(4711 + i);
            ids_[i].peerId = static_cast<int>(i) + 1;
        }
    }

    // Writes identity and settings of every node into its staging folder;
    // false with the reason in error().
    bool stage(const std::string& logLevel = "DEBUG")
    {
        for (size_t i = 0; i < ids_.size(); ++i)
            if (!stageNode(hub_.node(i), ids_[i], identity_, transforms_, logLevel, error_))
                return false;
        for (size_t i = 0; i < ids_.size(); ++i)
            for (size_t j = 0; j < ids_.size(); ++j)
                if (i != j)
                    installPeerCert(hub_.node(i), hub_.node(j), ids_[j]);
        return true;
    }

    const NodeIdentity& identity(size_t i) const { return ids_.at(i); }

    std::string configuration(size_t i) const
    {
        std::vector<OverlayMember> members;
        std::vector<size_t> peers;
        for (size_t j = 0; j < ids_.size(); ++j) {
            members.push_back({&ids_[j], &hub_.node(j), static_cast<int>(j) + 1});
            if (j != i)
                peers.push_back(j);
        }
        return overlayConfiguration(i, members, policies_, peers, OverlayTunnel::kOverlayId);
    }

    // Hands the running daemon of node i its configuration.
    bool configure(size_t i) const { return OverlayTunnel::sendConfiguration(hub_.node(i), configuration(i)); }

    const std::string& error() const { return error_; }

private:
    OverlayHub& hub_;
    std::vector<std::pair<int, int>> policies_;
    std::string transforms_;
    testsupport::TestIdentity identity_;
    std::vector<NodeIdentity> ids_;
    std::string error_;
};

} // namespace overlaytest
