/*
 * Manages the store of profile directories. A profile can be looked up by display name, by "dir="
 * directory, as the active profile or as the factory template; profiles can be created, renamed
 * and deleted, and the daemon can be switched between them. A lookup returns a code that tells a
 * plain find apart from the active profile and from the active profile whose service is running.
 * Activate and delete branch on that code. Creation picks the name, makes a numbered directory and
 * copies the template under one store lock. After a delete, ensureCurrentProfile keeps some
 * profile current.
 */
#include "peeradm/ProfileControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "common/StringUtils.h"
#include "peeradm/ConfigControl.h"
#include "peeradm/InitSystem.h"
#include "peeradm/Privileges.h"
#include "peeradm/ProfileSettings.h"
#include "peeradm/ServiceStatus.h"
#include "peeradm/StatusTextRegistry.h"

QVR_FILE_LOGGER("peeradm")

namespace {

// Intended: existing stores, scripts and the daemon's documentation know the
// first profile of an installation as "profile-123123".
constexpr int kFirstProfileNumber = 123123;
constexpr int kLastProfileNumber = 999998;
constexpr const char* kDirPrefix = "dir=";

// An empty name, ".current" and "--active" all mean the current profile, so isUsableProfileName
// keeps them out of the stored display names.
bool namesActiveProfile(const StringArg& name)
{
    return name.isEmpty() || name.equals(".current") || name.equals("--active");
}

uint32_t activeOutcome()
{
    // Running when the service runs, else Active; it is used only for a record that is the current
    // profile.
    return checkServiceRunning() == ServiceState::Running ? ProfileLookup::Running : ProfileLookup::Active;
}

// The next free "profile-<n>", made with mode 0755; false when none is left.
bool makeProfileDirectory(std::string& dirName, std::string& path)
{
    // Numbers are tried upward, and the first one whose mkdir succeeds is taken, so gaps left by
    // deleted profiles get filled again.
    for (int n = kFirstProfileNumber; n <= kLastProfileNumber; ++n) {
        dirName = "profile-" + std::to_string(n);
        profileDir(path, dirName);
        // mkdir itself decides, so two creators never get the same directory.
        if (::mkdir(path.c_str(), 0755) == 0) {
            // mkdir applies the process umask to its mode, so the mode is set again to get 0755
            // exactly.
            FileUtils::changeMode(path, 0755);
            return true;
        }
        // Any other error, such as a directory that already exists, moves on to the next number.
        if (errno == ENOENT) // the store root is missing: no number will do
            break;
    }
    dirName.clear();
    path.clear();
    return false;
}

// The name itself, or with allowRename the first free "<name>#<n>".
FileResult chooseProfileName(std::string& chosen, const std::string& name, bool allowRename)
{
    chosen.clear();
    ProfileList profiles;
    // A failed listing is an error here, rather than a sign that the name is free.
    if (!listProfiles(profiles))
        return FileResult(FileStatus::ApplicationError);
    if (findProfileIndex(profiles, name) < 0) {
        chosen = name;
        return FileResult(FileStatus::Success);
    }
    // Without allowRename, a name that is already taken fails creation and nothing is renamed.
    if (!allowRename)
        return FileResult(FileStatus::ApplicationError, "", "profile create");
    std::vector<std::string> taken;
    for (const ProfileInfo& profile : profiles)
        taken.push_back(profile.displayName);
    uniqueProfileName(chosen, name, taken);
    // If uniqueProfileName hands back the name unchanged, no free variant was found, and creation
    // fails.
    if (chosen == name)
        return FileResult(FileStatus::ApplicationError, "", "profile create");
    return FileResult(FileStatus::Success);
}

// The regular files of the template folder (links to files included) into
// the target folder; sub-folders are not copied.
FileResult copyDirectoryFiles(const std::string& from, const std::string& to)
{
    DirListing listing(from);
    if (!listing.isOk())
        return FileResult(listing.status, from, "copyDirectoryFiles");
    // Plain files are copied first, then links to files, each under its own name; the first failed
    // copy is returned and the files copied before it stay.
    for (const StringList* names : {&listing.files, &listing.symFiles}) {
        for (int i = 0; i < names->size(); ++i) {
            FileResult copied = FileUtils::copyFile(from + "/" + names->at(i), to + "/" + names->at(i));
            if (!copied.isOk())
                return copied;
        }
    }
    return FileResult(FileStatus::Success);
}

// The files of a new profile; on failure the partly made profile is removed.
FileResult fillNewProfile(const ProfileInfo& record, const ProfileCreation& request)
{
    std::string factory;
    factoryMarkerPath(factory);
    // The factory marker's path is the template folder that every new profile starts from.
    FileResult status = copyDirectoryFiles(factory, record.path);
    if (status.isOk())
        status = writeProfileName(record.dirName, record.displayName);
    if (status.isOk()) {
        // A template without certificates is normal; the daemon fetches them.
        const std::string caCerts = record.path + "/ca-certs";
        // A failed makeDir, or a failed copy of the template certificates, does not fail the
        // creation.
        if (FileUtils::makeDir(caCerts, 0755).isOk()) {
            FileUtils::changeMode(caCerts, 0755);
            copyDirectoryFiles(factory + "/ca-certs", caCerts);
        }
        // writeMapUriFile reports through status, so a failure here skips the network step and
        // removes the profile.
        writeMapUriFile(status, record, request.host, request.port);
    }
    // An empty network leaves the master interface unset.
    if (status.isOk() && !request.network.empty())
        setMasterInterface(status, record, request.network);
    return status;
}

// Chooses the name, makes the directory and fills it, under one store lock:
// two creators at once never both take a name that allowRename forbids
// changing, and a listing never sees the new directory unnamed.
FileResult makeNamedProfile(ProfileInfo& created, const std::string& name, const ProfileCreation& request)
{
    std::string lockName;
    configRoot(lockName);
    // Every creator locks the same "profiles" file under the configuration root, which serialises
    // choosing a name and filling the directory.
    FileLock storeLock(lockName + "profiles");
    if (!storeLock.isLocked())
        return FileResult(FileStatus::ApplicationError, "could not lock the profile store", "profile create");
    // The name is chosen before the new directory exists, so the listing
    // does not count the new, still unnamed directory as a profile "profile".
    std::string chosen;
    FileResult status = chooseProfileName(chosen, name, request.allowRename);
    if (!status.isOk())
        return status;
    if (!makeProfileDirectory(created.dirName, created.path))
        return FileResult(FileStatus::ApplicationError, "", "profile create");
    created.displayName = chosen;
    created.valid = true;
    status = fillNewProfile(created, request);
    // The half-filled directory is removed, and created is reset so that the caller gets an empty
    // record along with the failure.
    if (!status.isOk()) {
        FileUtils::removeTree(created.path);
        created = ProfileInfo();
    }
    return status;
}

void enterDirectory(const std::string& path)
{
    // A failed chdir is only logged, and the caller still reports success.
    if (::chdir(path.c_str()) != 0)
        QVR_LOG_WARNING(logger(), "could not enter the profile directory").addParam("dir", path).addErrno();
}

} // namespace

