#pragma once

#include <string>
#include <vector>

#include "common/StringArg.h"

// The profile store "/etc/qvr/profiles/": every subdirectory whose name does
// not start with '.' is a profile; ".current" names the current one and each
// profile's "profile_name" holds its display name. Nothing is kept in memory:
// every call reads the disk afresh.

// One profile found by a lookup or a listing.
struct ProfileInfo {
    bool valid = false;
    std::string path; // the profile's directory (lookup by directory name)
    std::string dirName;
    std::string displayName;
};

using ProfileList = std::vector<ProfileInfo>;

// The current profile, read when constructed.
struct CurrentProfile {
    CurrentProfile();

    bool ok = false;
    std::string markerPath;
    std::string dirName;
    std::string dir;
    std::string displayName;
    std::string root;
};

// A profile directory name that stays inside the store: not empty, no '/',
// not starting with '.' (which also rules out "." and "..").
bool isPlainProfileName(const StringArg& dirName);

// A profile directory of the store: a plain name whose entry is a directory
// itself, not a link to one elsewhere (which root would then change).
bool isProfileDirectory(const StringArg& dirName);

void configRoot(std::string& out); // "/etc/qvr/"
// The store root followed by the name; false and an empty output for a name
// that is not plain.
bool profileDir(std::string& out, const StringArg& dirName);
bool factoryMarkerPath(std::string& out);
bool currentMarkerPath(std::string& out);
// The current profile's directory; false when there is none or ".current"
// cannot be read or names no plain profile name.
bool profileCurrentDir(std::string& out);
// profileDir of the name, "/" and the file name.
bool profileFilePath(std::string& out, const StringArg& dirName, const StringArg& fileName);
// The current profile's directory (empty when none), "/" and the file name;
// false, with the output untouched, for an empty file name.
bool profilePath(std::string& out, const StringArg& fileName);

// Makes an existing profile the current one: ".current" is replaced whole with
// the name and a line end, mode 0644. False for a name that is not a profile
// directory (isProfileDirectory).
bool setCurrentProfile(const StringArg& dirName);

// Reads ".current" and the display name of the profile it names; false only
// when ".current" exists but cannot be read.
bool readCurrentProfile(std::string& markerPath, std::string& dirName, std::string& dir, std::string& displayName);

// The display name in the profile directory's "profile_name"; a missing or
// blank one is repaired to "profile". False when that repair cannot be written.
bool readProfileName(std::string& displayName, const StringArg& profileDirPath);

// Invalid, and nothing written, for a name that is not a profile directory.
void profileByDirName(ProfileInfo& out, const StringArg& dirName);
// Finds a profile by its display name; never writes.
void profileByDisplayName(ProfileInfo& out, const StringArg& displayName);
void currentProfile(ProfileInfo& out);

// All profiles sorted by display name (byte order), after making their
// display names unique and non-empty on disk: a repeated name becomes
// "<name>#2", "#3", ...; a missing one "profile", "profile#2", ...
bool listProfiles(ProfileList& out);
// The base when it is free, else the first free "<base>#N" for N = 2..999999;
// the base again when all are taken.
void uniqueProfileName(std::string& out, const StringArg& base, const std::vector<std::string>& names);
// Index of the first profile with exactly this display name; -1 when none.
int findProfileIndex(const ProfileList& list, const StringArg& displayName);

// Plain-function entry points: 1 when the operation succeeded and the whole
// text fitted the buffer, else 0.
extern "C" {
int profile_config_root(char* buffer, int size);
int profile_dir(char* buffer, int size, const char* dirName);
int profile_factory_marker(char* buffer, int size);
int profile_current_marker(char* buffer, int size);
int profile_current_dir(char* buffer, int size);
int profile_file_path(char* buffer, int size, const char* dirName, const char* fileName);
int profile_path(char* buffer, int size, const char* fileName);
int profile_set_current(const char* dirName);
}
