#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/FileResult.h"
#include "common/Profiles.h"
#include "common/StringArg.h"

// The few settings of a profile that the control tool reads and writes:
//   hip.conf          master_interface
//   nodrik.conf       device_ip, device_mask, log_level, idcore.log_level
//   mapconfig.static  map_uri (the management server as https://host:port)
//   device_id         the device id, its first line
// A directory name is a profile directory of the store or the template
// ".factory".

// Without the bytes outside 0x21..0x7e at both ends.
std::string trimGraph(std::string_view text);
// Bytes from 0x80 up become '?'.
void asciiOnly(std::string& text);
// A non-empty directory name other than ".current".
bool isProfileDirName(const StringArg& dirName);

// The path of a file in the profile directory or the template; empty for a
// name that is neither.
std::string profileSettingsPath(const StringArg& dirName, const char* fileName);

// True when the text can stand as a value on a settings line: something, and
// no blank, control character or DEL that would change the file's lines.
bool isSettingValue(const StringArg& value);

// The control tool's own log configuration, "/etc/qvr/logs/qvr-ctld.conf";
// nothing reads it yet.
std::string controlToolLogConfigPath();

// Readers: true when the setting was found. They read what the daemon's
// key=value reader reads, so the details show the values the daemon uses.
bool readMasterInterface(const StringArg& dirName, std::string& value);
bool readDeviceId(const StringArg& dirName, std::string& value);
void readOverlayAddress(const StringArg& dirName, std::string& address, std::string& mask);
bool readMapUri(const StringArg& dirName, std::string& host, std::string& port);
bool readProfileLogLevel(const StringArg& dirName, std::string& value);

// Reads a line "<prefix>[http://|https://]host[:port][/...]"; the port is
// "8096" when the line has none. False for a blank line or another prefix.
bool parseMapUriLine(const StringArg& line, const char* prefix, std::string& host, std::string& port);

// Writers. Every value must pass isSettingValue ("invalid argument"
// otherwise); a failed write is reported, and the file keeps its mode.
FileResult& setMasterInterface(FileResult& status, const ProfileInfo& profile, const StringArg& value);
// The whole "mapconfig.static" of a new profile: "map_uri=https://host:port",
// without the port when it is outside 1..65535, "map_uri=" for no host.
FileResult& writeMapUriFile(FileResult& status, const ProfileInfo& profile, const StringArg& host, int32_t port);
// The whole "mapconfig.static": "map_uri=https://host:port".
FileResult writeMapUri(const StringArg& host, int32_t port, const StringArg& dirName);
// Every map_uri line of "mapconfig.static" (one added when there is none)
// becomes "map_uri=https://host:port", or "map_uri=" for no host; host and
// port lose their outer blanks, and an empty port is 8096. No command uses it
// yet.
FileResult rewriteMapUri(const StringArg& host, const StringArg& port, const StringArg& dirName);
// Both log_level and idcore.log_level of "nodrik.conf".
FileResult setProfileLogLevel(const StringArg& dirName, const StringArg& value);