bool isUsableProfileName(const StringArg& name)
{
    if (name.isEmpty() || hasControlCharacter(name))
        return false;
    // readFirstLine trims the stored name, so outer blanks would not survive.
    if (name.c_str()[0] == ' ' || name.c_str()[name.length() - 1] == ' ')
        return false;
    // Outer blanks are refused because " lab" or "lab " would be stored and read back as "lab";
    // the reserved forms are refused so that a stored name can never be taken for the active
    // profile, the template or a "dir=" reference.
    return !namesActiveProfile(name) && !name.equals(".factory") && !name.startsWith(kDirPrefix);
}

int isCurrentProfile(const ProfileInfo& record)
{
    // NoneActive when the current marker cannot be read or names no directory; otherwise the
    // directory names are compared.
    CurrentProfile current;
    if (!current.ok || current.dirName.empty())
        return CurrentProfileState::NoneActive;
    return current.dirName == record.dirName ? CurrentProfileState::Current : CurrentProfileState::Other;
}

uint32_t findProfile(const StringArg& name, ProfileInfo& record)
{
    record = ProfileInfo();
    if (hasControlCharacter(name))
        return FileStatus::InvalidArgument;

    if (namesActiveProfile(name)) {
        CurrentProfile current;
        // ".current" names the directory the root daemon runs in: only a
        // profile directory of the store counts.
        if (!current.ok || !isProfileDirectory(current.dirName))
            return PeeradmStatus::ProfileNotFound;
        record.valid = true;
        record.dirName = current.dirName;
        record.path = current.dir;
        record.displayName = current.displayName;
        // The active profile returns Running or Active, never Found, and activate and delete
        // depend on that difference.
        return activeOutcome();
    }

    if (name.startsWith(kDirPrefix)) {
        // Example: "dir=profile-5" gives the directory name "profile-5", which must then pass
        // isPlainProfileName.
        const std::string dirName = name.c_str() + std::strlen(kDirPrefix);
        // One path component directly under the store, never a way out of it.
        if (!isPlainProfileName(dirName))
            return FileStatus::InvalidArgument;
        if (!isProfileDirectory(dirName))
            return PeeradmStatus::ProfileNotFound;
        profileByDirName(record, dirName);
        if (!record.valid)
            return PeeradmStatus::ProfileNotFound;
        // profileOutcome turns Found into Active or Running when this directory is the current
        // profile.
        return profileOutcome(record);
    }

    if (name.equals(".factory")) {
        // ".factory" resolves to the template folder itself and is reported as Found, whatever
        // profile is current.
        record.valid = true;
        record.dirName = ".factory";
        record.displayName = ".factory";
        factoryMarkerPath(record.path);
        return ProfileLookup::Found;
    }

    ProfileList profiles;
    if (!listProfiles(profiles))
        return FileStatus::ApplicationError;
    const int index = findProfileIndex(profiles, name);
    if (index < 0)
        return PeeradmStatus::ProfileNotFound;
    // The listed record is completed with valid and its full path before its outcome is computed.
    record = profiles[static_cast<size_t>(index)];
    record.valid = true;
    profileDir(record.path, record.dirName);
    return profileOutcome(record);
}

