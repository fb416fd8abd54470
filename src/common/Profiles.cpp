/*
 * Resolves paths in the profile store and keeps its files in order. Every path is built from the
 * fixed roots above, and a directory name is accepted only when isPlainProfileName keeps it inside
 * the store. The current profile is whatever name ".current" holds, and each lookup reads
 * ".current" and each directory's name file afresh. profileByDirName (through readProfileName) and
 * listProfiles also write, repairing blank or repeated display names. The extern "C" functions
 * wrap the path builders and copy each result into a caller's buffer through copyResult.
 */
#include "common/Profiles.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/DirListing.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"

using namespace FileUtils;

namespace {

const char* const kConfigRoot = "/etc/qvr/";
const char* const kProfileRoot = "/etc/qvr/profiles/";
const char* const kCurrentMarker = "/etc/qvr/profiles/.current";
const char* const kFactoryMarker = "/etc/qvr/profiles/.factory";
const char* const kNameFile = "profile_name";

// The display name on disk; empty when the file is missing, blank or unreadable.
std::string storedDisplayName(const std::string& dirName)
{
    // Cleared on failure, so whatever a failed read left behind is never taken for a name; an
    // empty result puts the directory on listProfiles' unnamed list.
    std::string name;
    if (!readFirstLine(name, joinPath(kProfileRoot, dirName, kNameFile)).isOk())
        name.clear();
    return name;
}

bool writeDisplayName(const std::string& nameFile, const std::string& displayName)
{
    return writeFileAtomic(nameFile, displayName + "\n", 0640).isOk();
}

// Profile directories of the store by name; false when it cannot be listed.
// Sorted because directory order differs between file systems, and the first
// of two profiles with the same display name is the one that keeps it.
bool profileDirNames(std::vector<std::string>& names)
{
    DirListing listing(kProfileRoot);
    if (!listing.isOk())
        return false;
    // Names starting with '.' (the markers, "." and "..") are not profiles, the same rule
    // isPlainProfileName applies.
    for (int i = 0; i < listing.dirs.size(); ++i) {
        const std::string& name = listing.dirs.at(i);
        if (!name.empty() && name[0] != '.')
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return true;
}

// A failed operation returns 0 and leaves the buffer alone; otherwise 1 only when copyToBuffer
// reports the whole text copied, so a truncated path reads as failure and a size of 0 or below
// always gives 0.
int copyResult(char* buffer, int size, bool ok, const std::string& text)
{
    if (!ok)
        return 0;
    int copied = copyToBuffer(buffer, size, text);
    return size > 0 && copied == static_cast<int>(text.size()) ? 1 : 0;
}

} // namespace

bool isPlainProfileName(const StringArg& dirName)
{
    return dirName.hasText() && dirName.c_str()[0] != '.' && dirName.indexOf('/') < 0;
}

bool isProfileDirectory(const StringArg& dirName)
{
    if (!isPlainProfileName(dirName))
        return false;
    struct stat st;
    // lstat rather than stat: an entry that is a link to a directory is rejected, even when that
    // directory exists.
    return ::lstat(joinPath(kProfileRoot, dirName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void configRoot(std::string& out)
{
    out = kConfigRoot;
}

bool profileDir(std::string& out, const StringArg& dirName)
{
    out.clear();
    if (!isPlainProfileName(dirName))
        return false;
    out = kProfileRoot;
    out += dirName.c_str();
    return true;
}

bool factoryMarkerPath(std::string& out)
{
    out = kFactoryMarker;
    return true;
}

bool currentMarkerPath(std::string& out)
{
    out = kCurrentMarker;
    return true;
}

bool profileCurrentDir(std::string& out)
{
    out.clear();
    std::string name;
    // A read failure returns false with an empty output; a marker holding a name that is not plain
    // also ends empty, through profileDir.
    if (!readFirstLine(name, kCurrentMarker).isOk())
        return false;
    return profileDir(out, name);
}

bool profileFilePath(std::string& out, const StringArg& dirName, const StringArg& fileName)
{
    // Only the directory name is checked; the file name is appended as given.
    if (fileName.isEmpty() || !profileDir(out, dirName)) {
        out.clear();
        return false;
    }
    out += "/";
    out += fileName.c_str();
    return true;
}

bool profilePath(std::string& out, const StringArg& fileName)
{
    if (fileName.isEmpty())
        return false;
    std::string dir;
    // The result is ignored: with no current profile the directory is empty, so "settings.json"
    // yields "/settings.json" and true.
    profileCurrentDir(dir);
    out = dir + "/" + fileName.c_str();
    return true;
}

bool setCurrentProfile(const StringArg& dirName)
{
    if (!isProfileDirectory(dirName))
        return false;
    // Replaced whole: the daemon reads it at start and must never see half a name.
    std::string content = std::string(dirName.c_str()) + "\n";
    if (!writeFileAtomic(kCurrentMarker, content, 0644).isOk())
        return false;
    // The mode is set again after the write, and a failure here returns false although the marker
    // has already been replaced.
    return changeMode(kCurrentMarker, 0644).isOk();
}

bool readCurrentProfile(std::string& markerPath, std::string& dirName, std::string& dir, std::string& displayName)
{
    markerPath = kCurrentMarker;
    dirName.clear();
    dir.clear();
    displayName.clear();
    // Any readFirstLine failure returns false with the other three outputs left empty.
    if (!readFirstLine(dirName, markerPath).isOk())
        return false;
    // The result is ignored: a marker holding an unsafe name leaves dir empty while dirName keeps
    // the name.
    profileDir(dir, dirName);
    std::string nameFile;
    if (!profileFilePath(nameFile, dirName, kNameFile) || !readFirstLine(displayName, nameFile).isOk())
        displayName = dirName;
    return true;
}

CurrentProfile::CurrentProfile() : root(kProfileRoot)
{
    ok = readCurrentProfile(markerPath, dirName, dir, displayName);
}

bool readProfileName(std::string& displayName, const StringArg& profileDirPath)
{
    displayName.clear();
    if (profileDirPath.isEmpty())
        return false;
    std::string nameFile = joinPath(profileDirPath, kNameFile);
    if (readFirstLine(displayName, nameFile).isOk() && !displayName.empty())
        return true;
    displayName.clear();
    // The repair writes "profile" without looking at other profiles; a later listProfiles then
    // renames a second "profile" to "profile#2".
    if (!writeDisplayName(nameFile, "profile"))
        return false;
    displayName = "profile";
    return true;
}

void profileByDirName(ProfileInfo& out, const StringArg& dirName)
{
    // Reset first so no field from an earlier lookup survives; dirName is set even when the lookup
    // fails.
    out = ProfileInfo();
    out.dirName = dirName.c_str();
    // The repair below writes into the directory, so it must lie inside the store.
    if (!isProfileDirectory(dirName))
        return;
    out.path = joinPath(kProfileRoot, dirName);
    out.valid = readProfileName(out.displayName, out.path);
}

void profileByDisplayName(ProfileInfo& out, const StringArg& displayName)
{
    out = ProfileInfo();
    out.displayName = displayName.c_str();
    std::vector<std::string> names;
    if (!profileDirNames(names))
        return;
    for (const std::string& name : names) {
        // Directories are sorted, so the first match in byte order of directory names wins. An
        // empty display name matches the first directory whose name file is missing or blank.
        if (storedDisplayName(name) == out.displayName) {
            out.path = joinPath(kProfileRoot, name);
            out.dirName = name;
            out.valid = true;
            return;
        }
    }
}

void currentProfile(ProfileInfo& out)
{
    out = ProfileInfo();
    std::string name;
    // An unreadable or empty marker leaves the result invalid; otherwise profileByDirName may
    // repair the name file on disk.
    if (readFirstLine(name, kCurrentMarker).isOk() && !name.empty())
        profileByDirName(out, name);
}

void uniqueProfileName(std::string& out, const StringArg& base, const std::vector<std::string>& names)
{
    std::string baseName = base.c_str();
    auto taken = [&names](const std::string& candidate) {
        for (const std::string& name : names) {
            if (name == candidate)
                return true;
        }
        return false;
    };
    out = baseName;
    if (!taken(baseName))
        return;
    // With "work" and "work#2" taken, base "work" gives "work#3"; when every number up to 999999
    // is taken, out stays the base.
    for (int n = 2; n <= 999999; ++n) {
        std::string candidate = baseName + "#" + std::to_string(n);
        if (!taken(candidate)) {
            out = candidate;
            return;
        }
    }
}

bool listProfiles(ProfileList& out)
{
    out.clear();
    std::vector<std::string> dirNames;
    if (!profileDirNames(dirNames))
        return false;

    // In sorted directory order the first holder of each display name keeps it; later holders go
    // to duplicates and blank ones to unnamed.
    std::vector<std::string> retainedDirs, retainedNames, duplicates, unnamed;
    for (const std::string& dirName : dirNames) {
        std::string displayName = storedDisplayName(dirName);
        if (displayName.empty())
            unnamed.push_back(dirName);
        else if (std::find(retainedNames.begin(), retainedNames.end(), displayName) != retainedNames.end())
            duplicates.push_back(dirName);
        else {
            retainedDirs.push_back(dirName);
            retainedNames.push_back(displayName);
        }
    }
    // retainedNames grows with each repair, so two repairs never produce the same name. Three
    // directories named "home" end as "home", "home#2" and "home#3". Unnamed ones are handled
    // after the duplicates and become "profile", then "profile#2".
    auto repair = [&](const std::string& dirName, const std::string& base) {
        std::string newName;
        uniqueProfileName(newName, base, retainedNames);
        if (!writeDisplayName(joinPath(kProfileRoot, dirName, kNameFile), newName))
            return false;
        retainedDirs.push_back(dirName);
        retainedNames.push_back(newName);
        return true;
    };
    for (const std::string& dirName : duplicates) {
        if (!repair(dirName, storedDisplayName(dirName)))
            return false;
    }
    for (const std::string& dirName : unnamed) {
        if (!repair(dirName, "profile"))
            return false;
    }

    for (size_t i = 0; i < retainedDirs.size(); ++i) {
        // Entries carry only dirName and displayName; path and valid keep their defaults.
        ProfileInfo info;
        info.dirName = retainedDirs[i];
        info.displayName = retainedNames[i];
        out.push_back(info);
    }
    // Plain byte order, so "Zeta" sorts before "alpha".
    std::stable_sort(out.begin(), out.end(),
                     [](const ProfileInfo& a, const ProfileInfo& b) { return a.displayName < b.displayName; });
    return true;
}

int findProfileIndex(const ProfileList& list, const StringArg& displayName)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].displayName == displayName.c_str())
            return static_cast<int>(i);
    }
    return -1;
}

