#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/FileResult.h"
#include "common/Profiles.h"
#include "common/StringArg.h"
#include "peeradm/ProfileDetails.h"

// The profile store as the control tool manages it: lookups by display name,
// by "dir=<directory>" or as the active profile, and the profile commands.

// Outcomes of findProfile beside the errors "invalid argument", "application
// error" and "profile not found".
namespace ProfileLookup {
constexpr uint32_t Found = 1; // another profile than the active one
constexpr uint32_t Active = 0x00001001; // the active profile; the daemon does not run
constexpr uint32_t Running = 0x00001002; // the active profile, and the daemon runs
} // namespace ProfileLookup

// What isCurrentProfile tells.
namespace CurrentProfileState {
constexpr int Current = 1;
constexpr int Other = 2;
constexpr int NoneActive = 3;
} // namespace CurrentProfileState

// A display name that a new or renamed profile may take: not empty, no
// control character, and none of the words that name a profile otherwise.
bool isUsableProfileName(const StringArg& name);

// Empty name, ".current" or "--active": the active profile; "dir=<name>": the
// profile directory of that name directly under the store; ".factory": the
// template; any other name: the profile with that display name.
uint32_t findProfile(const StringArg& name, ProfileInfo& record);
// How a found profile stands now: Found, Active or Running.
uint32_t profileOutcome(const ProfileInfo& record);
int isCurrentProfile(const ProfileInfo& record);

// A profile a command found at its start, and how it stood then.
struct FoundProfile {
    ProfileInfo record;
    uint32_t outcome = 0;
};

// findProfile for a command: false, with the failed outcome in the status,
// when the name leads to no profile.
bool lookUpProfile(FileResult& status, const StringArg& name, FoundProfile& found);

// The start of every command that changes one existing profile, done once:
// the privilege check, then the names the command refuses ("invalid
// argument"), then the lookup. False, with the refusal in the status, when
// the command must not go on.
bool openProfileForChange(FileResult& status, const std::string& auth, const StringArg& name,
                          const std::vector<const char*>& refusedNames, FoundProfile& found);

FileResult& cmdGetProfileDetails(FileResult& status, ProfileDetails& details, const StringArg& name);
// The details of a profile already found.
void fillProfileDetails(ProfileDetails& details, const ProfileInfo& record);

FileResult& listProfileEntries(FileResult& status, StringList& names, StringList& dirs, std::string& currentDir,
                               std::string& currentName, std::string& rootDir);

struct ProfileCreation {
    std::string name;
    bool allowRename = true;
    std::string host;
    int32_t port = -1;
    std::string network;
    bool activate = false;
};

// The operations below run after the command's start checked the caller's
// privileges (and found the profile): they check nothing again.

FileResult& createProfile(ProfileInfo& record, FileResult& status, const StringArg& sysName,
                          const ProfileCreation& request);
FileResult& activateProfile(std::string& displayName, FileResult& status, const StringArg& sysName,
                            const FoundProfile& found);
FileResult& deleteProfile(FileResult& status, const FoundProfile& found);
FileResult& renameProfile(std::string& displayName, FileResult& status, const ProfileInfo& record,
                          const StringArg& newName);

// After a delete: keeps an active profile that still has its "hip.conf", else
// makes the first listed profile active, or a new profile "profile" when the
// store holds none.
FileResult ensureCurrentProfile();

// Stops the daemon unless it is known to be stopped, makes the profile the
// active one and starts the daemon; the start decides the status unless the
// profile could not be made active.
FileResult& switchToProfile(FileResult& status, const StringArg& sysName, const ProfileInfo& record, bool stopAlways);

// Writes the display name into the profile's "profile_name".
FileResult writeProfileName(const StringArg& dirName, const StringArg& displayName);
