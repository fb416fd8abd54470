#pragma once

// A configured monitor, one run of it, and the factories a monitor type
// registers. Times are monotonic microseconds (Clock).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/JsonNode.h"

class Monitor {
public:
    // Applies the configuration; a monitor with a period first runs at a
    // random point within one period, one without is due at once.
    Monitor(const std::string& id, const JsonHash& config);
    virtual ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    virtual void updateConfig(const JsonHash& config);

    void setEvent();
    void clearEvent();
    int64_t nextRun() const;

    std::string id;
    std::string ident;
    std::unique_ptr<JsonHash> config;
    bool valid = true;
    bool enabled = true;
    bool running = false;
    int32_t freq = 0;
    int32_t eventSecs = 0;
    int64_t lastRun = 0;
    int64_t eventStart = 0;
    std::string lastStatus;
    std::string eventUid;
    bool internal = false;
    bool runNowPending = false;
};

// One run of one monitor: built and updated under the manager's lock, its
// exec runs on a worker with no lock held.
class RunConfiguration {
public:
    explicit RunConfiguration(const std::string& monitorId) : monitorId(monitorId) {}
    virtual ~RunConfiguration();
    RunConfiguration(const RunConfiguration&) = delete;
    RunConfiguration& operator=(const RunConfiguration&) = delete;

    virtual void exec() = 0;
    // Turns the outcome into the monitor's event state.
    virtual void update(Monitor& monitor);
    virtual bool shouldReport() { return reportPending; }
    // Publishes {"monitored_event": event} on the device's "oru_publish".
    virtual void report(Monitor& monitor);

    bool runnable = true;
    std::string monitorId;
    std::string status;
    bool reportPending = false;
    std::unique_ptr<JsonHash> event;
};

class MonitorFactory {
public:
    using Function = std::function<Monitor*(const std::string& id, const JsonHash& config)>;
    explicit MonitorFactory(Function make) : make(std::move(make)) {}
    Monitor* create(const std::string& id, const JsonHash& config) const { return make(id, config); }

private:
    Function make;
};

class MonitorRunConfigurationFactory {
public:
    using Function = std::function<RunConfiguration*(Monitor& monitor)>;
    explicit MonitorRunConfigurationFactory(Function make) : make(std::move(make)) {}
    RunConfiguration* create(Monitor& monitor) const { return make(monitor); }

private:
    Function make;
};

// Process-wide type tables; the tables take both factories (either may be
// null) and replace those of a type registered before.
void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                         MonitorFactory* monitors);
// A new monitor of the configuration's "ident", or null without a factory.
Monitor* createMonitor(const std::string& type, const std::string& id, const JsonHash& config);
// A new run of the monitor, or null (with a WARNING) when its type has no
// run factory or the factory makes none.
RunConfiguration* getRunConfiguration(Monitor& monitor);

// 32 lower-case hex digits of 16 random bytes.
std::string newEventUid();
// UTC "%Y-%m-%dT%H:%M:%SZ" of the wall clock that many seconds ago.
std::string eventTimeText(int64_t secondsAgo);
// atoi without its undefined overflow: leading blanks, a sign, the leading
// digits; 0 without digits, held to the 32-bit range rather than wrapped.
int32_t leadingInt32(const std::string& text);
