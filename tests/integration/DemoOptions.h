#pragma once

// The command line of the overlay demos: [--hold] [--transforms LIST]
// [--log-level LEVEL] [--hip-conf LINE]... (lines added to each daemon's
// hip.conf, e.g. "sa_lifetime=20").

#include <iostream>
#include <optional>
#include <string>

namespace overlaytest {

struct DemoOptions {
    bool hold = false;
    std::string transforms = "11";
    std::string logLevel = "INFO";
    std::string hipConf; // lines, each ending in a newline
};

// The options, or none after printing the usage of program.
inline std::optional<DemoOptions> parseDemoOptions(int argc, char** argv, const std::string& program)
{
    DemoOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--hold")
            options.hold = true;
        else if (arg == "--transforms" && i + 1 < argc)
            options.transforms = argv[++i];
        else if (arg == "--log-level" && i + 1 < argc)
            options.logLevel = argv[++i];
        else if (arg == "--hip-conf" && i + 1 < argc)
            options.hipConf += std::string(argv[++i]) + "\n";
        else {
            std::cerr << "usage: " << program
                      << " [--hold] [--transforms LIST] [--log-level LEVEL] [--hip-conf LINE]...\n";
            return std::nullopt;
        }
    }
    return options;
}

} // namespace overlaytest
