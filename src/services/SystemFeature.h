#pragma once

// The system feature ("System"): the host name for the device description,
// and the allowed clock drift read from the main configuration file.

#include <cstdint>
#include <string>

#include "features/FeaturePluggables.h"

class SystemFeaturePluggableImpl : public SystemFeaturePluggable {
public:
    static constexpr uint32_t kDefaultMaxTimeDrift = 10;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    std::string getHostname() override;
    void addDeviceDetails(JsonHash& description) override;

    uint32_t maxTimeDriftSeconds() const { return maxTimeDrift; }

private:
    uint32_t maxTimeDrift = kDefaultMaxTimeDrift;
};

SystemFeaturePluggableImpl& systemFeature();
