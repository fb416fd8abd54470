/*
 * Supplies the support feature's view of the outside world. A process-wide installed environment
 * is copied on each fetch and its empty entries are filled with the daemon's runner and
 * management-client calls. runSupportProgram folds the process runner's outcomes into one status,
 * and setPackageUpload writes the standard multipart upload options.
 */
#include "services/SupportEnvironment.h"

#include <sys/wait.h>

#include <utility>

#include "common/Installed.h"
#include "common/JsonNode.h"
#include "common/ProcessRunner.h"
#include "mgmt/M2Client.h"

namespace {

// The signal-strength script prints one small JSON object.
constexpr size_t kMaxOutput = 65536;

Installed<SupportEnvironment>& installed()
{
    static Installed<SupportEnvironment> value;
    return value;
}

} // namespace

int runSupportProgram(const std::string& program, const std::vector<std::string>& argv, std::string* output,
                      const RunLimits& limits)
{
    int rawStatus = 0;
    std::string collected;
    // Standard output is collected, up to kMaxOutput bytes, only when the caller passes a string
    // for it.
    const int outcome = output != nullptr ? runProgramOutput(program, argv, collected, rawStatus, kMaxOutput, limits)
                                          : runProgram(program, argv, rawStatus, 127, limits);
    if (output != nullptr)
        *output = std::move(collected);
    // Deadline and cancel outcomes pass through unchanged so that callers can tell them from an
    // exit status. Any other runner failure, or a child ended by a signal, becomes -1.
    if (outcome == kRunStopped || outcome == kRunCancelled)
        return outcome;
    if (outcome != 0 || !WIFEXITED(rawStatus))
        return -1;
    return WEXITSTATUS(rawStatus);
}

SupportEnvironment supportEnvironment()
{
    SupportEnvironment environment;
    // Starts from what setSupportEnvironment installed. Entries left empty, as in a
    // default-constructed environment, fall back to the daemon's own below, so a test may replace
    // only some of them.
    environment = installed().get();
    if (!environment.run)
        environment.run = runSupportProgram;
    if (!environment.publish)
        environment.publish = [](const std::string& key, const JsonNode& reply) {
            M2Client::getInstance().publishSupportStatus(key, reply);
        };
    if (!environment.publishPcap)
        environment.publishPcap = [](const std::string& key, const std::string& status, const std::string& message) {
            M2Client::getInstance().publishPcapStatus(key, status, message);
        };
    if (!environment.makeCurlConfig)
        environment.makeCurlConfig = [](const std::string& path) {
            return M2Client::getInstance().makeAuthenticatedCurlConfig(path);
        };
    return environment;
}

void setSupportEnvironment(SupportEnvironment environment)
{
    installed().set(std::move(environment));
}

void SupportEnvironment::setPackageUpload(JsonHash& options, const std::string& file) const
{
    options.setString("method", "POST");
    options.setInt("connecttimeout_s", 30);
    auto* part = new JsonHash();
    part->setString("name", "package");
    part->setString("data", "@" + file);
    auto* parts = new JsonArray();
    parts->append(part);
    options.set("formparts", parts);
    options.setInt("progress_bytes", uploadProgressBytes);
    options.setInt("progress_time_s", uploadProgressSeconds);
}
