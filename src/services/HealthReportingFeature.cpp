/*
 * Implements the health reporting feature. reportHealthData decides whether a report is due,
 * either forced or once the interval allows. When a managed session exists, it sends the stored
 * lines together with the new record and deletes the store file on success. Otherwise the record
 * goes through store, which appends it as one line and trims the file to `maximum` lines.
 * initialize sets the bound and counts the lines already kept, and configureHealthReporting sets
 * the interval. All four fields are shared by these methods.
 */
#include "services/HealthReportingFeature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

HealthReportingFeaturePluggableImpl instance;

bool appendLine(const std::string& path, const std::string& line)
{
    // O_NOFOLLOW refuses a link at the path, and O_APPEND puts every line at the end of the file.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return false;
    const std::string text = line + "\n";
    size_t written = 0;
    // Retries on EINTR and stops on an error or a zero-byte write; the result is true only when
    // the whole line, newline included, was written.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    return written == text.size();
}

// Keeps the last `keep` lines of the file.
void keepLastLines(const std::string& path, int64_t keep)
{
    std::vector<std::string> lines;
    // Nothing is rewritten when the file cannot be read or already holds `keep` lines or fewer;
    // with 290 lines and keep 288, copying starts at index 2.
    if (!FileUtils::readLines(lines, path).isOk() || static_cast<int64_t>(lines.size()) <= keep)
        return;
    std::string content;
    for (size_t i = lines.size() - static_cast<size_t>(keep); i < lines.size(); ++i)
        content += lines[i] + "\n";
    FileUtils::writeFileAtomic(path, content, 0640, false, FileUtils::AtomicRefuseLink);
}

// Each element of an array, or the node itself otherwise, is written with a trailing comma, so
// that whatever follows can be appended directly.
void appendRecords(const JsonNode& node, std::string& text)
{
    if (const JsonArray* array = node.asArray()) {
        for (const JsonNode* element : *array)
            text += element->toJson() + ",";
        return;
    }
    text += node.toJson() + ",";
}

} // namespace

HealthReportingFeaturePluggableImpl& healthReportingFeature()
{
    return instance;
}

std::string HealthReportingFeaturePluggableImpl::storePath()
{
    return DeviceUtils::getConfigPath("health-map.json");
}

std::string healthReportText(const std::vector<std::string>& storedLines, const JsonNode& record)
{
    std::string text = "[";
    for (const std::string& line : storedLines) {
        // Written anew from the parsed value, so that the array stays valid
        // whatever the line held around it.
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(line));
        if (parsed)
            appendRecords(*parsed, text);
    }
    if (const JsonArray* array = record.asArray()) {
        if (array->isEmpty()) {
            text += "{}";
        } else {
            appendRecords(record, text);
            // Drops the comma after the last element; e.g. a stored line {"a":1} and the record
            // [{"b":2}] give [{"a":1},{"b":2}].
            text.pop_back();
        }
    } else {
        text += record.toJson();
    }
    return text + "]";
}

void HealthReportingFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash*)
{
    maximum = kDefaultMaxRecords;
    auto entry = config.find("max_health_data");
    // A value that fails to parse or lies outside 1..kMaxMaxRecords falls back to the default.
    if (entry != config.end() && !parseDecimalInRange(entry->second, 1, kMaxMaxRecords, maximum)) {
        maximum = kDefaultMaxRecords;
        QVR_LOG_WARNING(logger(), "max_health_data is not a number in 1..1000000; using the default")
            .addParam("value", entry->second)
            .addLong("max_health_data", maximum);
    }
    // Starting from the file's line count makes the bound cover records kept before this start.
    stored = DeviceUtils::countLines(storePath());
}

void HealthReportingFeaturePluggableImpl::reset()
{
    maximum = kDefaultMaxRecords;
    stored = 0;
    interval = 0;
    lastReport = 0;
}

void HealthReportingFeaturePluggableImpl::configureHealthReporting(const JsonHash& settings)
{
    QVR_LOG_DEBUG(logger(), "Process device reporting config: ").addParam("json", settings.toJson());
    const JsonNode* enabled = settings.get("enabled");
    // Only a JSON boolean true enables reporting; a missing, non-boolean or false value sets the
    // interval to 0, which turns it off.
    if (enabled == nullptr || enabled->asBool() == nullptr || !enabled->isTrue()) {
        interval = 0;
        return;
    }
    const JsonNode* seconds = settings.get("seconds");
    int64_t value = -1;
    // A missing, non-integer or negative value leaves the previous interval in place.
    if (seconds != nullptr && seconds->asNum() != nullptr && seconds->asNum()->integerValue(value) && value >= 0)
        interval = value;
}

void HealthReportingFeaturePluggableImpl::reportHealthData(const JsonNode& record, bool force)
{
    const int64_t now = Clock::wallMicros() / 1'000'000;
    // After the wall clock moves back, lastReport is set so that the next report is due at once.
    if (now < lastReport)
        lastReport = now - interval;
    // Example: with interval 300 and the last report at 1000, a report is due from 1240 on.
    const bool due = force || (interval != 0 && now - lastReport >= interval - kEarlySeconds);
    if (!due)
        return;

    const ReportEnvironment environment = reportEnvironment();
    if (environment.hasSession()) {
        // With a session to a server that is not managed, the record is dropped: neither sent nor
        // stored.
        if (!environment.isManaged())
            return;
        const std::string path = storePath();
        const bool haveFile = FileUtils::isRegularFile(path);
        std::vector<std::string> lines;
        if (haveFile)
            FileUtils::readLines(lines, path);
        const bool sent = environment.publishRequest(healthReportText(lines, record), "health_data");
        // The file goes only after a successful send, because its lines went along.
        if (sent && haveFile) {
            FileUtils::removeFile(path);
            stored = 0;
        }
        // Forced reports leave the schedule unchanged.
        if (!force)
            lastReport = now;
        if (sent)
            return;
    }
    // Reached with no session or after a failed send.
    store(record);
}

void HealthReportingFeaturePluggableImpl::store(const JsonNode& record)
{
    // No record is added while a factory reset is requested.
    if (DeviceUtils::factoryResetRequested())
        return;
    const std::string path = storePath();
    // The directory is everything before the last slash; it is empty when the path has no slash.
    const std::string directory = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (!directory.empty() && !FileUtils::isDirectory(directory)) {
        QVR_LOG_TRACE(logger(), "HealthReportingFeature creating dir").addParam("name", directory);
        FileUtils::makeDir(directory, 0750);
    }
    if (!appendLine(path, record.toJson()))
        return;
    ++stored;
    // Example: maximum 288 and a 289th line trims the file to its last 288.
    if (stored > maximum) {
        keepLastLines(path, maximum);
        stored = maximum;
    }
}
