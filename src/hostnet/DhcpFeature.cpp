/*
 * Keeps one DhcpConfig record and one launch-failure flag per port-group id, and reconciles them
 * with each batch of server settings. configure takes an array or a single object and hands each
 * object to apply. It then stops and drops every record whose id the batch did not name, and any
 * other JSON stops everything. apply touches the host only when the setting changed or the last
 * attempt failed.
 */
#include "hostnet/DhcpFeature.h"

#include <set>

#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/JsonNode.h"
#include "features/HipService.h"

QVR_FILE_LOGGER("map2")

bool DhcpFeaturePluggableImpl::forbidsDhcp(uint32_t mode)
{
    // Example: an HA primary without the active bit is forbidden, while a mode of 0 (no service
    // host) allows DHCP.
    return (mode & RUN_MODE_TRANSPARENT) ||
           ((mode & (RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY)) && !(mode & RUN_MODE_HA_ACTIVE));
}

uint32_t DhcpFeaturePluggableImpl::runMode() const
{
    HipService* service = HipService::instance();
    return service ? service->getRunMode() : 0;
}

void DhcpFeaturePluggableImpl::configure(const JsonNode& settings)
{
    if (forbidsDhcp(runMode()))
        return;
    // Holds the ids of refused settings too, so the sweep below keeps a refused port group as it
    // was instead of dropping it.
    std::set<int32_t> seen;
    auto applyOne = [&](const JsonNode& element) {
        const JsonHash* setting = element.asHash();
        if (!setting) {
            QVR_LOG_WARNING(logger(), "Skipping DHCP setting that is not an object");
            return;
        }
        seen.insert(DhcpConfig::portGroupIdOf(*setting));
        apply(*setting);
    };
    if (const JsonArray* list = settings.asArray()) {
        for (const JsonNode* element : *list)
            if (element)
                applyOne(*element);
    } else if (settings.asHash()) {
        applyOne(settings);
    } else {
        deconfigureAll();
    }
    // After deconfigureAll the map is already empty and this sweep does nothing.
    for (auto it = configs.begin(); it != configs.end();) {
        if (seen.count(it->first)) {
            ++it;
            continue;
        }
        it->second.config.clear();
        it->second.config.configure();
        it = configs.erase(it);
    }
}

void DhcpFeaturePluggableImpl::apply(const JsonHash& setting)
{
    const int32_t id = DhcpConfig::portGroupIdOf(setting);
    auto known = configs.find(id);
    const bool failed = known != configs.end() && *known->second.failed;
    DhcpConfig candidate = known != configs.end() ? known->second.config : DhcpConfig();
    if (!candidate.differsFrom(setting) && !failed) {
        // Makes a default, disabled entry when the id was unknown; an existing entry is left
        // untouched.
        configs[id];
        return;
    }
    // Refused before anything stops or is kept: a bad setting leaves the
    // port group as it was.
    candidate.fromJson(setting);
    const std::string bad = candidate.invalidField();
    if (!bad.empty()) {
        QVR_LOG_ERROR(logger(), "Refusing DHCP setting").addParam("field", bad).addLong("pgid", id);
        return;
    }
    Entry& entry = configs[id];
    if (entry.config.isEnabled())
        stopClient(entry);
    entry.config = candidate;
    // A flag of its own for this attempt: a launch job of an earlier one
    // may still end in failure. The job may also fail before configure has
    // returned, so nothing clears the flag after the job is posted.
    entry.failed = std::make_shared<std::atomic<bool>>(false);
    if (!entry.config.configure(entry.failed))
        *entry.failed = true;
}

void DhcpFeaturePluggableImpl::stopClient(Entry& entry)
{
    entry.config.clear();
    entry.config.configure();
}

void DhcpFeaturePluggableImpl::deconfigureAll()
{
    for (auto& [id, entry] : configs) {
        (void)id;
        if (!entry.config.isEnabled())
            continue;
        stopClient(entry);
        if (HbClient::hbc)
            HbClient::hbc->beat();
    }
    configs.clear();
}

void DhcpFeaturePluggableImpl::resetConfiguration()
{
    deconfigureAll();
}

void DhcpFeaturePluggableImpl::runModeChanged(uint32_t oldMode, uint32_t newMode)
{
    (void)oldMode;
    // Leaving a forbidden mode restarts nothing; the map is empty, so the next setting counts as a
    // change and is applied then.
    if (forbidsDhcp(newMode))
        deconfigureAll();
}
