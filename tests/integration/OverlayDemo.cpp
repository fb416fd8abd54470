// The overlay demo: two `hip` daemons in namespaces of their own, joined by a
// veth pair and configured to reach each other, then a ping across the
// overlay and `peeradm service status` on each side. Runs inside the test
// sandbox (scripts/run). With --hold it prints one "ready" line naming the
// namespaces, LSIs and daemon ids, and keeps everything up until its standard
// input closes (bench/tunnel.sh measures across it). While it holds, a line
// "io_workers N" on its standard input restarts both daemons with N io_worker
// threads (a "dataplane.conf" in each profile; 0 removes it) in the same
// namespaces, and a new "ready" line follows.
//
//   overlay-demo [--hold] [--transforms LIST] [--log-level LEVEL] [--hip-conf LINE]...

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "integration/DemoOptions.h"
#include "integration/OverlayHarness.h"
#include "integration/OverlayTunnel.h"

namespace {

using overlaytest::OverlayNode;
using overlaytest::OverlayPair;
using overlaytest::OverlayTunnel;

void show(const std::string& where, const testsupport::ChildResult& result, const std::string& line)
{
    std::cout << "\n[" << where << "]$ " << line << "\n" << result.out << result.err;
    if (!result.exited || result.exitStatus != 0)
        std::cout << "(exit status " << result.exitStatus << ")\n";
    std::cout.flush();
}

// Starts both daemons and hands each its configuration; false when a daemon
// cannot be started. configured turns false when a daemon runs without it.
bool bringUp(OverlayPair& pair, OverlayTunnel& tunnel, bool& configured)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()})
        if (!node->start()) {
            std::cerr << "overlay-demo: cannot start hip for " << node->name() << "\n";
            return false;
        }
    configured = true;
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        if (OverlayTunnel::configPipe(*node).empty()) {
            configured = false;
            std::cout << "node " << node->name()
                      << ": the daemon opened no configuration pipe \"hipconfig-fifo\"; it runs unconfigured\n";
        } else if (!tunnel.configure(*node)) {
            configured = false;
            std::cout << "node " << node->name() << ": writing the configuration failed\n";
        }
    }
    overlaytest::waitFor([&] {
        return pair.a().statusVars().find("hipd_state=running") != std::string::npos &&
               pair.b().statusVars().find("hipd_state=running") != std::string::npos;
    });
    return true;
}

// Restarts both daemons with `count` io_worker threads (0: the default layout).
bool restartWithIoWorkers(OverlayPair& pair, OverlayTunnel& tunnel, int count, bool& configured)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        node->stop();
        const std::string file = node->profileDir() + "dataplane.conf";
        if (count > 0)
            overlaytest::writeFile(file, "{\"io_workers\": {\"count\": " + std::to_string(count) + "}}\n");
        else
            std::filesystem::remove(file);
    }
    return bringUp(pair, tunnel, configured);
}

void printReady(OverlayPair& pair, OverlayTunnel& tunnel, bool configured)
{
    std::cout << "ready " << pair.a().netns() << " " << pair.b().netns() << " " << tunnel.identity(pair.a()).lsi << " "
              << tunnel.identity(pair.b()).lsi << " " << pair.a().pid() << " " << pair.b().pid() << " "
              << pair.a().address() << " " << pair.b().address() << (configured ? "" : " unconfigured") << std::endl;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<overlaytest::DemoOptions> options = overlaytest::parseDemoOptions(argc, argv, "overlay-demo");
    if (!options)
        return 2;
    const bool hold = options->hold;
    const std::string& transforms = options->transforms;
    const std::string& logLevel = options->logLevel;

    OverlayPair pair;
    if (!pair.ok()) {
        std::cerr << "overlay-demo: " << pair.error() << "\n";
        return 1;
    }
    OverlayTunnel tunnel(pair, transforms);
    if (!tunnel.stage(logLevel)) {
        std::cerr << "overlay-demo: " << tunnel.error() << "\n";
        return 1;
    }
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        const auto& id = tunnel.identity(*node);
        std::cout << "node " << node->name() << ": underlay " << node->address() << ", HIT " << id.hit << ", LSI "
                  << id.lsi << "\n";
        node->addEnvironment("QVR_CONFIG_FIFO=1");
        const std::string conf = node->profileDir() + "hip.conf";
        overlaytest::writeFile(conf, overlaytest::readFile(conf) + options->hipConf);
    }
    bool configured = true;
    if (!bringUp(pair, tunnel, configured))
        return 1;

    const std::string lsiB = tunnel.identity(pair.b()).lsi;
    show("a", pair.a().exec({"ping", "-c", "1", "-W", "5", pair.b().address()}),
         "ping -c 1 " + pair.b().address() + "   (the bare veth)");
    show("a", pair.a().exec({"ping", "-c", "4", "-i", "0.5", "-w", "20", lsiB}, 30),
         "ping -c 4 " + lsiB + "   (B's LSI, across the overlay)");
    // The status file is rewritten every few seconds: wait for the tunnel to show.
    overlaytest::waitFor(
        [&] {
            return pair.a().statusVars().find("assoc.count=1") != std::string::npos &&
                   pair.b().statusVars().find("assoc.count=1") != std::string::npos;
        },
        15);
    // Absolute: nsenter starts the command at the root of the daemon's mount namespace.
    const std::string peeradm = std::filesystem::absolute(overlaytest::buildDir() + "/src/peeradm/peeradm").string();
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        show(node->name(), inDaemon(*node, {peeradm, "service", "status"}), "peeradm service status");
        show(node->name(),
             inDaemon(*node, {"grep", "-E", "^(hipd_state|assoc\\.|sadb\\.tunnels)",
                              std::string(OverlayNode::kProfile) + "hipvars.txt"}),
             "grep -E '^(hipd_state|assoc.|sadb.tunnels)' hipvars.txt");
        show(node->name(),
             inDaemon(*node, {"grep", "-E", "Base exchange|Sent (I1|R1|I2|R2)|acl denied",
                              std::string(OverlayNode::kProfile) + "hip.log"}),
             "grep -E 'Base exchange|Sent (I1|R1|I2|R2)' hip.log");
    }

    if (hold) {
        printReady(pair, tunnel, configured);
        std::string line;
        while (std::getline(std::cin, line)) {
            int count = 0;
            if (std::sscanf(line.c_str(), "io_workers %d", &count) != 1)
                continue;
            if (!restartWithIoWorkers(pair, tunnel, count, configured))
                return 1;
            printReady(pair, tunnel, configured);
        }
    }
    // The pair stops both daemons and removes namespaces and links.
    return 0;
}
