#pragma once

// The factory reset feature ("FactoryReset"): a request from the management
// server only arms the marker file "factory_reset" (one empty line); the
// feature's 10-second timer then tells the server, removes the customer
// identity and everything the server or the user configured, resets the
// other features, records the reset in the marker, reconnects and reboots
// when asked. The marker's words tell its state: none, a reset is due; one
// ("reset"), done but the server not told; two ("reset <time>"), done and
// reported; more, reported again.
//
// The marker's final content is written before anything restarts the
// daemon, so a restart never leaves an empty marker that would reset the
// device again on every start.

#include <cstdint>
#include <string>

#include "features/FeaturePluggables.h"

class FactoryResetFeaturePluggableImpl : public FactoryResetFeaturePluggable {
public:
    static constexpr const char* kMarker = "factory_reset";
    static constexpr uint32_t kPeriodSeconds = 10;
    static constexpr int32_t kFactoryResetStatus = 8;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void handleFactoryResetRequest(JsonMessage request) override;
    void resetDevice() override;
    bool flushOstrelSourcedConfig() override;
    void doPeriodic() override;

    bool clearIdentity() const { return clearIdentity_; }
    const std::string& keystore() const { return keystore_; }
    // Forgets the request and the marker's time, as after a start.
    void forget();

private:
    // resetDevice without its restart; true when the daemon must restart.
    bool resetFiles();

    bool clearIdentity_ = false;
    std::string keystore_;
    // The marker's modification time (microseconds) when last seen; 0: none.
    int64_t markerTime_ = 0;
};

FactoryResetFeaturePluggableImpl& factoryResetFeature();

// The number of words of a marker's text (split at white space).
size_t markerWordCount(const std::string& text);
