// The overlay demo: two `hip` daemons in namespaces of their own, joined by a
// veth pair, each taking its whole configuration from the management server
// stand-in over TLS; then what the stand-in saw, a ping across the overlay,
// `peeradm service status` and the state files on each side, and the same
// once the stand-in has stopped. Runs inside the test sandbox (scripts/run).
// With --hold it prints one "ready" line naming the namespaces, LSIs and
// daemon ids, and keeps everything up, the stand-in too, until its standard
// input closes (bench/tunnel.sh measures across it). While it holds, a line
// "io_workers N" on its standard input restarts both daemons with N io_worker
// threads (a "dataplane.conf" in each profile; 0 removes it) in the same
// namespaces, and a new "ready" line follows.
//
//   overlay-demo [--hold] [--transforms LIST] [--log-level LEVEL] [--hip-conf LINE]...

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "integration/DemoOptions.h"
#include "integration/ManagedOverlay.h"

namespace {

using overlaytest::ManagedOverlay;
using overlaytest::OverlayNode;
using overlaytest::OverlayPair;

void show(const std::string& where, const testsupport::ChildResult& result, const std::string& line)
{
    std::cout << "\n[" << where << "]$ " << line << "\n" << result.out << result.err;
    if (!result.exited || result.exitStatus != 0)
        std::cout << "(exit status " << result.exitStatus << ")\n";
    std::cout.flush();
}

// Starts both daemons and waits until each holds its configuration from the
// server; false when a daemon cannot be started. configured turns false when
// a daemon runs without it.
bool bringUp(OverlayPair& pair, bool& configured)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        if (!node->start()) {
            std::cerr << "overlay-demo: cannot start hip for " << node->name() << "\n";
            return false;
        }
    configured = true;
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        if (!overlaytest::waitFor([&] { return ManagedOverlay::configured(*node); }, 60)) {
            configured = false;
            std::cout << "node " << node->name() << ": no configuration from the server within 60 s\n";
        }
    return true;
}

// Restarts both daemons with `count` io_worker threads (0: the default layout).
bool restartWithIoWorkers(OverlayPair& pair, int count, bool& configured)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        node->stop();
        const std::string file = node->profileDir() + "dataplane.conf";
        if (count > 0)
            overlaytest::writeFile(file, "{\"io_workers\": {\"count\": " + std::to_string(count) + "}}\n");
        else
            std::filesystem::remove(file);
    }
    return bringUp(pair, configured);
}

void printReady(OverlayPair& pair, const ManagedOverlay& managed, bool configured)
{
    std::cout << "ready " << pair.a().netns() << " " << pair.b().netns() << " " << managed.a().lsi << " "
              << managed.b().lsi << " " << pair.a().pid() << " " << pair.b().pid() << " " << pair.a().address() << " "
              << pair.b().address() << (configured ? "" : " unconfigured") << std::endl;
}

