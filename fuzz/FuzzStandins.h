#pragma once

// For fuzz targets of features that run installation scripts: empty scripts
// of those names first on PATH (so that the features find them), and a
// runner that records the argument vectors instead of running anything.

#include <cstdlib>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "services/ReportEnvironment.h"
#include "FuzzScratch.h"

namespace fuzzstandins {

inline std::vector<std::vector<std::string>>& runs()
{
    static std::vector<std::vector<std::string>> recorded;
    return recorded;
}

inline void install(const std::vector<std::string>& scripts)
{
    const std::string folder = fuzzscratch::makeFolder("/tmp/qvr-fuzz-scripts.XXXXXX");
    for (const std::string& script : scripts) {
        const std::string path = folder + "/" + script;
        FileUtils::writeTextFile(path, "#!/bin/sh\n", false);
        FileUtils::changeMode(path, 0700);
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (folder + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
    ReportEnvironment environment;
    environment.run = [](const std::string&, const std::vector<std::string>& argv, std::string*) {
        runs().push_back(argv);
        return 0;
    };
    setReportEnvironment(environment);
}

} // namespace fuzzstandins
