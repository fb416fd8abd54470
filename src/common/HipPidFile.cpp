/*
 * Reads the daemon's pid only from a file that passes ownership and permission checks, and
 * recognises the daemon's process by its /proc comm name.
 */
#include "common/HipPidFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

bool parsePid(const std::string& text, pid_t& pid)
{
    int32_t value = 0;
    // Only digits pass, so a sign, an inner space or a "0x" prefix fails before parseIntArg sees
    // the text.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || !parseIntArg(text, value))
        return false;
    if (value <= 1)
        return false;
    pid = value;
    return true;
}

} // namespace

bool readTrustedPid(const std::string& path, pid_t& pid)
{
    // O_NOFOLLOW fails the open on a symbolic link. The checks below run on this descriptor, so
    // they judge the very file that is read.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool trusted = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
                   (info.st_uid == 0 || info.st_uid == geteuid());
    char text[32] = {};
    ssize_t n = trusted ? read(fd, text, sizeof text - 1) : 0;
    close(fd);
    if (!trusted) {
        QVR_LOG_WARNING(logger(), "ignoring pid file writable by others").addParam("path", path);
        return false;
    }
    // An empty file reads 0 bytes and gives an empty line, which parsePid refuses.
    std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
    trim(line);
    return parsePid(line, pid);
}

bool isHipProcess(pid_t pid)
{
    // The own pid is accepted without reading comm.
    if (pid == getpid())
        return true;
    std::string comm;
    if (!FileUtils::readFirstLine(comm, "/proc/" + std::to_string(pid) + "/comm").isOk())
        return false;
    return comm == "hip";
}
