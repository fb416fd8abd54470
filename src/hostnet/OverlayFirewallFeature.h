#pragma once

// The overlay firewall feature: writes the server's rule lines to a file in
// the run folder and runs the installation's firewall script in every
// port-group namespace, to apply them or to switch the firewall off.
//
// The script is the absolute path of the main configuration's key
// "firewall_config_script", never looked up through PATH, and runs only in
// the namespaces the host network manager names ("ovl" and digits): other
// software's namespaces are not the overlay's to change.

#include <string>

#include "features/FeaturePluggables.h"

class OverlayFirewallFeaturePluggableImpl : public OverlayFirewallFeaturePluggable {
public:
    static constexpr const char* kScriptKey = "firewall_config_script";
    static constexpr const char* kDefaultScript = "/usr/sbin/firewall-config.sh";

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void reload(KeyValueMap& config, JsonHash* reply) override;
    void updateFirewallConfig(const JsonHash& rules) override;

    static std::string rulesPath();
    static bool isPortGroupNamespace(const std::string& name);

protected:
    // Runs the script with its words in the calling thread's namespace; true on exit code 0.
    virtual bool runScript(const std::vector<std::string>& argv);

private:
    void readScript(const KeyValueMap& config);

    std::string script = kDefaultScript;
};
