/*
 * Applies the server's firewall setting to the overlay's port-group namespaces. initialize and
 * reload take the script path from configuration. updateFirewallConfig writes the rule lines to
 * the run folder's fw_rules file, then runs the script once in each namespace named "ovl" and
 * digits. The script gets the rules file path, or "disable" when the setting is off, followed by
 * the namespace name. runScript is virtual, so a subclass can replace the process launch.
 */
#include "hostnet/OverlayFirewallFeature.h"

#include <sys/wait.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "netlink/LinuxNamespaces.h"

QVR_FILE_LOGGER("map2")

std::string OverlayFirewallFeaturePluggableImpl::rulesPath()
{
    return DeviceUtils::getRunPath("fw_rules");
}

// Accepts "ovl" followed by one or more digits and nothing else: "ovl3" and "ovl01" pass, while
// "ovl" and "ovl3a" do not.
bool OverlayFirewallFeaturePluggableImpl::isPortGroupNamespace(const std::string& name)
{
    return name.size() > 3 && name.compare(0, 3, "ovl") == 0 &&
           name.find_first_not_of("0123456789", 3) == std::string::npos;
}

void OverlayFirewallFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash* reply)
{
    (void)reply;
    readScript(config);
}

void OverlayFirewallFeaturePluggableImpl::reload(KeyValueMap& config, JsonHash* reply)
{
    (void)reply;
    readScript(config);
}

void OverlayFirewallFeaturePluggableImpl::readScript(const KeyValueMap& config)
{
    // A missing key leaves script as it was, so a reload without the key keeps the earlier path or
    // the default; a rejected path does the same after the warning.
    auto it = config.find(kScriptKey);
    if (it == config.end())
        return;
    if (it->second.empty() || it->second.front() != '/') {
        QVR_LOG_WARNING(logger(), "firewall script must be an absolute path").addParam("path", it->second);
        return;
    }
    script = it->second;
}

bool OverlayFirewallFeaturePluggableImpl::runScript(const std::vector<std::string>& argv)
{
    QVR_LOG_INFO(logger(), "running shell command").addParam("cmd", join(' ', argv));
    int status = 0;
    // argv[0] is the program launched, so argv must not be empty. Success needs runProgram to
    // return 0 and the script to exit normally with code 0; a script killed by a signal fails
    // WIFEXITED and counts as failure.
    return runProgram(argv[0], argv, status) == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void OverlayFirewallFeaturePluggableImpl::updateFirewallConfig(const JsonHash& setting)
{
    const JsonNode* flag = setting.get("enabled");
    // Anything but a boolean true, including a missing "enabled", means disable.
    const bool enabled = flag && flag->asBool() && flag->boolValue();
    const std::string path = rulesPath();
    if (enabled) {
        std::string text;
        if (const JsonArray* rules = setting.getArray("rules")) {
            for (const JsonNode* rule : *rules) {
                const JsonString* line = rule ? rule->asString() : nullptr;
                if (!line)
                    continue;
                // A line break would make one rule two.
                for (char c : line->value()) {
                    // Any byte below 0x20, or DEL, stops the whole update before the file is
                    // written or any namespace is touched.
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                        QVR_LOG_ERROR(logger(), "firewall rule holds a control character, not applied");
                        return;
                    }
                }
                text += line->value() + "\n";
            }
        } else {
            // With no "rules" array the file holds a single empty line.
            text.push_back('\n');
        }
        if (!FileUtils::writeFileAtomic(path, text, 0640, true,
                                        FileUtils::AtomicRefuseLink | FileUtils::AtomicExactMode)
                 .isOk()) {
            QVR_LOG_ERROR(logger(), "failed to open fw_rules for writing").addParam("path", path);
            return;
        }
    }
    std::vector<std::string> names;
    listNamespaces(names);
    // Declared before the loop so it outlives each setNamespace switch the loop makes.
    ReturnToNamespace back;
    // When disabled, fw_rules is left as it was and each run gets "disable" in place of the path.
    // Names that fail the check, and namespaces that cannot be entered, are skipped without a log;
    // a failing script is logged and the loop goes on.
    for (const std::string& ns : names) {
        if (!isPortGroupNamespace(ns) || !setNamespace(ns))
            continue;
        if (!runScript({script, enabled ? path : std::string("disable"), ns}))
            QVR_LOG_ERROR(logger(), "firewall-config.sh failed to run").addParam("ns", ns);
    }
}
