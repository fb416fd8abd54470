#pragma once

// Three daemons in a line, A - R - B: A and B are each joined by a veth pair
// only to R, on two underlay segments of their own, and R forwards nothing
// at the IP level, so A and B reach each other only through R relaying
// their HIP and ESP packets. R has relaying on and serves the pair; A and B
// find R as their relay in their configuration, and B's underlay address,
// which A's configuration names, is not routable from A.
//
//   OverlayRelayLine line;                 // namespaces, veths, addresses
//   RelayTunnel tunnel(line);
//   tunnel.stage();                        // before start
//   tunnel.start(line.r()); tunnel.start(line.a()); tunnel.start(line.b());

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"

namespace overlaytest {

class OverlayRelayLine {
public:
    OverlayRelayLine()
    {
        // The pid and a counter of this process; link names stay within 15 characters.
        const std::string tag = testsupport::uniqueKernelName("");
        a_ = std::make_unique<OverlayNode>("a", "ovla" + tag, "10.77.1.1");
        r_ = std::make_unique<OverlayNode>("r", "ovlr" + tag, "10.77.1.2");
        b_ = std::make_unique<OverlayNode>("b", "ovlb" + tag, "10.77.2.1");
        links_ = {{a_.get(), "ra" + tag}, {r_.get(), "ar" + tag}, {b_.get(), "rb" + tag}, {r_.get(), "br" + tag}};
        ok_ = run({"ip", "netns", "add", a_->netns()}, &error_) && run({"ip", "netns", "add", r_->netns()}, &error_) &&
              run({"ip", "netns", "add", b_->netns()}, &error_) &&
              run({"ip", "netns", "exec", r_->netns(), "sysctl", "-q", "-w", "net.ipv4.ip_forward=0"}, &error_) &&
              run({"ip", "netns", "exec", r_->netns(), "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=0"},
                  &error_) &&
              join(0, a_->address(), r_->address()) && join(2, b_->address(), rAddressB());
    }
    ~OverlayRelayLine()
    {
        // Daemons first: they hold links of their namespaces. Then the links,
        // waited for, before the namespaces.
        for (OverlayNode* node : {a_.get(), b_.get(), r_.get()})
            node->stop();
        // A veth pair goes with either end: the client's end is enough.
        for (size_t i = 0; i < links_.size(); i += 2)
            testsupport::removeLink(links_[i].second, links_[i].first->netns());
        for (OverlayNode* node : {a_.get(), r_.get(), b_.get()})
            run({"ip", "netns", "del", node->netns()}, nullptr);
    }
    OverlayRelayLine(const OverlayRelayLine&) = delete;
    OverlayRelayLine& operator=(const OverlayRelayLine&) = delete;

    // False when a namespace or a link could not be made; error() says why.
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    OverlayNode& a() { return *a_; }
    OverlayNode& r() { return *r_; }
    OverlayNode& b() { return *b_; }
    // R's address on B's segment (r().address() is the one on A's).
    static std::string rAddressB() { return "10.77.2.2"; }
    // R's ends of the two veth pairs, towards A and towards B.
    const std::string& rLinkToA() const { return links_[1].second; }
    const std::string& rLinkToB() const { return links_[3].second; }

private:
    // Links the pair links_[first], links_[first + 1] (a client's end, R's
    // end) and gives them their /24 addresses.
    bool join(size_t first, const std::string& clientAddress, const std::string& relayAddress)
    {
        const auto& [client, clientLink] = links_[first];
        const auto& [relay, relayLink] = links_[first + 1];
        return run({"ip", "link", "add", clientLink, "type", "veth", "peer", "name", relayLink}, &error_) &&
               run({"ip", "link", "set", clientLink, "netns", client->netns()}, &error_) &&
               run({"ip", "link", "set", relayLink, "netns", relay->netns()}, &error_) &&
               up(*client, clientLink, clientAddress) && up(*relay, relayLink, relayAddress);
    }

    bool up(const OverlayNode& node, const std::string& link, const std::string& address)
    {
        const std::string& ns = node.netns();
        return run({"ip", "-n", ns, "link", "set", "lo", "up"}, &error_) &&
               run({"ip", "-n", ns, "addr", "add", address + "/24", "dev", link}, &error_) &&
               run({"ip", "-n", ns, "link", "set", link, "up"}, &error_);
    }

    std::unique_ptr<OverlayNode> a_;
    std::unique_ptr<OverlayNode> r_;
    std::unique_ptr<OverlayNode> b_;
    // (node, link name) of each veth end: A's, R's towards A, B's, R's towards B.
    std::vector<std::pair<OverlayNode*, std::string>> links_;
    std::string error_;
    bool ok_ = false;
};

// What the three daemons of an OverlayRelayLine need: identities,
// certificates and settings as for a pair (every node holds every other's
// certificate), and configurations in which A (device group 1, peer 1) and
// B (group 3, peer 3) have a policy with each other, R (group 2, peer 2) is
// a relay, and one relay channel names R as the relay between A and B. Each
// client's configuration gives R's address on its own segment.
class RelayTunnel {
public:
    static constexpr const char* kRelayProbeInterval = "6";

