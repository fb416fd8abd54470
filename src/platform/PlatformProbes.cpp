#include "platform/PlatformProbes.h"

#include <unistd.h>

#include "common/Installed.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"

namespace {

// More than any probe prints; the rest is read and dropped.
constexpr size_t kMaxProbeOutput = 1 << 20;

Installed<PlatformProbes>& installed()
{
    static Installed<PlatformProbes> value;
    return value;
}

} // namespace

PlatformProbes platformProbes()
{
    return installed().get();
}

void setPlatformProbes(PlatformProbes probes)
{
    installed().set(std::move(probes));
}

bool runProbe(const std::string& program, const std::vector<std::string>& args, std::string& output)
{
    // A missing program is the one failure that counts: the child's exit
    // status cannot tell it from a probe that found nothing.
    if (access(program.c_str(), X_OK) != 0)
        return false;
    std::vector<std::string> argv {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string text;
    int rawStatus = 0;
    if (runProgramOutput(program, argv, text, rawStatus, kMaxProbeOutput, platformProbes().programDeadline) != 0)
        return false;
    output += text;
    trim(output);
    return true;
}
