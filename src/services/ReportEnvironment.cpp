/*
 * Keeps one installed ReportEnvironment behind a lock. It hands out copies in which each empty
 * entry is filled with the daemon's default. The defaults reach the management client, the support
 * program runner, the sleep helper or a fresh Netlink object at each call. Tests install entries
 * with setReportEnvironment, and entries they leave empty still get the defaults. Also holds
 * appliancePath and the range-checked decimal parser.
 */
#include "services/ReportEnvironment.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "chanmodel/M2Utils.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "device/OSUtils.h"
#include "mgmt/M2Client.h"

namespace {

// Function-local statics are built on first use, so a call during static initialization still
// finds them built.
std::mutex& environmentLock()
{
    static std::mutex lock;
    return lock;
}

ReportEnvironment& installed()
{
    static ReportEnvironment environment;
    return environment;
}

} // namespace

// Copies under the lock and fills the copy outside it. The installed value keeps its empty
// entries, so restoring the defaults needs only an empty environment.
ReportEnvironment reportEnvironment()
{
    ReportEnvironment environment;
    {
        std::lock_guard<std::mutex> guard(environmentLock());
        environment = installed();
    }
    if (!environment.publishRequest)
        environment.publishRequest = [](const std::string& json, const std::string& type) {
            return M2Client::getInstance().publishRequest(json, type, false, false);
        };
    if (!environment.publish)
        environment.publish = [](const std::string& suffix, JsonNode* data) {
            return M2Client::getInstance().publish(M2Utils::deviceChannel(suffix), data, false, true);
        };
    if (!environment.hasSession)
        environment.hasSession = [] { return M2Client::getInstance().hasSession(); };
    if (!environment.isManaged)
        environment.isManaged = [] { return M2Client::getInstance().isManaged(); };
    if (!environment.cachedValue)
        environment.cachedValue = [](const std::string& channel, const std::string& key) {
            return M2Client::getInstance().getCache().getNodeCopy(channel, key);
        };
    if (!environment.run)
        environment.run = runSupportProgram;
    if (!environment.sleepSeconds)
        environment.sleepSeconds = [](unsigned seconds) { sleepSeconds(seconds); };
    if (!environment.scanAccessPoints)
        environment.scanAccessPoints = [](WirelessAPMap& aps, const std::string& ifname) {
            // A new Netlink object for each call; scans share nothing.
            Netlink netlink;
            return netlink.readWirelessAPs(aps, ifname);
        };
    if (!environment.readStation)
        environment.readStation = [](const WirelessAPMap& aps, WirelessClientInfo& info, const std::string& ifname) {
            Netlink netlink;
            return netlink.readWirelessClient(aps, info, ifname);
        };
    return environment;
}

void setReportEnvironment(ReportEnvironment environment)
{
    std::lock_guard<std::mutex> guard(environmentLock());
    // Callers that already took a copy keep using their old entries.
    installed() = std::move(environment);
}

std::string appliancePath(const std::string& path)
{
    // An unset variable gives an empty prefix, so "/etc/x" stays "/etc/x". With "/tmp/r" it
    // becomes "/tmp/r/etc/x"; no slash is added between the two.
    const char* root = std::getenv("QVR_APPLIANCE_ROOT");
    return (root != nullptr ? std::string(root) : std::string()) + path;
}

bool parseDecimalInRange(const std::string& text, int64_t low, int64_t high, int64_t& out)
{
    // More digits than any int64 has would overflow the parse.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int64_t value = 0;
    // The digit check above has already refused a sign, blanks and empty text, such as " 80" or
    // "-1". out is written only on success and keeps its value otherwise.
    if (!parseLongArg(text, value) || value < low || value > high)
        return false;
    out = value;
    return true;
}
