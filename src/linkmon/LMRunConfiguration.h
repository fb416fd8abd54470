#pragma once

// The common base of the link manager's monitor runs ("lm_ping",
// "lm_linkstat", "lm_linkrepair"): a run whose result never becomes an event
// for the management server but goes, on every run, to the link manager,
// which folds it into the links and selects again.
//
// The scheduler builds a run under its lock, execs it on a worker with no
// lock, and reports it with its lock held; the callback then takes the link
// manager's mutex. So a run reads link data in its constructor or in
// updateMonitorResults, never in exec.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "common/KeyValueFile.h"
#include "linkmon/Monitor.h"

class JsonHash;
class JsonNode;
class LinkManagerBase;
class Monitorable;

class LMRunConfiguration : public RunConfiguration {
public:
    // Bound to the owning link manager's singlePortMonitorCallback or
    // multiPortMonitorCallback; the link manager outlives every run.
    using ResultCallback = std::function<void(LMRunConfiguration& run, Monitor& monitor)>;

    LMRunConfiguration(const std::string& monitorId, ResultCallback callback)
        : RunConfiguration(monitorId), callback(std::move(callback))
    {
    }

    // The link manager sees every run, also one that changed nothing.
    bool shouldReport() override { return true; }
    // Hands the run to the link manager; nothing is published.
    void report(Monitor& monitor) override { callback(*this, monitor); }

    // The port the run is about; "" for a run about every link.
    virtual std::string getInterface() = 0;
    // Folds this run's result into the link; true when the link changed.
    virtual bool updateMonitorResults(Monitorable& link, Monitor& monitor) = 0;
    // AF_INET, AF_INET6, or 0 for both.
    virtual uint16_t getFamily() = 0;

    // The manager's callback for a run about one link, and for one about all.
    static ResultCallback singlePort(LinkManagerBase& manager);
    static ResultCallback multiPort(LinkManagerBase& manager);
    // Numeric parameters of a monitor type: each from the object, else the
    // setting "<type>.<key>", else its default.
    struct IntParam {
        const char* key;
        int32_t defaultValue;
    };
    static void setIntParams(JsonHash& params, const char* type, std::initializer_list<IntParam> list,
                             const JsonNode* object, const KeyValueMap& settings);
    // With the setting "debug" "true": "debug" in the new configuration, and
    // the configuration logged at DEBUG under `message`.
    static void markDebug(JsonHash& config, const KeyValueMap& settings, const char* message);

    // From "debug" of the monitor's configuration; gates DEBUG lines.
    bool debug = false;

private:
    ResultCallback callback;
};
