#pragma once

// The HIP configuration feature ("HipConfig"): the server's HIP options as
// messages to the configuration plug-in, the relay probe interval as a
// hip.conf setting that takes effect when the daemon restarts.

#include <string>

#include "features/FeaturePluggables.h"

class HipConfigFeaturePluggableImpl : public HipConfigFeaturePluggable {
public:
    void configurePeerAutoconnectInterval(int32_t interval) override;
    void configureRelayProbeInterval(int32_t seconds) override;
    void configureHipPort(int32_t port) override;
    void setLsiPrefix(const std::string& prefix) override;
    void setEspEncryption(const std::string& transform) override;
    void configureRelay(bool enabled) override;
    void configureDns(const JsonHash& settings) override;
    void setOruVersion(const std::string& version) override;
};

HipConfigFeaturePluggableImpl& hipConfigFeature();
