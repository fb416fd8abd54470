/*
 * Reads and writes a few per-profile settings kept in key=value files, a device id file and a map
 * config file. Each file is located through profileSettingsPath, which maps ".factory" to the
 * template and any other name to the profile directory. Every reader clears its outputs first and
 * leaves them empty when the file or key is missing. Values read back are cut to graphic ASCII at
 * both ends, and the overlay address and map URI also have non-ASCII bytes replaced. Writers check
 * their text values with isSettingValue before writing, and most report a failed write with the
 * file's path.
 */
#include "peeradm/ProfileSettings.h"

#include <vector>

#include "common/FileUtils.h"
#include "common/KeyValueFile.h"

namespace {

constexpr const char* kHipConf = "hip.conf";
constexpr const char* kNodrikConf = "nodrik.conf";
constexpr const char* kMapConfig = "mapconfig.static";
constexpr const char* kDeviceIdFile = "device_id";
constexpr const char* kDefaultMapPort = "8096";

// Printable ASCII other than space, from '!' to '~'. Any other byte counts as trim material,
// including bytes from 0x80 up, whether char is signed or not.
bool isGraphic(char c)
{
    return c >= 0x21 && c <= 0x7e;
}

// An empty path means the name led to no file, so the read is skipped and reported as not found.
bool readSettings(const StringArg& dirName, const char* fileName, KeyValueMap& settings)
{
    const std::string path = profileSettingsPath(dirName, fileName);
    return !path.empty() && readKeyValueFile(path, settings);
}

// On a miss the output is left untouched, so callers that cleared it beforehand keep an empty
// value.
bool lookup(const KeyValueMap& settings, const char* key, std::string& value)
{
    auto entry = settings.find(key);
    if (entry == settings.end())
        return false;
    value = entry->second;
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

} // namespace

// Trims both ends independently, and the second loop stops at begin, so an input made only of
// blanks yields an empty string. Example: "\t abc \n" keeps indices 2..4 and gives "abc"; inner
// blanks, as in "a b", stay.
std::string trimGraph(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && !isGraphic(text[begin]))
        ++begin;
    while (end > begin && !isGraphic(text[end - 1]))
        --end;
    return std::string(text.substr(begin, end - begin));
}

void asciiOnly(std::string& text)
{
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '?';
    }
}

// ".current" names the active profile rather than a directory, so it is refused here.
bool isProfileDirName(const StringArg& dirName)
{
    return dirName.hasText() && !dirName.equals(".current");
}

std::string profileSettingsPath(const StringArg& dirName, const char* fileName)
{
    std::string path;
    // The template path is built from the factory marker path plus "/" and the file name, so this
    // branch never returns an empty path.
    if (dirName.equals(".factory")) {
        factoryMarkerPath(path);
        return path + "/" + fileName;
    }
    profileFilePath(path, dirName, fileName);
    return path;
}

bool isSettingValue(const StringArg& value)
{
    if (value.isEmpty())
        return false;
    for (int i = 0; i < value.length(); ++i) {
        // Any byte at or below 0x20 (space and control characters) or DEL rejects the value; bytes
        // from 0x80 up pass, because the cast makes them compare as 128..255.
        const unsigned char c = static_cast<unsigned char>(value.c_str()[i]);
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

std::string controlToolLogConfigPath()
{
    std::string path;
    configRoot(path);
    return path + "logs/qvr-ctld.conf";
}

// A missing file and a missing key both give false with an empty value.
bool readMasterInterface(const StringArg& dirName, std::string& value)
{
    value.clear();
    KeyValueMap settings;
    return readSettings(dirName, kHipConf, settings) && lookup(settings, "master_interface", value);
}

// Only the first line of "device_id" is used. A failed read clears whatever was read, and trimming
// then leaves nothing, so the result is false; a line holding only blanks also gives false.
bool readDeviceId(const StringArg& dirName, std::string& value)
{
    value.clear();
    if (!isProfileDirName(dirName))
        return false;
    const std::string path = profileSettingsPath(dirName, kDeviceIdFile);
    if (path.empty() || !FileUtils::readFirstLine(value, path).isOk())
        value.clear();
    value = trimGraph(value);
    return !value.empty();
}

// The two keys are looked up independently, so one may be filled while the other stays empty;
// nothing reports which were found.
void readOverlayAddress(const StringArg& dirName, std::string& address, std::string& mask)
{
    address.clear();
    mask.clear();
    KeyValueMap settings;
    if (!readSettings(dirName, kNodrikConf, settings))
        return;
    lookup(settings, "device_ip", address);
    lookup(settings, "device_mask", mask);
    address = trimGraph(address);
    mask = trimGraph(mask);
    asciiOnly(address);
    asciiOnly(mask);
}

bool readMapUri(const StringArg& dirName, std::string& host, std::string& port)
{
    host.clear();
    port.clear();
    if (!isProfileDirName(dirName))
        return false;
    std::vector<std::string> lines;
    const std::string path = profileSettingsPath(dirName, kMapConfig);
    if (path.empty() || !FileUtils::readLines(lines, path).isOk())
        return false;
    // Each line is cleaned before parsing, and the first line starting with "map_uri=" wins even
    // without a host: a bare "map_uri=" gives host "", port "8096" and true.
    for (const std::string& raw : lines) {
        std::string line = trimGraph(raw);
        asciiOnly(line);
        if (parseMapUriLine(line, "map_uri=", host, port))
            return true;
    }
    host.clear();
    port.clear();
    return false;
}

// Reads only log_level, not the idcore.log_level that setProfileLogLevel writes beside it.
bool readProfileLogLevel(const StringArg& dirName, std::string& value)
{
    value.clear();
    const std::string path = profileSettingsPath(dirName, kNodrikConf);
    if (!path.empty())
        value = getKeyValue(path, "log_level");
    return !value.empty();
}

bool parseMapUriLine(const StringArg& line, const char* prefix, std::string& host, std::string& port)
{
    const std::string trimmed = trimGraph(std::string_view(line.c_str(), line.length()));
    const std::string_view start(prefix ? prefix : "");
    if (trimmed.empty() || !startsWith(trimmed, start))
        return false;
    std::string_view address(trimmed);
    address.remove_prefix(start.size());
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWith(address, scheme)) {
            address.remove_prefix(scheme.size());
            break;
        }
    }
    address = address.substr(0, address.find('/'));
    const size_t colon = address.find(':');
    if (colon == std::string_view::npos) {
        host = std::string(address);
        port = kDefaultMapPort;
    } else {
        host = std::string(address.substr(0, colon));
        port = std::string(address.substr(colon + 1));
    }
    return true;
}

