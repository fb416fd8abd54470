#pragma once

// Two daemons of an OverlayPair that take their whole configuration from the
// management server stand-in over TLS, with no configuration pipe: the
// stand-in listens at 10.77.0.1 (the bridge of a pair of layout Bridge, in
// the test program's own namespace), with a certificate of a server CA that each profile trusts beside the device
// CA, and serves both devices' channels (each own attributes channel managed)
// and the certificates their peer channels name. Each profile is made with
// `peeradm profile create`. No peer certificate is put into a profile: the
// daemons fetch them.
//
//   OverlayPair pair {OverlayPair::Layout::Bridge};
//   ManagedOverlay managed(pair);
//   managed.stage();                          // before start
//   auto server = managed.startServer();
//   pair.a().start(); pair.b().start();       // or managed.startBoth()

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"
#include "support/ManagementServerStandin.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"

namespace overlaytest {

// SHA-1 of a file's bytes: certificates travel by this digest.
inline std::string fileDigest(const std::string& path)
{
    const testsupport::ChildResult result = testsupport::runProgram({"sha1sum", path});
    return result.out.substr(0, 40);
}

class ManagedOverlay {
public:
    static constexpr const char* kServerAddress = "10.77.0.1:8096";
    static constexpr const char* kServerUrl = "https://10.77.0.1:8096";

    explicit ManagedOverlay(OverlayPair& pair) : pair_(pair)
    {
        a_.deviceId = "4711";
        a_.peerId = 1;
        b_.deviceId = "4712";
        b_.peerId = 2;
    }

    // Writes identity and settings of both nodes into their staging folders;
    // false with the reason in error().
    bool stage(const std::string& transforms = "11", const std::string& logLevel = "DEBUG")
    {
        if (!pair_.bridged()) {
            error_ = "the stand-in listens on the bridge of a pair of layout Bridge";
            return false;
        }
        if (!createProfile(pair_.a()) || !createProfile(pair_.b()) ||
            !stageNode(pair_.a(), a_, identity_, transforms, logLevel, error_) ||
            !stageNode(pair_.b(), b_, identity_, transforms, logLevel, error_))
            return false;
        serverCa_.issue("server", "/CN=m2", "IP:10.77.0.1");
        for (OverlayNode* node : {&pair_.a(), &pair_.b()})
            if (!trustCa(*node, "server-ca.pem", serverCa_.file("ca.pem"), error_))
                return false;
        a_.digest = fileDigest(pair_.a().profileDir() + "device.pem");
        b_.digest = fileDigest(pair_.b().profileDir() + "device.pem");
        return true;
    }

    // Adds a line ("key=value") to the node's nodrik.conf before start.
    static void addSetting(const OverlayNode& node, const std::string& line)
    {
        const std::string conf = node.profileDir() + "nodrik.conf";
        writeFile(conf, readFile(conf) + line + "\n");
    }

    // Both devices' channels as the server holds them: each peer channel with
    // its device's underlay address, each own attributes channel managed.
    std::unique_ptr<JsonNode> channels() const
    {
        const std::vector<OverlayMember> members = {{&a_, &pair_.a(), 1}, {&b_, &pair_.b(), 2}};
        const int overlay = OverlayTunnel::kOverlayId;
        std::unique_ptr<JsonNode> all(JsonUtil::parse(overlayConfiguration(0, members, {{1, 2}}, {1}, overlay)));
        std::unique_ptr<JsonNode> ofB(JsonUtil::parse(overlayConfiguration(1, members, {{1, 2}}, {0}, overlay)));
        for (const auto& [name, data] : ofB->asHash()->entries())
            if (name != "peer:2:attributes")
                all->asHash()->set(name, data->clone());
        for (const NodeIdentity* id : {&a_, &b_})
            all->asHash()->getHash("nodrik:" + id->uid + ":attributes")->setBool("managed", true);
        return all;
    }

    // The stand-in's scenario serving these channels, both certificates and
    // any further ones (digest to PEM text).
    std::string scenario(const JsonNode& served, const JsonHash* moreCertificates = nullptr) const
    {
        JsonHash certificates;
        if (moreCertificates)
            for (const auto& [digest, pem] : moreCertificates->entries())
                certificates.set(digest, pem->clone());
        certificates.setString(a_.digest, readFile(pair_.a().profileDir() + "device.pem"));
        certificates.setString(b_.digest, readFile(pair_.b().profileDir() + "device.pem"));
        return "{\"new_session\": {\"status\": \"success\", \"managed\": true, \"instance_uid\": \"i1\", "
               "\"version\": \"2.1.0\"}, \"shared_key\": \"k1\", \"channels\": " +
               served.toJson() + ", \"certificates\": " + certificates.toJson() + "}";
    }
    std::string scenario() const { return scenario(*channels()); }

