#pragma once

// The remote logging feature ("RemoteLogging"): points the appliance's
// system logger at the syslog server that the "syslog" settings of
// "system::attributes" name, through the installation script
// "syslog-ng_cfg.sh <server> <port> <tls|udp> <source>" (looked up on
// PATH), run with an argument vector after every value passed its check.
// The application edition runs nothing.

#include <string>

#include "features/FeaturePluggables.h"

class RemoteLoggingFeaturePluggableImpl : public RemoteLoggingFeaturePluggable {
public:
    static constexpr const char* kScript = "syslog-ng_cfg.sh";

    void configureRemoteLogging(const JsonHash& settings) override;
    void resetConfiguration() override;
    void activeLinksChanged(ActiveLinks& links) override;

    // Runs the script for the settings, the source taken from the links.
    static void apply(const JsonHash& settings, const ActiveLinks& links);
};

RemoteLoggingFeaturePluggableImpl& remoteLoggingFeature();

// An IP address, or a host name of [A-Za-z0-9.-] (at most 253 bytes, not
// beginning with '-').
bool isValidSyslogServer(const std::string& server);
// Empty, or a decimal number in 1..65535.
bool isValidSyslogPort(const std::string& port);
