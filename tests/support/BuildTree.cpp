/*
 * Finds the build and source trees, looking first at environment variables and then at the running
 * executable's location and the CMake cache found there. sourceDir relies on buildDir for that
 * fallback.
 */
#include "support/BuildTree.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testsupport {

namespace fs = std::filesystem;

std::string buildDir()
{
    if (const char* build = std::getenv("QVR_BUILD_DIR"); build != nullptr && *build != '\0')
        return build;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return "";
    // Walks up one parent at a time and stops at the root, because the root's parent is the root
    // itself and the loop would never end.
    for (fs::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::is_regular_file(dir / "CMakeCache.txt", error))
            return dir.string();
        if (dir == dir.root_path())
            break;
    }
    return "";
}

std::string sourceDir()
{
    if (const char* source = std::getenv("QVR_SOURCE_DIR"); source != nullptr && *source != '\0')
        return source;
    const std::string build = buildDir();
    if (build.empty())
        return "";
    std::ifstream cache(build + "/CMakeCache.txt");
    const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    // Only a line that begins with the key matches. A cache that cannot be read gives no lines, so
    // the result is "".
    for (std::string line; std::getline(cache, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(key.size());
    return "";
}

} // namespace testsupport
