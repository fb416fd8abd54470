#pragma once

// The support feature ("Support"): the management server's diagnostic
// requests (overlay and underlay pings, the check of the security
// associations towards each peer, the signal strength of a cellular port)
// and the support bundles and system reports uploaded over HTTPS. Every
// reply is published under the request's key.
//
// Server values never reach a shell: programs run with an argument vector,
// and only after the value passed the check of its kind (an IP address, an
// interface name).

#include <map>
#include <memory>
#include <string>

#include "common/Runnable.h"
#include "features/FeaturePluggables.h"

class SupportFeaturePluggableImpl : public SupportFeaturePluggable {
public:
    SupportFeaturePluggableImpl() = default;

    void initialize(KeyValueMap& config, JsonHash* reply) override;

    void createDiagnosticReport(const std::string& type, const std::string& key) override;
    void pingOverlay(const std::string& key, const JsonHash* options) override;
    void pingUnderlay(const std::string& key, const JsonHash* options) override;
    void pingToFile(const JsonMessage& message) override;
    void ifdumpToFile(const JsonMessage& message) override;
    void firmwareUpgradeTessh(const JsonMessage& message) override;
    void checkSas(const std::string& key, const JsonHash* options) override;
    void iperfServer(const std::string& key, const JsonHash* options) override;
    void iperfClient(const std::string& key, const JsonHash* options) override;
    void traceRoute(const std::string& key, const JsonHash* options) override;
    void signalStrength(const std::string& key, const JsonHash* options) override;
    void ifconfigSet(const std::string& key, const JsonHash* options) override;
    // Sweeps the finished tasks.
    void doPeriodic() override;

    void buildSupportBundleOpenwrt(const std::string& key);
    void buildSystemReportOpenwrt(const std::string& key);

    // True while the task is stored, running or finished but not yet swept.
    bool hasTask(const std::string& name) const { return tasks.count(name) != 0; }

private:
    struct ReportKind;
    void buildReport(const ReportKind& kind, const std::string& key);
    void busyCheck(const char* jobName);

    // Touched only on the dispatcher thread.
    std::map<std::string, std::unique_ptr<Runnable>> tasks;
};

// The process's one instance, registered under "Support" while the static
// objects are built.
SupportFeaturePluggableImpl& supportFeature();

// The word passes as an interface name: [A-Za-z0-9._-]{1,15}.
bool isInterfaceName(const std::string& word);
