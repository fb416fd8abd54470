// Which profile the daemon runs: the last line of ".current" names it, and a
// profile without a "hip.conf" falls back to "default".

#include <cstdio>
#include <cstring>

#include "common/FileUtils.h"
#include "daemon/hip_daemon.h"
#include "device/nk_bridge.h"

namespace {

constexpr size_t kMaxNameLength = 4067;

} // namespace

// Keeps the last line of profiles + ".current" without its newline. A missing or empty file gives
// "default", and so does a name over 4067 characters. For example, a last line "work\n" gives
// profiles + "work/" when work/hip.conf is a regular file, and otherwise profiles + "default/".
std::string profile_dir_under(const std::string& profiles)
{
    std::string name = "default";
    if (FILE* file = fopen((profiles + ".current").c_str(), "re")) {
        char line[4096];
        bool read = false;
        std::string last;
        // A line longer than 4095 characters arrives in pieces, and last keeps only the final
        // piece.
        while (fgets(line, sizeof line, file) != nullptr) {
            last = line;
            read = true;
        }
        fclose(file);
        if (read) {
            if (!last.empty() && last.back() == '\n')
                last.pop_back();
            name = last;
        }
    }
    if (name.size() > kMaxNameLength) {
        nk_clog(BasicLog::ERROR, "Invalid path length = %s", name.c_str());
        name = "default";
    }
    std::string dir = profiles + name;
    if (!FileUtils::isRegularFile(dir + "/hip.conf"))
        dir = profiles + "default";
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

const char* get_profile_dir()
{
    // The static buffer is rewritten on every call, so the returned pointer stays valid only until
    // the next call.
    static char buffer[4096];
    snprintf(buffer, sizeof buffer, "%s", profile_dir_under(HIP_PROFILES_DIR).c_str());
    return buffer;
}
