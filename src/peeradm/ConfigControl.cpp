/*
 * Carries out the profile changes behind the config commands. modifyProfile refuses bad input
 * first, then stops and restarts the daemon around changes to the profile it serves.
 * applyProfileChanges writes the Ostrel address, log level, saved-state reset, network and name in
 * that order. Also here are the saved-state reset, a bounded, level-filtered tail of a profile's
 * hip.log, the version report and the IPv4 interface listing. Each function both fills and returns
 * the FileResult it is given.
 */
#include "peeradm/ConfigControl.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <fstream>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "peeradm/InitSystem.h"
#include "peeradm/InputParamBase.h"
#include "peeradm/Privileges.h"
#include "peeradm/ProfileControl.h"
#include "peeradm/ProfileSettings.h"
#include "peeradm/ServiceStatus.h"
#include "peeradm/StatusTextRegistry.h"

QVR_FILE_LOGGER("peeradm")

namespace {

constexpr int32_t kDefaultLogLines = 50;
constexpr int32_t kMaxLogLines = 100000;
constexpr const char* kPeeradmVersion = "2.2";

const char* const kSavedStateFiles[] = {"m2_cache", "sadb.state", "hip.state", "peers", "map.state", "hipvars.txt"};

struct LogLevelName {
    const char* given;
    const char* stored;
};

// Matched case-insensitively by storedLogLevel; short forms map to the stored name, e.g. "WARN" ->
// "warning".
const LogLevelName kLogLevelNames[] = {
    {"error", "error"}, {"warning", "warning"}, {"info", "info"},    {"debug", "debug"},
    {"trace", "trace"}, {"fatal", "fatal"},     {"warn", "warning"}, {"err", "error"},
};

bool validPort(int32_t port)
{
    return port >= 1 && port <= 65535;
}

// A given host is written with its port, falling back to OstrelParam::kDefaultPort outside
// 1..65535 (port 0 -> default). No host with an invalid port leaves status as the caller set it.
// No host with a valid port keeps the stored host and writes only the new port; this fails when no
// host is stored.
FileResult& applyOstrel(FileResult& status, const ProfileInfo& record, const ProfileChanges& changes)
{
    if (!changes.host.empty()) {
        const int32_t port = validPort(changes.port) ? changes.port : OstrelParam::kDefaultPort;
        status = writeMapUri(changes.host, port, record.dirName);
        return status;
    }
    if (!validPort(changes.port))
        return status;
    std::string host, port;
    if (!readMapUri(record.dirName, host, port) || host.empty()) {
        status = FileResult(FileStatus::ApplicationError, "", "doModifyProfile");
        return status;
    }
    status = writeMapUri(host, changes.port, record.dirName);
    return status;
}

FileResult& applyProfileChanges(std::string& resultName, FileResult& status, const ProfileInfo& record,
                                const ProfileChanges& changes)
{
    status = FileResult(FileStatus::Success);
    if (changes.hasOstrel && !applyOstrel(status, record, changes).isOk())
        return status;
    if (changes.hasLogLevel) {
        std::string stored;
        if (!storedLogLevel(changes.logLevel, stored)) {
            status = FileResult(FileStatus::ApplicationError, "invalid log_level value", "doModifyProfile");
            return status;
        }
        status = setProfileLogLevel(record.dirName, stored);
        if (!status.isOk())
            return status;
    }
    // The saved state belongs to the old settings; a profile that still
    // counts as running keeps it.
    FileResult reset;
    // The reset reports into a local and never changes status, so a running profile still gets the
    // other changes.
    resetProfileState(reset, FoundProfile {record, profileOutcome(record)});
    if (changes.hasNetwork && !changes.network.empty() && !setMasterInterface(status, record, changes.network).isOk())
        return status;
    // Rename runs last, and only renameProfile updates resultName.
    if (changes.hasNewName && !changes.newName.empty())
        return renameProfile(resultName, status, record, changes.newName);
    status = FileResult(FileStatus::Success);
    return status;
}

// The level of a "hip.log" line: its leading code ("W~") or the "[WARNING "
// prefix the daemon writes. Any other line counts as INFO, also one that
// merely starts with a word such as "Error".
const BasicLog::LogLevel* logLineLevel(const std::string& line)
{
    // The caller skips empty lines, so line[0] is in range. "W~ ..." is parsed, while "Error: x"
    // counts as INFO.
    if (line[0] == '[' || (line.size() >= 2 && line[1] == '~'))
        return loglevelFromText(line.c_str());
    return BasicLog::INFO;
}

// The IPv4 link-local range 169.254.0.0/16.
bool isLinkLocal(const sockaddr_in* address)
{
    return (ntohl(address->sin_addr.s_addr) & 0xffff0000u) == 0xa9fe0000u;
}

} // namespace

bool storedLogLevel(const StringArg& name, std::string& stored)
{
    for (const LogLevelName& entry : kLogLevelNames) {
        if (name.equalsIgnoreCase(entry.given)) {
            stored = entry.stored;
            return true;
        }
    }
    stored.clear();
    return false;
}