uint32_t profileOutcome(const ProfileInfo& record)
{
    return isCurrentProfile(record) == CurrentProfileState::Current ? activeOutcome() : ProfileLookup::Found;
}

bool lookUpProfile(FileResult& status, const StringArg& name, FoundProfile& found)
{
    found.outcome = findProfile(name, found.record);
    // On failure the lookup code itself, such as ProfileNotFound, becomes the status.
    if (isSuccessCode(found.outcome))
        return true;
    status = FileResult(found.outcome);
    return false;
}

bool openProfileForChange(FileResult& status, const std::string& auth, const StringArg& name,
                          const std::vector<const char*>& refusedNames, FoundProfile& found)
{
    // Before the lookup: finding a profile by name may repair names on disk.
    if (!requirePrivileges(status, auth))
        return false;
    // Names are compared as exact text against each refused name, after the privilege check and
    // before any lookup.
    for (const char* refused : refusedNames) {
        if (name.equals(refused)) {
            status = FileResult(FileStatus::InvalidArgument);
            return false;
        }
    }
    return lookUpProfile(status, name, found);
}

FileResult& cmdGetProfileDetails(FileResult& status, ProfileDetails& details, const StringArg& name)
{
    // details is reset first, so a failed lookup leaves empty details next to the error status.
    details = ProfileDetails();
    FoundProfile found;
    if (!lookUpProfile(status, name, found))
        return status;
    fillProfileDetails(details, found.record);
    status = FileResult(FileStatus::Success);
    return status;
}

