/*
 * Keeps each configured monitor's settings and run schedule, turns a run's status string into the
 * monitor's open event and its report, and holds the process-wide tables that map a monitor type
 * to its factories. A run's update opens an event on a non-empty status and closes it on an empty
 * status or on "repaired". It flags a report once the event is older than eventSecs, and report
 * then publishes the event it built. Both tables share one mutex, so registration and creation may
 * come from any thread.
 */
#include "linkmon/Monitor.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "hip/hip_util.h"
#include "linkmon/MonitorServices.h"
#include "mgmt/M2Client.h"

QVR_FILE_LOGGER("map2")

namespace {

// Clock values are microseconds.
constexpr int64_t kSecond = 1'000'000;

struct TypeTables {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<MonitorFactory>> monitors;
    std::map<std::string, std::unique_ptr<MonitorRunConfigurationFactory>> runs;
};

TypeTables& typeTables()
{
    // Built on first use; C++ makes that initialization thread-safe.
    static TypeTables tables;
    return tables;
}

} // namespace

Monitor::Monitor(const std::string& id, const JsonHash& config) : id(id)
{
    ident = config.getString("ident");
    if (const JsonNode* flag = config.get("internal"))
        internal = flag->isTrue() && flag->asBoolConst() != nullptr;
    // Qualified call: a derived updateConfig would not be reached from a constructor in any case.
    Monitor::updateConfig(config);
    const int64_t now = Clock::monotonicMicros();
    // Backdated by 0 to freq-1 whole seconds, so the first run, due at lastRun plus freq seconds,
    // falls within the next period; e.g. freq 60 and a draw of 45 make it due in 15 s.
    lastRun = freq > 0 ? now - (rand() % freq) * kSecond : now;
}

Monitor::~Monitor() = default;

void Monitor::updateConfig(const JsonHash& newConfig)
{
    // Every configuration change closes any open event.
    valid = true;
    clearEvent();
    if (const JsonNode* type = newConfig.get("ident"); type && type->asStringConst() && !type->toString().empty())
        ident = type->toString();
    const JsonNode* enable = newConfig.get("enabled");
    // Only a JSON boolean false disables; a missing or non-boolean value enables.
    enabled = enable == nullptr || enable->asBoolConst() == nullptr || enable->isTrue();
    if (const JsonNode* period = newConfig.getPath("params/freq_s"); period && period->asNumConst()) {
        // Held to the 32-bit range, not wrapped: -4294967286 must not become
        // a period of 10 s, nor 4294967306 one of 10 s.
        const int32_t value = leadingInt32(period->asNumConst()->text());
        // A period under 10 s disables the monitor and keeps the previous freq; a missing freq_s
        // also keeps it.
        if (value > 9) {
            freq = value;
        } else {
            QVR_LOG_DEBUG(logger(), "disabling monitor, monitor frequency below threshold").addLong("val", value);
            enabled = false;
        }
    }
    if (const JsonNode* seconds = newConfig.getPath("params/event_s"); seconds && seconds->asNumConst())
        eventSecs = seconds->intValue();
    config.reset(newConfig.clone());
}

void Monitor::setEvent()
{
    // While an event is open, its uid and start time stay, so its age keeps growing across runs.
    if (!eventUid.empty())
        return;
    eventUid = newEventUid();
    eventStart = Clock::monotonicMicros();
    QVR_LOG_TRACE(logger(), "Monitor::setEvent created new event for monitor").addParam("id", eventUid);
}

void Monitor::clearEvent()
{
    eventUid.clear();
}

int64_t Monitor::nextRun() const
{
    // A pending run-now is due at the last run time, which has already passed.
    return runNowPending ? lastRun : lastRun + freq * kSecond;
}

RunConfiguration::~RunConfiguration() = default;

void RunConfiguration::update(Monitor& monitor)
{
    if (status.empty()) {
        monitor.clearEvent();
    } else {
        monitor.setEvent();
        // Whole seconds since the event opened; initial_time is that far back on the wall clock.
        const int64_t age = (Clock::monotonicMicros() - monitor.eventStart) / kSecond;
        event = std::make_unique<JsonHash>();
        event->setString("event_monitor_id", monitor.id);
        event->setString("initial_time", eventTimeText(age));
        event->setString("event_time", eventTimeText(0));
        event->setString("event_uid", monitor.eventUid);
        event->setString("status", status);
        // Example: with eventSecs 30, an event open 45 s flags a report, while one open exactly 30
        // s does not.
        if (age > monitor.eventSecs) {
            QVR_LOG_TRACE(logger(), "RunConfiguration::update")
                .addLong("elapsed_seconds", static_cast<long>(age))
                .addLong("event_secs", monitor.eventSecs);
            reportPending = true;
        }
        // The repaired event keeps its uid in the message already built, and the next non-empty
        // status opens a new event.
        if (status == "repaired")
            monitor.clearEvent();
    }
    monitor.lastStatus = status;
}

void RunConfiguration::report(Monitor&)
{
    if (!event)
        return;
    auto* message = new JsonHash();
    // The event moves into the message, leaving event null, so a second report publishes nothing.
    message->set("monitored_event", event.release());
    MonitorServices::get().publish(M2Utils::deviceChannel("oru_publish"), message);
}

void registerMonitorType(const std::string& type, MonitorRunConfigurationFactory* runConfigurations,
                         MonitorFactory* monitors)
{
    TypeTables& tables = typeTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    // reset destroys any factory that an earlier registration left for this type.
    tables.runs[type].reset(runConfigurations);
    tables.monitors[type].reset(monitors);
}

Monitor* createMonitor(const std::string& type, const std::string& id, const JsonHash& config)
{
    TypeTables& tables = typeTables();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto found = tables.monitors.find(type);
    if (found == tables.monitors.end() || !found->second)
        return nullptr;
    return found->second->create(id, config);
}

RunConfiguration* getRunConfiguration(Monitor& monitor)
{
    RunConfiguration* run = nullptr;
    {
        TypeTables& tables = typeTables();
        std::lock_guard<std::mutex> guard(tables.lock);
        auto found = tables.runs.find(monitor.ident);
        if (found != tables.runs.end() && found->second)
            run = found->second->create(monitor);
    }
    // Logged after the table lock has been released.
    if (run == nullptr)
        QVR_LOG_WARNING(logger(), "unsupported monitor type").addParam("ident", monitor.ident);
    return run;
}

std::string newEventUid()
{
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    std::string text;
    std::string digits;
    for (unsigned char byte : bytes) {
        toHexString8(digits, byte, true);
        text += digits;
    }
    return text;
}

std::string eventTimeText(int64_t secondsAgo)
{
    const time_t when = static_cast<time_t>(Clock::wallMicros() / kSecond - secondsAgo);
    struct tm utc {};
    char text[32] = "";
    // If the time conversion fails, the text stays empty.
    if (gmtimeSafe(&when, &utc))
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

int32_t leadingInt32(const std::string& text)
{
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll stops at the first non-digit, so "12abc" gives 12, and the clamp caps "4294967306"
    // at 2147483647.
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}
