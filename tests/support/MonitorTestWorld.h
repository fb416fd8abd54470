/*
 * RecordingMonitorServices hands itself to MonitorServices::install when built and hands nullptr
 * when destroyed. While it lives, it keeps each published message as channel and JSON text, and
 * answers channel reads from a map that the test fills itself. threadNames lists this process's
 * threads from /proc and keeps those whose name has the given prefix.
 */
#pragma once

// What the monitor tests share: a state directory of their own, a recording
// stand-in for the management client, and the workers the process runs.

#include <dirent.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "linkmon/MonitorServices.h"
#include "support/PathVariableDir.h"
#include "support/TempDir.h"

namespace testsupport {

class RecordingMonitorServices : public MonitorServices {
public:
    RecordingMonitorServices() { MonitorServices::install(this); }
    ~RecordingMonitorServices() override { MonitorServices::install(nullptr); }

    bool publish(const std::string& channel, JsonNode* data) override
    {
        // Takes ownership of data, so the node is deleted when publish returns and only its JSON
        // text is kept.
        std::unique_ptr<JsonNode> owned(data);
        std::lock_guard<std::mutex> guard(mutex);
        published.emplace_back(channel, data->toJson());
        return true;
    }
    void collectChannels(const std::string& prefix, const std::string& suffix,
                         std::map<std::string, std::unique_ptr<JsonNode>>& out) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        // A channel is collected only when its name has both the prefix and the suffix: "a/" and
        // "/x" match "a/b/x". Each match is parsed anew and replaces any entry of that name
        // already in out.
        for (const auto& [name, json] : channels)
            if (name.starts_with(prefix) && name.ends_with(suffix))
                out[name].reset(JsonUtil::parse(json));
    }
    std::string getLocalPeerId() override { return localPeerId; }
    std::string getString(const std::string& channel, const std::string& key) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        auto found = channels.find(channel);
        if (found == channels.end())
            return {};
        // An absent channel gives an empty string, and so does text that does not parse.
        std::unique_ptr<JsonNode> data(JsonUtil::parse(found->second));
        return data ? data->getString(key) : std::string();
    }

    std::vector<std::pair<std::string, std::string>> messages()
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Returns a copy taken under the mutex, so a test can look at it while publish keeps
        // adding.
        return published;
    }

    // Tests write this map directly; the text is parsed again on every read.
    std::map<std::string, std::string> channels; // name -> JSON text
    std::string localPeerId;

private:
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> published;
};

// The names of this process's threads that start with the prefix, sorted.
inline std::vector<std::string> threadNames(const std::string& prefix)
{
    std::vector<std::string> names;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return names;
    while (dirent* entry = readdir(tasks)) {
        // Skips "." and ".."; every other entry is a thread id whose comm file holds the name and
        // a trailing newline.
        if (entry->d_name[0] == '.')
            continue;
        std::string name = readFile(std::string("/proc/self/task/") + entry->d_name + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        // This is a prefix test, so an empty prefix keeps every thread.
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    closedir(tasks);
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace testsupport
