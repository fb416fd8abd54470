#include "services/SupportEnvironment.h"

#include <sys/wait.h>

#include <algorithm>
#include <climits>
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

int runSupportProgram(const std::string& program, const std::vector<std::string>& argv, std::string* output)
{
    int rawStatus = 0;
    std::string collected;
    const int outcome = output != nullptr ? runProgramOutput(program, argv, collected, rawStatus, kMaxOutput)
                                          : runProgram(program, argv, rawStatus);
    if (output != nullptr)
        *output = std::move(collected);
    if (outcome != 0 || !WIFEXITED(rawStatus))
        return -1;
    return WEXITSTATUS(rawStatus);
}

SupportEnvironment supportEnvironment()
{
    SupportEnvironment environment;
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

int32_t SupportEnvironment::uploadTimeLimit(int64_t bytes, int64_t bytesPerSecond) const
{
    const int64_t rate = std::clamp<int64_t>(bytesPerSecond, 1, kSlowestUploadRate);
    const int64_t sending = (std::max<int64_t>(bytes, 0) + rate - 1) / rate;
    return static_cast<int32_t>(std::min<int64_t>(sending + uploadSlackSeconds, INT32_MAX));
}

void setSupportEnvironment(SupportEnvironment environment)
{
    installed().set(std::move(environment));
}

void setPackageUpload(JsonHash& options, const std::string& file)
{
    options.setString("method", "POST");
    options.setInt("connecttimeout_s", 30);
    auto* part = new JsonHash();
    part->setString("name", "package");
    part->setString("data", "@" + file);
    auto* parts = new JsonArray();
    parts->append(part);
    options.set("formparts", parts);
}
