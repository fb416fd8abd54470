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

#include <cctype>
#include <string>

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
};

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
        return stageNode(pair_.a(), a_, logLevel) && stageNode(pair_.b(), b_, logLevel) && installPeer(pair_.a(), b_) &&
               installPeer(pair_.b(), a_);
    }

    const NodeIdentity& identity(const OverlayNode& node) const { return &node == &pair_.a() ? a_ : b_; }
    const NodeIdentity& peerOf(const OverlayNode& node) const { return &node == &pair_.a() ? b_ : a_; }
    OverlayNode& peerNode(const OverlayNode& node) { return &node == &pair_.a() ? pair_.b() : pair_.a(); }

    // The node's whole configuration; with `allowPeer` false the peer's
    // device is left out, so the node refuses its base exchange (a device
    // that is only disabled stays admitted: the policy stops its traffic).
    std::string configuration(const OverlayNode& node, bool allowPeer = true) const
    {
        const NodeIdentity& own = identity(node);
        const NodeIdentity& peer = peerOf(node);
        const OverlayNode& peerNode = &node == &pair_.a() ? pair_.b() : pair_.a();
        const std::string overlay = std::to_string(kOverlayId);
        // The own LSI is the local device of the node's group (1 for A, 2 for B).
        const int ownGroup = &node == &pair_.a() ? 1 : 2;
        return "{\"nodrik:" + own.uid + ":attributes\": {\"peer_id\": " + std::to_string(own.peerId) + "}, " +
               "\"nodrik:" + own.uid + ":devices\": {\"d" + std::to_string(ownGroup) + "\": {\"ip\": \"" + own.lsi +
               "/32\"}}, " + "\"nodrik:" + own.uid +
               ":policy\": {\"pol\": {\"device_groups\": [1, 2], \"overlay\": " + overlay + "}}, " +
               "\"overlay:" + overlay + ":attributes\": {\"enabled\": true, \"name\": \"tunnel\"}, " + group(1, a_) +
               ", " + group(2, b_) + ", " + peerChannel(own, true, "") +
               (allowPeer ? ", " + peerChannel(peer, true, ", \"underlay_ip\": \"" + peerNode.address() + "\"") : "") +
               "}";
    }

    // The configuration as the one-line "config" message of type "initial".
    std::string configMessage(const OverlayNode& node, bool allowPeer = true) const
    {
        return "{ \"msg\": \"config\",\"type\": \"initial\",\"config\":" + configuration(node, allowPeer) + "}\n";
    }

    // Where the running daemon keeps its configuration pipe: its run
    // directory, which is the profile folder unless set otherwise; empty when
    // no pipe appeared in time.
    static std::string configPipe(const OverlayNode& node, int seconds = 10)
    {
        std::string found;
        waitFor(
            [&] {
                for (const std::string& inside :
                     {std::string(OverlayNode::kProfile) + kConfigPipe, "/run/" + std::string(kConfigPipe)})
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
        const std::string pipe = configPipe(node);
        return !pipe.empty() && node.writeToPipe(pipe, configMessage(node, allowPeer));
    }

    // Starts both daemons with their configuration pipe and hands each its
    // configuration (a failure is a test failure); "" or why the build cannot
    // be tested this way.
    std::string startBoth()
    {
        for (OverlayNode* node : {&pair_.a(), &pair_.b()}) {
            node->addEnvironment("QVR_CONFIG_FIFO=1");
            if (!node->start())
                ADD_FAILURE() << node->name() << " did not start";
            if (configPipe(*node).empty())
                return "the daemon opens no configuration pipe in this build";
            if (!configure(*node))
                ADD_FAILURE() << node->name() << " took no configuration";
        }
        return "";
    }

    // Both daemons' logs and error output, for failure messages.
    std::string logs() const
    {
        return "\n--- a:\n" + pair_.a().log() + pair_.a().stderrText() + "\n--- b:\n" + pair_.b().log() +
               pair_.b().stderrText();
    }

    const std::string& error() const { return error_; }

private:
    bool stageNode(OverlayNode& node, NodeIdentity& id, const std::string& logLevel)
    {
        const std::string profile = node.profileDir();
        // The active profile, as peeradm finds it.
        writeFile(node.etcQvr() + "/profiles/.current", "default\n");
        writeFile(profile + "nodrik.conf", "log_level=" + logLevel + "\nlog_dest=hip.log\n");
        writeFile(profile + "hip.conf", "hip_port=10500\nhip_sa_transforms=9\nesp_sa_transforms=" + transforms_ +
                                            "\nkeep_alive_interval=5\n");
        if (!identity_.writeDevice(profile, id.deviceId) || !identity_.writeCaFolder(profile)) {
            error_ = identity_.error();
            return false;
        }
        id.uid = "BHI@32473#" + id.deviceId;
        const std::string pem = readFile(profile + "device.pem");
        hip_hit hit {};
        if (getHITFromCert(pem, &hit, &id.hit) != 0) {
            error_ = "no HIT in " + profile + "device.pem";
            return false;
        }
        uint32_t lsi = 0;
        hit_to_lsi(&lsi, hit);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &lsi, text, sizeof text);
        id.lsi = text;
        testsupport::ChildResult digest = testsupport::runProgram(
            {"openssl", "x509", "-in", profile + "device.pem", "-noout", "-fingerprint", "-sha1"});
        // "sha1 Fingerprint=AB:CD:..." (the prefix's case differs between versions)
        std::string hex;
        for (char c : digest.out.substr(digest.out.find('=') + 1))
            if (std::isxdigit(static_cast<unsigned char>(c)))
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (hex.size() != 40) {
            error_ = "no SHA-1 fingerprint: " + digest.out + digest.err;
            return false;
        }
        id.digest = hex;
        return true;
    }

    bool installPeer(OverlayNode& node, const NodeIdentity& peer)
    {
        const OverlayNode& other = &node == &pair_.a() ? pair_.b() : pair_.a();
        writeFile(node.profileDir() + "peer_certs/" + peer.digest, readFile(other.profileDir() + "device.pem"));
        return true;
    }

    std::string group(int id, const NodeIdentity& member) const
    {
        return "\"device_group:" + std::to_string(id) + ":attributes\": {\"d" + std::to_string(id) +
               "\": {\"peer_id\": " + std::to_string(member.peerId) + ", \"ip\": \"" + member.lsi + "/32\"}}";
    }

    std::string peerChannel(const NodeIdentity& peer, bool enabled, const std::string& extra) const
    {
        return "\"peer:" + std::to_string(peer.peerId) + ":attributes\": {\"nodrik_uid\": \"" + peer.uid +
               "\", \"enabled\": " + (enabled ? "true" : "false") + ", \"hit\": \"" + peer.hit +
               "\", \"cert_digest\": \"" + peer.digest + "\"" + extra + "}";
    }

    OverlayPair& pair_;
    std::string transforms_;
    testsupport::TestIdentity identity_;
    NodeIdentity a_;
    NodeIdentity b_;
    std::string error_;
};

} // namespace overlaytest