// What one device asked of the stand-in, in order, one request a line: the
// verb, the id, and the channel (with the key of a get) or the body of a
// new_session. Publishes show their channel and the top keys of their data.
void showRecord(const testsupport::ManagementServerStandin& server, const std::string& uid)
{
    std::cout << "\n[stand-in] the requests of " << uid << ", in order\n";
    for (const std::string& event : server.lineEvents()) {
        std::unique_ptr<JsonNode> record(JsonUtil::parse(event));
        const JsonHash* fields = record ? record->asHash() : nullptr;
        if (!fields || fields->getString("event") != "line" || fields->getString("client_cn") != uid)
            continue;
        const std::string line = fields->getString("line");
        const size_t brace = line.find('{');
        const std::string head = line.substr(0, brace == std::string::npos ? line.size() : brace);
        std::unique_ptr<JsonNode> body(brace == std::string::npos ? nullptr : JsonUtil::parse(line.substr(brace)));
        const JsonHash* hash = body ? body->asHash() : nullptr;
        std::string what = brace == std::string::npos ? "" : line.substr(brace);
        if (hash && hash->get("channel")) {
            what = hash->getString("channel");
            if (hash->get("key"))
                what += " key " + hash->getString("key");
            if (const JsonHash* data = hash->getHash("data")) {
                std::string keys;
                for (const auto& [key, value] : data->entries())
                    keys += (keys.empty() ? "" : ",") + key;
                what += " data {" + keys + "}";
            }
        }
        std::cout << "  " << head << what << "\n";
    }
    std::cout.flush();
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<overlaytest::DemoOptions> options = overlaytest::parseDemoOptions(argc, argv, "overlay-demo");
    if (!options)
        return 2;
    const bool hold = options->hold;

    OverlayPair pair;
    if (!pair.ok()) {
        std::cerr << "overlay-demo: " << pair.error() << "\n";
        return 1;
    }
    ManagedOverlay managed(pair);
    if (!managed.stage(options->transforms, options->logLevel)) {
        std::cerr << "overlay-demo: " << managed.error() << "\n";
        return 1;
    }
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        const auto& id = managed.identity(*node);
        std::cout << "node " << node->name() << ": underlay " << node->address() << ", HIT " << id.hit << ", LSI "
                  << id.lsi << ", device " << id.uid << "\n";
        const std::string conf = node->profileDir() + "hip.conf";
        overlaytest::writeFile(conf, overlaytest::readFile(conf) + options->hipConf);
    }
    std::unique_ptr<testsupport::ManagementServerStandin> server = managed.startServer();
    if (server->port() <= 0) {
        std::cerr << "overlay-demo: the management server stand-in did not start\n";
        return 1;
    }
    std::cout << "management server stand-in: " << ManagedOverlay::kServerUrl << " (in " << pair.a().netns()
              << "), serving both devices' channels and certificates\n";
    bool configured = true;
    if (!bringUp(pair, configured))
        return 1;

    const std::string lsiB = managed.b().lsi;
    const std::string profile = OverlayNode::kProfile;
    show("a", pair.a().exec({"ping", "-c", "1", "-W", "5", pair.b().address()}),
         "ping -c 1 " + pair.b().address() + "   (the bare veth)");
    show("a", pair.a().exec({"ping", "-c", "4", "-i", "0.5", "-w", "20", lsiB}, 30),
         "ping -c 4 " + lsiB + "   (B's LSI, across the overlay)");
    // The status file is rewritten every few seconds: wait for the tunnel to show.
    overlaytest::waitFor(
        [&] {
            for (OverlayNode* node : {&pair.a(), &pair.b()}) {
                const std::string text = ManagedOverlay::status(*node);
                if (text.find("ostrel: true") == std::string::npos || text.find("tunnel: true") == std::string::npos ||
                    !overlaytest::hasVar(*node, "sadb.tunnels=1"))
                    return false;
            }
            return true;
        },
        15);
    // Absolute: nsenter starts the command at the root of the daemon's mount namespace.
    const std::string peeradm = std::filesystem::absolute(overlaytest::buildDir() + "/src/peeradm/peeradm").string();
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        showRecord(*server, managed.identity(*node).uid);
        show(node->name(), inDaemon(*node, {peeradm, "service", "status"}), "peeradm service status");
        show(node->name(),
             inDaemon(*node, {"grep", "-E", "^(hipd_state|ostrel\\.up|peers\\.count|assoc\\.count|sadb\\.tunnels)=",
                              profile + "hipvars.txt"}),
             "grep -E '^(hipd_state|ostrel.up|peers.count|assoc.count|sadb.tunnels)=' hipvars.txt");
        show(node->name(), inDaemon(*node, {"cat", profile + "map.state"}), "cat map.state");
        show(node->name(), inDaemon(*node, {"cat", profile + "m2_subscriptions"}), "cat m2_subscriptions");
        show(node->name(), inDaemon(*node, {"ls", "-l", profile + "peer_certs"}),
             "ls -l peer_certs   (fetched from the server, each under its SHA-1)");
        show(node->name(),
             inDaemon(*node, {"grep", "-E", "Base exchange|Sent (I1|R1|I2|R2)|acl denied", profile + "hip.log"}),
             "grep -E 'Base exchange|Sent (I1|R1|I2|R2)' hip.log");
    }

    if (hold) {
        printReady(pair, managed, configured);
        std::string line;
        while (std::getline(std::cin, line)) {
            int count = 0;
            if (std::sscanf(line.c_str(), "io_workers %d", &count) != 1)
                continue;
            if (!restartWithIoWorkers(pair, count, configured))
                return 1;
            printReady(pair, managed, configured);
        }
        return 0;
    }

    std::cout << "\n# The stand-in stops: the session is lost, what was applied stays in force.\n";
    server.reset();
    overlaytest::waitFor([&] { return ManagedOverlay::status(pair.a()).find("ostrel: false") != std::string::npos; },
                         3);
    show("a", inDaemon(pair.a(), {peeradm, "service", "status"}), "peeradm service status");
    show("a", pair.a().exec({"ping", "-c", "4", "-i", "0.5", "-w", "20", lsiB}, 30),
         "ping -c 4 " + lsiB + "   (B's LSI, without the server)");
    // The pair stops both daemons and removes namespaces and links.
    return 0;
}