void fillProfileDetails(ProfileDetails& details, const ProfileInfo& record)
{
    // Each field is set only when its reader succeeds, so a missing setting keeps its
    // ProfileDetails default.
    details = ProfileDetails();
    details.profile = record;
    const std::string& dirName = record.dirName;
    std::string value;
    if (readMasterInterface(dirName, value))
        details.network = value;
    // A failure to read the networks is only logged, and the other details are still filled.
    if (!read_networks(details.networks))
        QVR_LOG_WARNING(logger(), "could not execute read_networks");
    if (readDeviceId(dirName, value))
        details.deviceId = value;
    std::string address, mask;
    // The address and the mask are copied separately, so either one can be set without the other.
    readOverlayAddress(dirName, address, mask);
    if (!address.empty())
        details.overlayDeviceIp = address;
    if (!mask.empty())
        details.overlayMask = mask;
    std::string host, port;
    if (readMapUri(dirName, host, port)) {
        details.ostrelHost = host;
        details.ostrelPort = port;
    }
    if (readProfileLogLevel(dirName, value))
        details.logLevel = value;
}

FileResult& listProfileEntries(FileResult& status, StringList& names, StringList& dirs, std::string& currentDir,
                               std::string& currentName, std::string& rootDir)
{
    names.clear();
    dirs.clear();
    currentDir.clear();
    currentName.clear();
    rootDir.clear();
    ProfileList profiles;
    if (!listProfiles(profiles)) {
        status = FileResult(FileStatus::ApplicationError);
        return status;
    }
    for (const ProfileInfo& profile : profiles) {
        dirs.add(profile.dirName);
        names.add(profile.displayName);
    }
    CurrentProfile current;
    // The current names stay empty when no profile is active, while rootDir is reported either
    // way.
    if (current.ok && !current.dirName.empty()) {
        currentDir = current.dirName;
        currentName = current.displayName;
    }
    rootDir = current.root;
    status = FileResult(FileStatus::Success);
    return status;
}

FileResult writeProfileName(const StringArg& dirName, const StringArg& displayName)
{
    const std::string path = profileSettingsPath(dirName, "profile_name");
    if (path.empty())
        return FileResult(FileStatus::InvalidArgument);
    // The display name is written with a trailing newline through an atomic replace.
    FileResult written = FileUtils::writeFileAtomic(path, std::string(displayName.c_str()) + "\n", 0640);
    return written.isOk() ? FileResult(FileStatus::Success) : written;
}

FileResult& switchToProfile(FileResult& status, const StringArg& sysName, const ProfileInfo& record, bool stopAlways)
{
    // stopAlways forces the stop; without it a stop is tried whenever the service is not reported
    // as stopped.
    if (stopAlways || checkServiceRunning() != ServiceState::Stopped) {
        // Its outcome does not matter: a daemon that was not running cannot
        // be stopped, and the start below tells whether it runs now.
        FileResult stopped;
        stopService(stopped, sysName);
    }
    // The marker changes between the stop and the start, so the daemon starts on the new profile.
    const bool switched = setCurrentProfile(record.dirName);
    // The start happens even when the switch failed, so the daemon resumes the profile it ran
    // before.
    startService(status, sysName);
    if (!switched) {
        // The daemon is back on the profile it ran before.
        status = FileResult(FileStatus::ApplicationError, "could not make the profile active", "setCurrentProfile");
    }
    return status;
}

FileResult& createProfile(ProfileInfo& record, FileResult& status, const StringArg& sysName,
                          const ProfileCreation& request)
{
    record = ProfileInfo();
    // An empty name becomes "profile", which allowRename can turn into a free variant when
    // "profile" is taken.
    const std::string name = request.name.empty() ? "profile" : request.name;
    if (!isUsableProfileName(name)) {
        status = FileResult(FileStatus::InvalidArgument, "invalid profile name", "profile create");
        return status;
    }
    ProfileInfo created;
    status = makeNamedProfile(created, name, request);
    if (!status.isOk())
        return status;
    record = created;
    // With activate, the switch's status is returned; the created profile stays in the store even
    // when the switch fails.
    if (request.activate)
        return switchToProfile(status, sysName, record, false);
    status = FileResult(FileStatus::Success);
    return status;
}

