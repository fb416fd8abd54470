#pragma once

// Small helpers of the host network sandbox tests: `ip` with its output, a
// text search, and the namespace the calling thread is in.

#include <unistd.h>

#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace hostnettest {

inline std::string ip(const std::vector<std::string>& args)
{
    std::vector<std::string> argv {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::runProgram(argv).out;
}

inline bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline std::string threadNamespace()
{
    char target[64] = {};
    return readlink("/proc/thread-self/ns/net", target, sizeof(target) - 1) > 0 ? target : "";
}

} // namespace hostnettest