    explicit RelayTunnel(OverlayRelayLine& line, std::string transforms = "11")
        : line_(line), transforms_(std::move(transforms))
    {
        for (size_t i = 0; i < ids_.size(); ++i) {
            ids_[i].deviceId = std::to_string(4711 + i);
            ids_[i].peerId = static_cast<int>(i) + 1;
        }
    }

    // Writes identity and settings of every node into its staging folder;
    // false with the reason in error(). The clients probe their relay.
    bool stage(const std::string& logLevel = "DEBUG")
    {
        for (size_t i = 0; i < ids_.size(); ++i)
            if (!stageNode(node(i), ids_[i], identity_, transforms_, logLevel, error_))
                return false;
        for (size_t i = 0; i < ids_.size(); ++i)
            for (size_t j = 0; j < ids_.size(); ++j)
                if (i != j)
                    installPeerCert(node(i), node(j), ids_[j]);
        for (OverlayNode* client : {&line_.a(), &line_.b()}) {
            const std::string conf = client->profileDir() + "hip.conf";
            writeFile(conf, readFile(conf) + "relay_probe_interval=" + kRelayProbeInterval + "\n");
        }
        return true;
    }

    const NodeIdentity& identity(const OverlayNode& n) const { return ids_.at(indexOf(n)); }

    // The node's whole configuration.
    std::string configuration(const OverlayNode& n) const
    {
        const size_t own = indexOf(n);
        std::vector<OverlayMember> members;
        std::vector<size_t> peers;
        for (size_t j = 0; j < ids_.size(); ++j) {
            members.push_back({&ids_[j], &node(j), static_cast<int>(j) + 1});
            if (j != own)
                peers.push_back(j);
        }
        std::string text = overlayConfiguration(own, members, {{1, 3}}, peers, OverlayTunnel::kOverlayId);
        if (own == 1) {
            const std::string attributes = "{\"peer_id\": " + std::to_string(ids_[1].peerId);
            replaceOnce(text, attributes + "}", attributes + ", \"relay\": true}");
        } else if (own == 2) {
            replaceOnce(text, "\"underlay_ip\": \"" + line_.r().address() + "\"",
                        "\"underlay_ip\": \"" + OverlayRelayLine::rAddressB() + "\"");
        }
        text.pop_back();
        return text + ", \"relay:1:attributes\": {\"group1\": [" + std::to_string(ids_[0].peerId) + "], \"group2\": [" +
               std::to_string(ids_[2].peerId) + "], \"relays\": [" + std::to_string(ids_[1].peerId) + "]}}";
    }

    // Starts the node with its configuration pipe (and extraArgs) and hands
    // it its configuration; "" or what went wrong (a test fails on it, and
    // the node shows its log when it is stopped).
    std::string start(OverlayNode& n, const std::vector<std::string>& extraArgs = {"-v"}) const
    {
        n.addEnvironment("QVR_CONFIG_FIFO=1");
        if (!n.start(extraArgs))
            ADD_FAILURE() << n.name() << " did not start";
        if (OverlayTunnel::configPipe(n).empty())
            return n.name() + ": the daemon opened no configuration pipe \"hipconfig-fifo\"";
        if (!OverlayTunnel::sendConfiguration(n, configuration(n)))
            ADD_FAILURE() << n.name() << " took no configuration";
        return "";
    }

    // The three daemons' logs and error output, for failure messages.
    std::string logs() const
    {
        std::string text;
        for (size_t i = 0; i < ids_.size(); ++i)
            text += "\n--- " + node(i).name() + ":\n" + node(i).log() + node(i).stderrText();
        return text;
    }

    const std::string& error() const { return error_; }

private:
    OverlayNode& node(size_t i) const { return i == 0 ? line_.a() : i == 1 ? line_.r() : line_.b(); }
    size_t indexOf(const OverlayNode& n) const { return &n == &line_.a() ? 0 : &n == &line_.r() ? 1 : 2; }

    // The configuration builder's text differs from what this class expects:
    // a test failure rather than a configuration that silently lacks a part.
    static void replaceOnce(std::string& text, const std::string& from, const std::string& to)
    {
        const size_t at = text.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no \"" << from << "\" in " << text;
            return;
        }
        text.replace(at, from.size(), to);
    }

    OverlayRelayLine& line_;
    std::string transforms_;
    testsupport::TestIdentity identity_;
    std::array<NodeIdentity, 3> ids_;
    std::string error_;
};

} // namespace overlaytest