FileResult& setMasterInterface(FileResult& status, const ProfileInfo& profile, const StringArg& value)
{
    const std::string path = profileSettingsPath(profile.dirName, kHipConf);
    if (path.empty() || !isSettingValue(value)) {
        status = FileResult(FileStatus::InvalidArgument);
        return status;
    }
    if (!setKeyValue(path, "master_interface", value)) {
        status = FileResult(FileStatus::WriteFailed, "", path);
        return status;
    }
    status = FileResult(FileStatus::Success);
    return status;
}

FileResult& writeMapUriFile(FileResult& status, const ProfileInfo& profile, const StringArg& host, int32_t port)
{
    const std::string path = profileSettingsPath(profile.dirName, kMapConfig);
    if (path.empty() || (host.hasText() && !isSettingValue(host))) {
        status = FileResult(FileStatus::InvalidArgument);
        return status;
    }
    std::string text = "map_uri=";
    if (host.hasText()) {
        text += "https://";
        text += host.c_str();
        if (port >= 1 && port <= 65535)
            text += ":" + std::to_string(port);
    }
    status = FileUtils::writeFileAtomic(path, text + "\n", 0640);
    if (status.isOk())
        status = FileResult(FileStatus::Success);
    return status;
}

// Here the host is required and the port is appended exactly as given. A failed write is reported
// as an application error carrying the path.
FileResult writeMapUri(const StringArg& host, int32_t port, const StringArg& dirName)
{
    const std::string path = profileSettingsPath(dirName, kMapConfig);
    if (path.empty() || !isSettingValue(host))
        return FileResult(FileStatus::InvalidArgument);
    const std::string text = std::string("map_uri=https://") + host.c_str() + ":" + std::to_string(port) + "\n";
    if (!FileUtils::writeFileAtomic(path, text, 0640).isOk())
        return FileResult(FileStatus::ApplicationError, "", path);
    return FileResult(FileStatus::Success);
}

FileResult rewriteMapUri(const StringArg& host, const StringArg& port, const StringArg& dirName)
{
    const std::string trimmedHost = trimGraph(std::string_view(host.c_str(), host.length()));
    std::string trimmedPort = trimGraph(std::string_view(port.c_str(), port.length()));
    if (trimmedPort.empty())
        trimmedPort = kDefaultMapPort;
    const std::string path = profileSettingsPath(dirName, kMapConfig);
    if (path.empty() || (!trimmedHost.empty() && !isSettingValue(trimmedHost)) || !isSettingValue(trimmedPort))
        return FileResult(FileStatus::InvalidArgument);
    const std::string value = trimmedHost.empty() ? "" : "https://" + trimmedHost + ":" + trimmedPort;
    if (!setKeyValue(path, "map_uri", value))
        return FileResult(FileStatus::WriteFailed, "", path);
    return FileResult(FileStatus::Success);
}

// The trimmed level must pass isSettingValue. log_level is written first; if that write fails,
// idcore.log_level is not attempted, and either failure returns WriteFailed with the path.
FileResult setProfileLogLevel(const StringArg& dirName, const StringArg& value)
{
    const std::string level = trimGraph(std::string_view(value.c_str(), value.length()));
    const std::string path = profileSettingsPath(dirName, kNodrikConf);
    if (path.empty() || !isSettingValue(level))
        return FileResult(FileStatus::InvalidArgument);
    if (!setKeyValue(path, "log_level", level) || !setKeyValue(path, "idcore.log_level", level))
        return FileResult(FileStatus::WriteFailed, "", path);
    return FileResult(FileStatus::Success);
}
