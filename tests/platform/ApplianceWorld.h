#pragma once

// An OpenWrt appliance in the test's own folder: the device directories,
// the appliance root that the uci stand-in (tools/uci-standin.cpp, built as
// "uci") keeps its packages under, the stand-in first on PATH with its call
// record, the working
// directory (where "stp" lies) and a product of the test's choice. All is
// put back when the object goes.

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "device/ProductDefinition.h"
#include "platform/PlatformProbes.h"
#include "support/BuildTree.h"
#include "support/ProgramPaths.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"

namespace testsupport {

class ApplianceWorld {
public:
    explicit ApplianceWorld(const std::string& productType = "nodrik", const std::string& platform = "411e-201")
    {
        paths_.pointAt(dir_.file("etc"));
        dir_.write("etc/.keep", "");
        dir_.write("root/tmp/.keep", "");
        dir_.write("standin/.keep", "");
        variables_.set("QVR_APPLIANCE_ROOT", dir_.file("root"));
        variables_.set("QVR_STANDIN_DIR", dir_.file("standin"));
        const char* path = std::getenv("PATH");
        variables_.set("PATH", testsupport::buildDir() + "/tools/standin-bin:" + testsupport::sourceDir() + "/tools:" +
                                   (path != nullptr ? path : "/usr/bin:/bin"));
        char cwd[PATH_MAX];
        oldCwd_ = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
        EXPECT_EQ(0, chdir(dir_.path().c_str()));
        ProductDefinition definition = ProductDefinition::builtIn();
        definition.productType = productType;
        definition.platform = platform;
        DeviceUtils::installProductDefinition(definition, "");
    }
    ~ApplianceWorld()
    {
        EXPECT_EQ(0, chdir(oldCwd_.c_str()));
        variables_.restore();
        setPlatformProbes(PlatformProbes());
        DeviceUtils::restoreProductDefinition();
    }
    ApplianceWorld(const ApplianceWorld&) = delete;
    ApplianceWorld& operator=(const ApplianceWorld&) = delete;

    const TempDir& dir() const { return dir_; }

    // Files of the device directories ("ports", "hip.conf", "underlay"...).
    std::string config(const std::string& name) const { return dir_.file("etc/" + name); }
    void writeConfig(const std::string& name, const std::string& text) const { dir_.write("etc/" + name, text); }
    std::string readConfig(const std::string& name) const { return readFile(config(name)); }

    // The committed uci package.
    void writePackage(const std::string& package, const std::string& text) const
    {
        dir_.write("root/etc/config/" + package, text);
    }
    std::string package(const std::string& package) const { return readFile(dir_.file("root/etc/config/" + package)); }

    // One section of the committed package as the stand-in writes it: from
    // its "config" line to the blank line after it; "" when there is none.
    std::string section(const std::string& name, const std::string& package = "network") const
    {
        const std::string text = this->package(package);
        const size_t at = text.find("config interface '" + name + "'\n");
        const size_t route = text.find("config route '" + name + "'\n");
        const size_t start = at != std::string::npos ? at : route;
        if (start == std::string::npos)
            return "";
        const size_t end = text.find("\n\n", start);
        return text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
    }

    // The stand-in's calls, one line each, arguments joined by blanks.
    std::vector<std::string> calls() const { return split(readFile(dir_.file("standin/uci.calls")), '\n'); }
    void clearCalls() const { dir_.write("standin/uci.calls", ""); }
    // Makes the stand-in's verb fail, every time or the next `times` calls.
    void failVerb(const std::string& verb, int times = 0) const { misbehave("fail", verb, times); }
    // Makes it sleep a minute first.
    void hangVerb(const std::string& verb, int times = 0) const { misbehave("hang", verb, times); }
    // Makes it leave a child behind that holds its output open for a minute.
    void lingerVerb(const std::string& verb, int times = 0) const { misbehave("linger", verb, times); }

private:
    void misbehave(const std::string& how, const std::string& verb, int times) const
    {
        dir_.write("standin/uci." + how + "." + verb, times > 0 ? std::to_string(times) : "");
    }

    TempDir dir_;
    PointedPaths paths_;
    ScopedEnvironment variables_;
    std::string oldCwd_;
};

} // namespace testsupport
