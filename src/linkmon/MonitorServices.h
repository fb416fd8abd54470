#pragma once

// What monitors need of the management client: publishing on a channel and
// reading the channel cache. The daemon's table uses the process's client;
// tests install a double for their lifetime.

#include <map>
#include <memory>
#include <string>

class JsonNode;

class MonitorServices {
public:
    virtual ~MonitorServices() = default;
    // Takes the data; not resent, with a status reply asked for.
    virtual bool publish(const std::string& channel, JsonNode* data) = 0;
    // Copies of every cached channel whose name has the prefix and suffix.
    virtual void collectChannels(const std::string& prefix, const std::string& suffix,
                                 std::map<std::string, std::unique_ptr<JsonNode>>& out) = 0;
    virtual std::string getLocalPeerId() = 0;
    // The member's string value; "" when the channel or member is absent.
    virtual std::string getString(const std::string& channel, const std::string& key) = 0;

    // The installed table, or the management client's.
    static MonitorServices& get();
    // Null restores the management client's.
    static void install(MonitorServices* services);
};