    // The stand-in's options for these channels (and any more certificates):
    // the line protocol on port 8096 of 10.77.0.1, its HTTPS API too unless
    // the caller turns it off.
    testsupport::ManagementServerStandin::Options serverOptions(const JsonNode& served,
                                                                const JsonHash* moreCertificates = nullptr)
    {
        testsupport::ManagementServerStandin::Options options;
        options.cert = serverCa_.file("server.pem");
        options.key = serverCa_.file("server.key");
        options.clientCa = identity_.caCertificatePath();
        options.lines = true;
        options.listen = "10.77.0.1";
        writeFile(work_.file("scenario.json"), scenario(served, moreCertificates));
        options.scenario = work_.file("scenario.json");
        return options;
    }
    testsupport::ManagementServerStandin::Options serverOptions() { return serverOptions(*channels()); }

    // The stand-in with the line protocol only, listening until the object goes.
    std::unique_ptr<testsupport::ManagementServerStandin> startServer(const JsonNode& served,
                                                                      const JsonHash* moreCertificates = nullptr)
    {
        testsupport::ManagementServerStandin::Options options = serverOptions(served, moreCertificates);
        options.https = false;
        return std::make_unique<testsupport::ManagementServerStandin>(options);
    }
    std::unique_ptr<testsupport::ManagementServerStandin> startServer() { return startServer(*channels()); }

    // Whether the running daemon holds its whole configuration: the overlay
    // device up and the peer known.
    static bool configured(const OverlayNode& node) { return node.overlayDeviceUp() && hasVar(node, "peers.count=1"); }

    // What `peeradm service status` prints in the daemon's namespaces.
    static std::string status(const OverlayNode& node)
    {
        return inDaemon(node, {buildDir() + "/src/peeradm/peeradm", "service", "status"}).out;
    }

    // Starts both daemons and waits until each holds its whole configuration;
    // "" or what went wrong, with both logs.
    std::string startBoth()
    {
        for (OverlayNode* node : {&pair_.a(), &pair_.b()})
            if (!node->start())
                return node->name() + ": not started";
        for (OverlayNode* node : {&pair_.a(), &pair_.b()})
            if (!waitFor([&] { return configured(*node); }, 60))
                return node->name() + ": not configured\n" + node->statusVars() + logs();
        return "";
    }

    // How many of `count` pings from `from` to the LSI of `to` came back.
    static int pingsBack(const OverlayNode& from, const NodeIdentity& to, int count)
    {
        const std::string out =
            from.exec({"ping", "-c", std::to_string(count), "-i", "0.3", "-w", "20", to.lsi}, 30).out;
        const size_t at = out.find(" received");
        if (at == std::string::npos || at == 0)
            return 0;
        return std::atoi(out.substr(out.rfind(' ', at - 1) + 1).c_str());
    }

    // Whether 4 pings from `from` to the LSI of `to` all came back.
    static bool pingsAll(const OverlayNode& from, const NodeIdentity& to)
    {
        return from.exec({"ping", "-c", "4", "-i", "0.3", "-w", "20", to.lsi}).out.find(" 4 received") !=
               std::string::npos;
    }

    // The index of the first recorded line at or after `from` that holds
    // every part; -1 when there is none.
    static int lineIndex(const std::vector<std::string>& lines, const std::vector<std::string>& parts, int from = 0)
    {
        for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i)
            if (std::all_of(parts.begin(), parts.end(),
                            [&](const std::string& part) { return lines[i].find(part) != std::string::npos; }))
                return i;
        return -1;
    }

    const NodeIdentity& a() const { return a_; }
    const NodeIdentity& b() const { return b_; }
    const NodeIdentity& identity(const OverlayNode& node) const { return &node == &pair_.a() ? a_ : b_; }
    testsupport::TestCa& serverCa() { return serverCa_; }

    // Both daemons' logs and error output, for failure messages.
    std::string logs() const { return pairLogs(pair_); }

    const std::string& error() const { return error_; }

private:
    // Makes the node's profile as an administrator would, with `peeradm
    // profile create <node name> ostrel=<server>` on the node's staging folder
    // (mounted over /etc/qvr for that command alone, from an empty template);
    // the node then runs in the folder it made.
    bool createProfile(OverlayNode& node)
    {
        const std::string profiles = node.etcQvr() + "/profiles";
        fs::create_directories(profiles + "/.factory");
        const std::string peeradm = buildDir() + "/src/peeradm/peeradm";
        if (!run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                  "mount --bind \"$1\" /etc/qvr && exec \"$2\" profile create \"$3\" ostrel=\"$4\"", "sh",
                  node.etcQvr(), peeradm, node.name(), kServerAddress},
                 &error_))
            return false;
        for (const fs::directory_entry& entry : fs::directory_iterator(profiles)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory() && name.rfind("profile-", 0) == 0) {
                node.setProfileName(name);
                return true;
            }
        }
        error_ = "peeradm profile create made no profile folder in " + profiles;
        return false;
    }

    OverlayPair& pair_;
    testsupport::TestIdentity identity_;
    testsupport::TestCa serverCa_ {"Server CA"};
    testsupport::TempDir work_;
    NodeIdentity a_;
    NodeIdentity b_;
    std::string error_;
};

} // namespace overlaytest
