#pragma once

// The diagnostic mode feature ("DiagnosticMode"): on the management
// server's request it stops the health monitor, has the daemon restarted,
// asks the platform to tear its configuration down and starts the
// installation's "diag_mode.sh" in a session of its own, not waited for,
// so that the script outlives the daemon that is stopping.

#include "features/FeaturePluggables.h"

class DiagnosticModeFeaturePluggableImpl : public DiagnosticModeFeaturePluggable {
public:
    static constexpr const char* kHealthMonitor = "/etc/init.d/healthmon";
    static constexpr const char* kScript = "diag_mode.sh";

    void diagnosticMode() override;
};

DiagnosticModeFeaturePluggableImpl& diagnosticModeFeature();