FileResult& activateProfile(std::string& displayName, FileResult& status, const StringArg& sysName,
                            const FoundProfile& found)
{
    displayName = found.record.displayName;
    // The profile is already running, so nothing is stopped or started.
    if (found.outcome == ProfileLookup::Running) {
        status = FileResult(FileStatus::Success);
        return status;
    }
    // The profile is already current but stopped, so only the service is started.
    if (found.outcome == ProfileLookup::Active)
        return startService(status, sysName);
    // Any other profile: the daemon is stopped, the marker is switched, and the daemon is started
    // again.
    return switchToProfile(status, sysName, found.record, true);
}

FileResult& deleteProfile(FileResult& status, const FoundProfile& found)
{
    const ProfileInfo& record = found.record;
    // Only a running current profile is refused; a current profile that is stopped is deleted, and
    // ensureCurrentProfile then picks another.
    if (found.outcome == ProfileLookup::Running) {
        status = FileResult(PeeradmStatus::ProfileBusy);
        return status;
    }
    // The directory name must be one plain path component before any tree under it is removed.
    if (!isPlainProfileName(record.dirName)) {
        status = FileResult(FileStatus::InvalidArgument);
        return status;
    }
    // The outcomes of the certificate removals are ignored; only the removal of the whole
    // directory decides whether the delete succeeds.
    for (const char* certs : {"ca-certs", "customer-certs", "peer_certs"})
        FileUtils::removeTree(record.path + "/" + certs);
    if (!FileUtils::removeTree(record.path).isOk()) {
        status = FileResult(FileStatus::ApplicationError, "", record.path);
        return status;
    }
    // Once the directory is gone, the delete counts as done, and a failure to make another profile
    // current is only logged.
    FileResult ensured = ensureCurrentProfile();
    if (!ensured.isOk())
        QVR_LOG_WARNING(logger(), "no profile could be made active after a delete")
            .addParam("status", hexText32(ensured.code, true));
    status = FileResult(FileStatus::Success);
    return status;
}

FileResult ensureCurrentProfile()
{
    CurrentProfile current;
    // The current profile is kept when its directory is in the store and holds hip.conf; it then
    // becomes the working directory.
    if (current.ok && isProfileDirectory(current.dirName) && FileUtils::isRegularFile(current.dir + "/hip.conf")) {
        enterDirectory(current.dir);
        return FileResult(FileStatus::Success);
    }
    ProfileList profiles;
    // When the listing fails or is empty, a default "profile" is created with an empty system name
    // and no activation, and it becomes the one made current.
    if (!listProfiles(profiles) || profiles.empty()) {
        ProfileCreation request;
        request.name = "profile";
        request.network.clear();
        ProfileInfo record;
        FileResult status;
        createProfile(record, status, "", request);
        if (!status.isOk())
            return status;
        // A ".current" naming the deleted profile would leave the daemon
        // without a profile.
        profiles.push_back(record);
    }
    // Otherwise the first listed profile becomes current and is entered as the working directory.
    const ProfileInfo& first = profiles.front();
    if (!setCurrentProfile(first.dirName))
        return FileResult(FileStatus::ApplicationError, "could not make the profile active", "setCurrentProfile");
    std::string path;
    profileDir(path, first.dirName);
    enterDirectory(path);
    return FileResult(FileStatus::Success);
}

FileResult& renameProfile(std::string& displayName, FileResult& status, const ProfileInfo& record,
                          const StringArg& newName)
{
    displayName.clear();
    if (newName.isEmpty()) {
        status = FileResult(FileStatus::InvalidArgument, "profile name not provided", "profile rename");
        return status;
    }
    ProfileInfo existing;
    // The new name must be usable and must not resolve to any profile; any other lookup result,
    // errors included, refuses it.
    if (!isUsableProfileName(newName) || findProfile(newName, existing) != PeeradmStatus::ProfileNotFound) {
        status = FileResult(FileStatus::InvalidArgument, "invalid profile name", "profile rename");
        return status;
    }
    // Only the stored name file changes; the directory keeps its name, so "dir=" references still
    // resolve.
    status = writeProfileName(record.dirName, newName);
    if (status.isOk())
        displayName = newName.c_str();
    return status;
}
