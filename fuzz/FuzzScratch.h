#pragma once

// What file-reading fuzz targets share: a property check and a scratch
// folder of their own that goes when the program ends.

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/FileUtils.h"

namespace fuzzscratch {

// A failed property ends the run as a crash.
inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

// A new folder made from a mkdtemp pattern such as "/tmp/name.XXXXXX".
inline std::string makeFolder(const char* pattern)
{
    static std::string folder;
    folder = pattern;
    check(mkdtemp(folder.data()) != nullptr);
    std::atexit([] { FileUtils::removeTree(folder); });
    return folder;
}

} // namespace fuzzscratch
