#include "services/SupportEnvironment.h"

#include <mutex>
#include <sys/wait.h>
#include <utility>

#include "common/JsonNode.h"
#include "common/ProcessRunner.h"
#include "mgmt/M2Client.h"

namespace {

// The signal-strength script prints one small JSON object.
constexpr size_t kMaxOutput = 65536;

std::mutex& environmentLock()
{
    static std::mutex lock;
    return lock;
}

SupportEnvironment& installed()
{
    static SupportEnvironment environment;
    return environment;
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
    {
        std::lock_guard<std::mutex> guard(environmentLock());
        environment = installed();
    }
    if (!environment.run)
        environment.run = runSupportProgram;
    if (!environment.publish)
        environment.publish = [](const std::string& key, const JsonNode& reply) {
            M2Client::getInstance().publishSupportStatus(key, reply);
        };
    if (!environment.makeCurlConfig)
        environment.makeCurlConfig = [](const std::string& path) {
            return M2Client::getInstance().makeAuthenticatedCurlConfig(path);
        };
    return environment;
}

void setSupportEnvironment(SupportEnvironment environment)
{
    std::lock_guard<std::mutex> guard(environmentLock());
    installed() = std::move(environment);
}
