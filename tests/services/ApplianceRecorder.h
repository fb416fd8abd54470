#pragma once

// Stands in for everything the appliance features reach outside themselves
// while it lives, in the test's own folder: the device's directories, the
// appliance root (with the init scripts "healthmon" and "firewall"), the
// recording stand-ins of tools/appliance-scripts first on PATH, and the
// management client and restarts. Every call, of a stand-in script or of
// the management client or a restart, lands as one line in order in the
// file "calls" (read with calls()); the restart hook also keeps the
// marker's content as the restart saw it.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "services/ApplianceEnvironment.h"
#include "support/BuildTree.h"
#include "support/ProgramPaths.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace testsupport {

class ApplianceRecorder {
public:
    ApplianceRecorder()
    {
        paths.pointAt(dir.path());
        dir.write("keystore", "keystore=file\n");
        dir.write("device_id", std::string(kDeviceId) + "\n");
        DeviceUtils::setDeviceIdentity(kDeviceId);
        variables.set("QVR_APPLIANCE_ROOT", dir.file("root"));
        variables.set("QVR_STANDIN_DIR", dir.path());
        const std::string scripts = sourceDir() + "/tools/appliance-scripts";
        FileUtils::makeDir(dir.file("root"), 0755);
        FileUtils::makeDir(dir.file("root/etc"), 0755);
        FileUtils::makeDir(dir.file("root/etc/init.d"), 0755);
        for (const char* name : {"healthmon", "firewall"})
            symlink((scripts + "/" + name).c_str(), dir.file(std::string("root/etc/init.d/") + name).c_str());
        const char* path = std::getenv("PATH");
        variables.set("PATH", scripts + ":" + (path != nullptr ? path : ""));

        ApplianceEnvironment environment;
        environment.publishCsr = [this](const std::string& csr) {
            record("publishCsr " + csr.substr(0, csr.find('\n')));
            csrs.push_back(csr);
            return sendSucceeds;
        };
        environment.publish = [this](const std::string& suffix, JsonNode* data) {
            std::unique_ptr<JsonNode> owned(data);
            record("publish " + suffix + " " + owned->toJson());
            return sendSucceeds;
        };
        environment.publishFactoryReset = [this](bool blocking) {
            record(blocking ? "publishFactoryReset blocking" : "publishFactoryReset");
            return serverConfirms;
        };
        environment.disconnect = [this](bool endSession) { record(endSession ? "disconnect ending" : "disconnect"); };
        environment.connect = [this] { record("connect"); };
        environment.reConnect = [this](bool endSession, bool skipDelay) {
            record(std::string("reConnect") + (endSession ? " ending" : "") + (skipDelay ? " skipping" : ""));
        };
        environment.clearCache = [this] { record("clearCache"); };
        environment.sleepSeconds = [this](unsigned seconds) { record("sleep " + std::to_string(seconds)); };
        setApplianceEnvironment(environment);
        DeviceUtils::setRestartHook([this](const std::string& what) {
            record("restart " + what);
            markerAtRestart = readFile(dir.file("factory_reset"));
        });
    }
    ~ApplianceRecorder()
    {
        DeviceUtils::setRestartHook(nullptr);
        setApplianceEnvironment(ApplianceEnvironment());
        variables.restore();
    }
    ApplianceRecorder(const ApplianceRecorder&) = delete;
    ApplianceRecorder& operator=(const ApplianceRecorder&) = delete;

    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        FileUtils::readLines(lines, dir.file("calls"));
        return lines;
    }
    void clearCalls() const { FileUtils::removeFile(dir.file("calls")); }
    std::string config(const std::string& name) const { return dir.file(name); }
    std::string root(const std::string& path) const { return dir.file("root" + path); }

    static constexpr const char* kDeviceId = "DEV1";

    TempDir dir;
    PointedPaths paths;
    ScopedEnvironment variables;
    bool sendSucceeds = true;
    bool serverConfirms = true;
    std::vector<std::string> csrs;
    std::string markerAtRestart;

private:
    void record(const std::string& line) const
    {
        std::ofstream out(dir.file("calls"), std::ios::app);
        out << line << "\n";
    }
};

} // namespace testsupport