extern "C" {

int profile_config_root(char* buffer, int size)
{
    // The constant roots always count as succeeded, so only the buffer size decides the result.
    return copyResult(buffer, size, true, kConfigRoot);
}

int profile_dir(char* buffer, int size, const char* dirName)
{
    std::string out;
    bool ok = profileDir(out, dirName);
    return copyResult(buffer, size, ok, out);
}

int profile_factory_marker(char* buffer, int size)
{
    return copyResult(buffer, size, true, kFactoryMarker);
}

int profile_current_marker(char* buffer, int size)
{
    return copyResult(buffer, size, true, kCurrentMarker);
}

int profile_current_dir(char* buffer, int size)
{
    std::string out;
    bool ok = profileCurrentDir(out);
    return copyResult(buffer, size, ok, out);
}

int profile_file_path(char* buffer, int size, const char* dirName, const char* fileName)
{
    std::string out;
    bool ok = profileFilePath(out, dirName, fileName);
    return copyResult(buffer, size, ok, out);
}

int profile_path(char* buffer, int size, const char* fileName)
{
    std::string out;
    bool ok = profilePath(out, fileName);
    return copyResult(buffer, size, ok, out);
}

int profile_set_current(const char* dirName)
{
    return setCurrentProfile(dirName) ? 1 : 0;
}

} // extern "C"
