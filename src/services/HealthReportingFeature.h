#pragma once

// The health reporting feature ("HealthReporting"): forwards the device's
// health records to the management server at the rate the server sets, and
// keeps them, one JSON text a line, in the bounded file "health-map.json"
// of the configuration directory while they cannot be sent; the next report
// carries them along.

#include <cstdint>
#include <string>
#include <vector>

#include "features/FeaturePluggables.h"

class HealthReportingFeaturePluggableImpl : public HealthReportingFeaturePluggable {
public:
    static constexpr int64_t kDefaultMaxRecords = 288;
    static constexpr int64_t kMaxMaxRecords = 1'000'000;
    // A report may go out this many seconds before its interval has passed.
    static constexpr int64_t kEarlySeconds = 60;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void configureHealthReporting(const JsonHash& settings) override;
    void reportHealthData(const JsonNode& record, bool force) override;
    int64_t getReportingInterval() override { return interval; }

    int64_t maxRecords() const { return maximum; }
    int64_t storedRecords() const { return stored; }
    // Back to the state before initialize.
    void reset();

    static std::string storePath();

private:
    void store(const JsonNode& record);

    // Touched by one thread at a time: initialize before the dispatcher
    // starts, the rest on the dispatcher thread.
    int64_t maximum = kDefaultMaxRecords;
    int64_t stored = 0;
    int64_t interval = 0;
    int64_t lastReport = 0;
};

HealthReportingFeaturePluggableImpl& healthReportingFeature();

// The report's text: a JSON array of the stored lines' records (an array
// line gives its elements, a line that does not parse is left out) followed
// by the new record (an array gives its elements, an empty one "{}").
std::string healthReportText(const std::vector<std::string>& storedLines, const JsonNode& record);
