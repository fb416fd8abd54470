// Small file readers and existence checks shared by the device services.
#include "device/DeviceUtils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "common/BasicLog.h"

QVR_FILE_LOGGER("nkcommon")

bool DeviceUtils::readFile(const std::string& path, std::string& text)
{
    std::ifstream in(path);
    // On open failure text is left untouched and false is returned.
    if (!in.is_open())
        return false;
    std::string result;
    std::string line;
    bool first = true;
    // Lines are joined with '\n' and the final newline is dropped: "a\nb\n" reads back as "a\nb".
    while (std::getline(in, line)) {
        if (!first)
            result += '\n';
        result += line;
        first = false;
    }
    text = std::move(result);
    return true;
}

bool DeviceUtils::readLines(const std::string& path, std::vector<std::string>& lines)
{
    return FileUtils::readLines(lines, path).isOk();
}

bool DeviceUtils::readFileBytes(const std::string& path, std::vector<uint8_t>& bytes)
{
    return FileUtils::readFile(bytes, path).isOk();
}

bool DeviceUtils::readStreamLines(std::istream& in, std::vector<std::string>& lines)
{
    // A stream that is not good returns false without clearing lines.
    if (!in.good())
        return false;
    lines.clear();
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return true;
}

int DeviceUtils::countLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // An unopenable file returns 0, the same as an empty one.
    if (!in.is_open())
        return 0;
    int count = 0;
    char buffer[4096];
    // The last short read sets failbit but still sets gcount, so the final partial block is
    // counted; the next read returns 0 bytes and ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i)
            if (buffer[i] == '\n')
                ++count;
    }
    // Only '\n' bytes are counted: "a\nb" gives 1, since a last line without a newline is not
    // counted.
    return count;
}

int DeviceUtils::createReaderFifo(const std::string& path)
{
    // The fifo is created owner-only, and chmod then sets 0620 exactly, whatever the process
    // umask.
    int rc = mkfifo(path.c_str(), 0600);
    if (rc == 0) {
        // Readers in the adm group may write to the pipe. Done with system
        // calls: the path must never pass through a shell.
        if (const group* adm = getgrnam("adm"))
            (void)lchown(path.c_str(), uid_t(-1), adm->gr_gid);
        (void)chmod(path.c_str(), 0620);
        return 0;
    }
    int error = errno;
    // Only an existing pipe will do; any other file at the path is a failure.
    if (error == EEXIST && FileUtils::isFifo(path))
        return 0;
    QVR_LOG_ERROR(logger(), "createReaderFifo: failed to create named pipe")
        .addParam("path", path)
        .addLong("rc", rc)
        .addParam("errno", std::strerror(error));
    return -1;
}

bool DeviceUtils::platformConfigExists()
{
    return FileUtils::isRegularFile(getConfigPath("platform.json"));
}

bool DeviceUtils::diagDirExists()
{
    return FileUtils::isDirectory("diag");
}

bool DeviceUtils::isOpenWrt()
{
    return FileUtils::isRegularFile("/etc/openwrt_release");
}

bool DeviceUtils::factoryResetRequested()
{
    const char* env = std::getenv("FACTORY_RESET_FILE");
    // The FACTORY_RESET_FILE environment variable, when set, replaces the config path entirely.
    return FileUtils::isRegularFile(env != nullptr ? std::string(env) : getConfigPath("factory_reset"));
}

std::string DeviceUtils::getMapHost()
{
    return getKeyValue(getStatePath("map.state"), "map.host");
}

bool DeviceUtils::isMapConnected()
{
    std::string text;
    // A plain substring search: an unreadable state file counts as not connected.
    return readFile(getStatePath("map.state"), text) && text.find("map.connected=true") != std::string::npos;
}

bool DeviceUtils::readLink(const std::string& path, std::string& target)
{
    // The link text as stored: sysfs links are relative and are searched for
    // fragments, never opened.
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink does not add a NUL. A result that fills the whole buffer may be truncated, so it is
    // rejected.
    if (length < 0 || static_cast<size_t>(length) >= sizeof buffer)
        return false;
    target.assign(buffer, static_cast<size_t>(length));
    return true;
}
