/*
 * Gives monitors publishing and channel-cache reads through whichever MonitorServices table is
 * installed, or, with none installed, through a function-local ClientServices that forwards each
 * call to the M2Client singleton and its cache.
 */
#include "linkmon/MonitorServices.h"

#include <atomic>

#include "common/JsonNode.h"
#include "mgmt/M2Client.h"

namespace {

class ClientServices : public MonitorServices {
public:
    bool publish(const std::string& channel, JsonNode* data) override
    {
        return M2Client::getInstance().publish(channel, data, false, true);
    }
    void collectChannels(const std::string& prefix, const std::string& suffix,
                         std::map<std::string, std::unique_ptr<JsonNode>>& out) override
    {
        M2Client::getInstance().getCache().collectChannels(prefix, suffix, out);
    }
    std::string getLocalPeerId() override { return M2Client::getInstance().getCache().getLocalPeerId(); }
    std::string getString(const std::string& channel, const std::string& key) override
    {
        return M2Client::getInstance().getCache().getString(channel, key);
    }
};

// Atomic so install and get may run on different threads; the installer keeps ownership and the
// table must outlive its installation, because get returns a reference to it.
std::atomic<MonitorServices*> installed {nullptr};

} // namespace

MonitorServices& MonitorServices::get()
{
    if (MonitorServices* services = installed.load())
        return *services;
    static ClientServices client;
    return client;
}

void MonitorServices::install(MonitorServices* services)
{
    installed.store(services);
}