FileResult& modifyProfile(std::string& resultName, FileResult& status, const StringArg& sysName,
                          const FoundProfile& found, const ProfileChanges& changes)
{
    const ProfileInfo& record = found.record;
    // Starts with the current name, so a failure or a change without rename still reports one.
    resultName = record.displayName;

    // Every refusal comes before the daemon is stopped or a file changes.
    if (changes.hasNewName && !changes.newName.empty()) {
        ProfileInfo existing;
        if (!isUsableProfileName(changes.newName) ||
            findProfile(changes.newName, existing) != PeeradmStatus::ProfileNotFound) {
            status = FileResult(FileStatus::InvalidArgument, "invalid profile name", "profile modify");
            return status;
        }
    }
    std::string level;
    // Checked here as well, so a bad level is refused before the daemon is touched.
    if (changes.hasLogLevel && !storedLogLevel(changes.logLevel, level)) {
        status = FileResult(FileStatus::ApplicationError, "invalid log_level value", "doModifyProfile");
        return status;
    }

    const bool current = isCurrentProfile(record) == CurrentProfileState::Current;
    const bool stopped = checkServiceRunning() == ServiceState::Stopped;
    // Taken for the current profile when it is being activated or the daemon is not stopped. The
    // stop result is ignored, and the daemon is started again even when applying failed. An apply
    // failure then overrides the start status.
    if (current && (changes.activate || !stopped)) {
        if (!stopped) {
            FileResult stop;
            stopService(stop, sysName);
        }
        FileResult applied;
        applyProfileChanges(resultName, applied, record, changes);
        startService(status, sysName);
        if (!applied.isOk())
            status = applied;
        return status;
    }
    applyProfileChanges(resultName, status, record, changes);
    // A profile that is not current is switched to only after every change applied. For the
    // current profile, the restart above already covered activate.
    if (!current && changes.activate && status.isOk())
        return switchToProfile(status, sysName, record, false);
    return status;
}

FileResult& resetProfileState(FileResult& status, const FoundProfile& found)
{
    // A profile found running is refused with ProfileBusy, and nothing is deleted.
    if (found.outcome == ProfileLookup::Running) {
        status = FileResult(PeeradmStatus::ProfileBusy);
        return status;
    }
    for (const char* name : kSavedStateFiles)
        FileUtils::removeFile(found.record.path + "/" + name);
    status = FileResult(FileStatus::Success);
    return status;
}

FileResult& getHipLogExcerpt(FileResult& status, const StringArg& profileName, int32_t maxLines,
                             const StringArg& minLevel, StringList& lines, std::string& displayName)
{
    lines.clear();
    displayName.clear();
    FoundProfile found;
    if (!lookUpProfile(status, profileName, found))
        return status;
    const ProfileInfo& record = found.record;
    displayName = record.displayName;
    // E.g. -1 becomes 50 and 200000 becomes 100000; 0 stays 0 and yields no lines, since each push
    // is popped at once.
    if (maxLines < 0)
        maxLines = kDefaultLogLines;
    if (maxLines > kMaxLogLines)
        maxLines = kMaxLogLines;
    const BasicLog::LogLevel* threshold = loglevelFromText(minLevel.c_str());

    const std::string path = record.path + "/hip.log";
    std::ifstream file(path);
    if (!file.is_open()) {
        // An existing log that cannot be opened is an error; a missing one is a warning with one
        // note line.
        if (FileUtils::fileExists(path)) {
            status = FileResult(FileStatus::OpenFailed);
            return status;
        }
        lines.add("no logfile available for this profile");
        status = FileResult(FileStatus::SuccessWithWarnings);
        return status;
    }
    // Whole lines: the level is judged only where a line really starts, so a
    // logged outside value cannot pass a piece of itself off as an entry.
    std::deque<std::string> kept;
    std::string raw;
    while (std::getline(file, raw)) {
        std::string line = trimGraph(raw);
        if (line.empty())
            continue;
        // Lines whose level compares below the threshold are dropped before they count toward
        // maxLines.
        if (logLineLevel(line) < threshold)
            continue;
        kept.push_back(std::move(line));
        if (kept.size() > static_cast<size_t>(maxLines))
            kept.pop_front();
    }
    for (const std::string& line : kept)
        lines.add(line);
    status = FileResult(FileStatus::Success);
    return status;
}

void readVersions(std::string& mireloVersion, std::string& peeradmVersion)
{
    peeradmVersion = kPeeradmVersion;
    std::string path;
    factoryMarkerPath(path);
    // An unreadable revision file leaves the firmware version empty instead of failing the call.
    if (!FileUtils::readFirstLine(mireloVersion, path + "/firmware_revision").isOk())
        mireloVersion.clear();
}

bool read_networks(StringList& out)
{
    out.clear();
    ifaddrs* addresses = nullptr;
    const int result = getifaddrs(&addresses);
    if (result != 0 || addresses == nullptr) {
        QVR_LOG_WARNING(logger(), "could not getifaddrs").addLong("status", result);
        return false;
    }
    for (const ifaddrs* entry = addresses; entry; entry = entry->ifa_next) {
        // Only IPv4 entries with both an address and a name; an interface with several IPv4
        // addresses is added once per address.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
            continue;
        const StringArg name(entry->ifa_name);
        if (name.startsWith("tap") || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        if (isLinkLocal(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)))
            continue;
        out.add(name);
    }
    freeifaddrs(addresses);
    return true;
}
