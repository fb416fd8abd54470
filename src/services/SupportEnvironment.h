#pragma once

// What the support feature reaches outside itself: the programs it runs, how
// it runs them, and the management client it answers and uploads through.
// The daemon uses the defaults; tests point the programs at the scripts of
// the checkout, record the command lines and stand in for the server.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ProcessRunner.h"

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
    // through a shell, within the limits. Returns the exit status, -1 when it
    // could not run or was ended by a signal (which limits.endSignal then
    // names), or kRunStopped / kRunCancelled (common/ProcessRunner.h) when
    // its deadline or a cancel ended it; with `output` set, collects its
    // standard output.
    using Runner = std::function<int(const std::string& program, const std::vector<std::string>& argv,
                                     std::string* output, const RunLimits& limits)>;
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
    // How long a bundle or report script may run. The bundle of a profile
    // whose logs are at their default limits (31 files of 50 MB, of which it
    // packs 200 MB) takes about ten seconds on one x86 core; a device may be
    // ten times slower, or its storage busy, and still has ample time.
    std::chrono::milliseconds scriptDeadline = std::chrono::minutes(20);
    // How long a script past its deadline, or in hand when its job queue
    // stops, has after SIGTERM to clean up before it is killed: long enough
    // to remove its copies, short enough for the daemon's own stop.
    std::chrono::milliseconds scriptTermGrace = std::chrono::seconds(2);
    // The progress an upload must keep up: one that moves fewer than
    // uploadProgressBytes within uploadProgressSeconds ends "timed_out".
    // About 68 bytes a second: a server that trickles its answer, or has
    // gone silent, is let go a minute after the upload's last real progress,
    // while a 32 kbit/s link (4000 bytes a second) moves sixty times that;
    // however large the file, a slow link that keeps going gets the time it
    // needs.
    int32_t uploadProgressBytes = 4096;
    int32_t uploadProgressSeconds = 60;

    // Makes the upload options a POST of the file as the multipart part
    // "package", the form the server's support uploads take, under the
    // progress rule above.
    void setPackageUpload(JsonHash& options, const std::string& file) const;
};

// The environment with every empty entry filled by the daemon's own: the
// argument-vector runner and the process-wide management client.
SupportEnvironment supportEnvironment();
// Replaces the environment; a default-constructed one restores the daemon's.
void setSupportEnvironment(SupportEnvironment environment);

// The daemon's runner (common/ProcessRunner.h).
int runSupportProgram(const std::string& program, const std::vector<std::string>& argv, std::string* output,
                      const RunLimits& limits);
