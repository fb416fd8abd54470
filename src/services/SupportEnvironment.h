#pragma once

// What the support feature reaches outside itself: the programs it runs, how
// it runs them, and the management client it answers and uploads through.
// The daemon uses the defaults; tests point the programs at the scripts of
// the checkout, record the command lines and stand in for the server.

#include <cstdint>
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

// The slowest rate, in bytes a second, an upload is given time for.
constexpr int64_t kSlowestUploadRate = 16'000;

struct SupportEnvironment {
    // Runs the program with its argument vector (argv[0] included), never
    // through a shell. Returns the exit status, or -1 when it could not run or
    // was ended by a signal; with `output` set, collects its standard output.
    using Runner =
        std::function<int(const std::string& program, const std::vector<std::string>& argv, std::string* output)>;
    // Sends a reply to the server under the request's key.
    using Publisher = std::function<void(const std::string& key, const JsonNode& reply)>;
    // Sends a packet capture status ("message" left out when empty).
    using PcapPublisher =
        std::function<void(const std::string& key, const std::string& status, const std::string& message)>;
    // Upload options for a path on the connected server; none while disconnected.
    using CurlConfigMaker = std::function<std::unique_ptr<JsonHash>(const std::string& path)>;

    SupportPrograms programs;
    Runner run;
    Publisher publish;
    PcapPublisher publishPcap;
    CurlConfigMaker makeCurlConfig;
    // What an upload may take beyond sending its file: connecting (30 s at
    // most) and the server's answer.
    int32_t uploadSlackSeconds = 120;

    // The overall time limit of an upload of `bytes`: the time they take at
    // `bytesPerSecond` (or at kSlowestUploadRate when that is slower), plus
    // the slack. A server that answers ever so slowly must not hold the job
    // queue, or a capture's thread, for good.
    int32_t uploadTimeLimit(int64_t bytes, int64_t bytesPerSecond) const;
};

// The environment with every empty entry filled by the daemon's own: the
// argument-vector runner and the process-wide management client.
SupportEnvironment supportEnvironment();
// Replaces the environment; a default-constructed one restores the daemon's.
void setSupportEnvironment(SupportEnvironment environment);

// Makes the upload options a POST of the file as the multipart part
// "package", the form the server's support uploads take.
void setPackageUpload(JsonHash& options, const std::string& file);

// The daemon's runner (common/ProcessRunner.h).
int runSupportProgram(const std::string& program, const std::vector<std::string>& argv, std::string* output);
