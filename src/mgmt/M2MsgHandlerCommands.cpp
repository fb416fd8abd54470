// The dispatcher's commands that run scripts, and the handlers of server
// requests that it delegates.
#include <sys/wait.h>

#include <string>
#include <vector>

#include "channels/M2UpdateFlags.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/ProcessRunner.h"
#include "features/FeatureBase.h"
#include "features/FeatureInterfaces.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

QVR_FILE_LOGGER("map2")

namespace {

const char* const kReportScript = "/usr/bin/system_report.sh";
const char* const kWifiScript = "/usr/bin/wifi.sh";

// An absolute path none of whose parts is "..": the report runs as root, so
// a file name from a message must not lead out of where it points.
bool isSafeReportPath(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// True when the program ran and exited with status 0.
bool succeeded(int result, int rawStatus)
{
    return result == 0 && WIFEXITED(rawStatus) && WEXITSTATUS(rawStatus) == 0;
}

} // namespace

void M2MsgHandler::runDiagReport(const std::string& reportFile)
{
    if (!isSafeReportPath(reportFile)) {
        QVR_LOG_ERROR(logger(), "refusing diag report: the file must be an absolute path without '..'")
            .addParam("report_file", reportFile);
        return;
    }
    const std::string temporary = reportFile + ".tmp";
    QVR_LOG_DEBUG(logger(), "running command").addParam("cmd", std::string(kReportScript) + " " + temporary);
    int rawStatus = 0;
    const int result = runProgram(kReportScript, {kReportScript, temporary}, rawStatus);
    // A failed report is not put in place of the previous one.
    if (!succeeded(result, rawStatus)) {
        QVR_LOG_ERROR(logger(), "/usr/bin/system_report.sh failed to run ");
        return;
    }
    const FileResult renamed = FileUtils::renameFile(temporary, reportFile, true);
    if (!renamed.isOk())
        QVR_LOG_ERROR(logger(), "failed to rename the diag report")
            .addParam("from", temporary)
            .addParam("to", reportFile);
}

void M2MsgHandler::configureWifi(const std::string& ssid, const std::string& encryption, const std::string& key)
{
    // The key goes on standard input: an argument or an environment entry
    // would be readable in /proc, and the log line shows it redacted.
    QVR_LOG_DEBUG(logger(), "running command")
        .addParam("cmd", std::string(kWifiScript) + " " + ssid + " " + encryption + " <redacted>");
    int rawStatus = 0;
    const int result = runProgramInput(kWifiScript, {kWifiScript, ssid, encryption}, key + "\n", rawStatus);
    if (!succeeded(result, rawStatus)) {
        QVR_LOG_ERROR(logger(), "/usr/bin/wifi.sh failed to run ");
        return;
    }
    // The applied configuration is no longer pending: its "wifi_configs"
    // becomes null, the channel's other keys stay.
    M2::M2Cache& cache = client.getCache();
    const std::string channel = M2Utils::deviceChannel("attributes");
    JsonHash cleared;
    cleared.set("wifi_configs", new JsonNull());
    cache.update(channel, cleared, cache.getMarker(M2::InstanceId(""), channel));
    cache.scheduleConfigUpdate(M2::UPDATE_SAVE, false);
    if (client.hasSession())
        client.publishNodrikInfo();
}

void M2MsgHandler::handleCheckOnline()
{
    HipConfigFifoWriter::getInstance()->getUnderlayIp();
    FeatureCall {&LinkManagerFeatureInterface::publishUnderlayIPs}();
}
