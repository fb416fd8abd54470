#pragma once

// What the support feature reaches outside itself: the programs it runs, how
// it runs them, and the management client it answers and uploads through.
// The daemon uses the defaults; tests point the programs at the scripts of
// the checkout, record the command lines and stand in for the server.

#include <functional>
#include <memory>
#include <string>
#include <vector>

class JsonHash;
class JsonNode;

struct SupportPrograms {
    std::string ping = "/bin/ping";
    std::string signalStrength = "/usr/bin/signal-strength.sh";
    std::string sendBundle = "/usr/bin/qvr-sendbundle.sh";
    std::string sendReport = "/usr/bin/qvr-sendreport.sh";
};

struct SupportEnvironment {
    // Runs the program with its argument vector (argv[0] included), never
    // through a shell. Returns the exit status, or -1 when it could not run or
    // was ended by a signal; with `output` set, collects its standard output.
    using Runner =
        std::function<int(const std::string& program, const std::vector<std::string>& argv, std::string* output)>;
    // Sends a reply to the server under the request's key.
    using Publisher = std::function<void(const std::string& key, const JsonNode& reply)>;
    // Upload options for a path on the connected server; none while disconnected.
    using CurlConfigMaker = std::function<std::unique_ptr<JsonHash>(const std::string& path)>;

    SupportPrograms programs;
    Runner run;
    Publisher publish;
    CurlConfigMaker makeCurlConfig;
};

// The environment with every empty entry filled by the daemon's own: the
// argument-vector runner and the process-wide management client.
SupportEnvironment supportEnvironment();
// Replaces the environment; a default-constructed one restores the daemon's.
void setSupportEnvironment(SupportEnvironment environment);

// The daemon's runner (common/ProcessRunner.h).
int runSupportProgram(const std::string& program, const std::vector<std::string>& argv, std::string* output);
