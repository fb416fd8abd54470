// The relay demo: three `hip` daemons in a line, A - R - B, where A and B
// reach each other only through R relaying for them, then a ping across the
// overlay from A to B. Runs inside the test sandbox. With --hold it prints
// one "ready" line naming the namespaces, B's LSI and the daemon ids, and
// keeps everything up until its standard input closes (bench/relay.sh
// measures across it).
//
//   relay-demo [--hold] [--transforms LIST] [--log-level LEVEL]

#include <iostream>
#include <string>

#include "integration/DemoOptions.h"
#include "integration/OverlayRelay.h"

int main(int argc, char** argv)
{
    const std::optional<overlaytest::DemoOptions> options = overlaytest::parseDemoOptions(argc, argv, "relay-demo");
    if (!options)
        return 2;
    const bool hold = options->hold;
    const std::string& transforms = options->transforms;
    const std::string& logLevel = options->logLevel;

    overlaytest::OverlayRelayLine line;
    if (!line.ok()) {
        std::cerr << "relay-demo: " << line.error() << "\n";
        return 1;
    }
    overlaytest::RelayTunnel tunnel(line, transforms);
    if (!tunnel.stage(logLevel)) {
        std::cerr << "relay-demo: " << tunnel.error() << "\n";
        return 1;
    }
    for (overlaytest::OverlayNode* node : {&line.r(), &line.a(), &line.b()}) {
        const std::string conf = node->profileDir() + "hip.conf";
        overlaytest::writeFile(conf, overlaytest::readFile(conf) + options->hipConf);
    }
    for (overlaytest::OverlayNode* node : {&line.r(), &line.a(), &line.b()}) {
        if (std::string why = tunnel.start(*node, {}); !why.empty()) {
            std::cerr << "relay-demo: " << node->name() << ": " << why << "\n";
            return 1;
        }
    }
    // Until the clients have heard their relay answer a probe they know no
    // way to each other, and a ping fails at once.
    const std::string lsiB = tunnel.identity(line.b()).lsi;
    const bool through = overlaytest::waitFor(
        [&] {
            return line.a().exec({"ping", "-c", "1", "-W", "2", lsiB}, 10).exitStatus == 0;
        },
        60);
    std::cout << "ping A -> B through R: " << (through ? "answered" : "no answer") << "\n" << std::flush;
    if (!through) {
        std::cerr << tunnel.logs() << "\n";
        return 1;
    }

    if (hold) {
        std::cout << "ready " << line.a().netns() << " " << line.r().netns() << " " << line.b().netns() << " " << lsiB
                  << " " << line.a().pid() << " " << line.r().pid() << " " << line.b().pid() << std::endl;
        std::string ignored;
        while (std::getline(std::cin, ignored)) {}
    }
    // The line stops the daemons and removes namespaces and links.
    return 0;
}
