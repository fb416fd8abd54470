/*
 * Keeps one replaceable set of outside operations for the appliance features and, on each fetch,
 * fills every entry left empty with a default. The defaults go to the management client singleton,
 * the support program runner or a plain sleep. applianceEnvironment() builds a new filled copy
 * from the installed set on every call, so features fetch it per request. The file also runs
 * appliance scripts with logging and beats the calling thread's heartbeat.
 */
#include "services/ApplianceEnvironment.h"

#include <utility>

#include "common/Installed.h"
#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "device/OSUtils.h"
#include "mgmt/M2Client.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

Installed<ApplianceEnvironment>& installed()
{
    static Installed<ApplianceEnvironment> value;
    return value;
}

} // namespace

ApplianceEnvironment applianceEnvironment()
{
    ApplianceEnvironment environment;
    // Starts from the installed set; each entry a test left empty is filled below, so a partial
    // replacement keeps the defaults for the rest.
    environment = installed().get();
    if (!environment.publishCsr)
        environment.publishCsr = [](const std::string& csr) { return M2Client::getInstance().publishCsr(csr); };
    if (!environment.publish)
        environment.publish = [](const std::string& suffix, JsonNode* data) {
            return M2Client::getInstance().publish(M2Utils::deviceChannel(suffix), data, false, true);
        };
    if (!environment.publishFactoryReset)
        environment.publishFactoryReset = [](bool blocking) {
            return M2Client::getInstance().publishFactoryReset(blocking);
        };
    if (!environment.disconnect)
        environment.disconnect = [](bool endSession) { M2Client::getInstance().disconnect(endSession); };
    if (!environment.connect)
        environment.connect = [] { M2Client::getInstance().connect(); };
    if (!environment.reConnect)
        environment.reConnect = [](bool endSession, bool skipDelay) {
            M2Client::getInstance().reConnect(endSession, skipDelay);
        };
    if (!environment.clearCache)
        environment.clearCache = [] { M2Client::getInstance().getCache().clear(); };
    if (!environment.run)
        environment.run = runSupportProgram;
    if (!environment.sleepSeconds)
        environment.sleepSeconds = [](unsigned seconds) { sleepSeconds(seconds); };
    return environment;
}

void setApplianceEnvironment(ApplianceEnvironment environment)
{
    installed().set(std::move(environment));
}

int runApplianceScript(const std::string& name, const std::vector<std::string>& args)
{
    // A name with a slash resolves as a fixed appliance path and any other through the program
    // search: "/etc/init.d/firewall" is not searched, "reboot.sh" is.
    const std::string program = name.find('/') != std::string::npos ? appliancePath(name) : findProgram(name);
    std::vector<std::string> argv {name};
    argv.insert(argv.end(), args.begin(), args.end());
    // argv[0] is the name as given, not the resolved path, so the logged line reads e.g. "dhcp.sh
    // delete".
    const std::string line = join(' ', argv);
    QVR_LOG_INFO(logger(), "running command").addParam("cmd", line);
    // The command is logged before this check, so a missing program still shows what was asked
    // for.
    if (program.empty()) {
        QVR_LOG_ERROR(logger(), "program not found").addParam("program", name);
        return -1;
    }
    // Fetched here so a test's runner replaces the real one; a nonzero status goes back to the
    // caller unchanged after the warning.
    const int status = applianceEnvironment().run(program, argv, nullptr, {});
    if (status != 0)
        QVR_LOG_WARNING(logger(), "command failed").addParam("cmd", line).addLong("status", status);
    return status;
}

void applianceHeartbeat()
{
    if (HbClient::hbc != nullptr)
        HbClient::hbc->beat();
}
