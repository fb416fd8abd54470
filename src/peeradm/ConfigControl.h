#pragma once

#include <cstdint>
#include <string>

#include "common/FileResult.h"
#include "common/Profiles.h"
#include "common/StringArg.h"
#include "peeradm/ProfileControl.h"

// Changes to one profile's settings, its saved state and its log.

// What "profile modify" was asked to change; a member counts only when its
// flag is set.
struct ProfileChanges {
    bool hasNewName = false;
    std::string newName;
    bool hasOstrel = false;
    std::string host;
    int32_t port = 8096;
    bool hasNetwork = false;
    std::string network;
    bool hasLogLevel = false;
    std::string logLevel;
    bool activate = false;
};

// The value stored for a log level name ("warn" -> "warning"); false for a
// name the daemon does not take, such as "notice".
bool storedLogLevel(const StringArg& name, std::string& stored);

// Applies the changes to the profile the command found (privileges
// checked). The daemon is stopped around changes of the profile it runs, and
// started again; with activate the profile becomes the active one. The result
// name is the profile's display name after the change.
FileResult& modifyProfile(std::string& resultName, FileResult& status, const StringArg& sysName,
                          const FoundProfile& found, const ProfileChanges& changes);

// Removes the daemon's saved state of a profile that does not run.
FileResult& resetProfileState(FileResult& status, const FoundProfile& found);

// The last maxLines lines of the profile's "hip.log" at or above the level,
// oldest first. A profile without a log gets one line saying so.
FileResult& getHipLogExcerpt(FileResult& status, const StringArg& profileName, int32_t maxLines,
                             const StringArg& minLevel, StringList& lines, std::string& displayName);

void readVersions(std::string& mireloVersion, std::string& peeradmVersion);

// The names of the interfaces with a usable IPv4 address (not loopback, not a
// tap device, not link-local), once per such address; false when the
// addresses cannot be read.
bool read_networks(StringList& out);
