/*
 * Runs the link repair monitor. `createConfig` builds its JSON configuration: the thresholds and
 * "reboot" from the global configuration, then the "lm_linkrepair." settings, then built-in
 * defaults, plus the ids of groups whose repair is disabled. Each run configuration asks the
 * manager for copies of the failed links when it is built, keeps only the wireless ones by
 * interface name, and then reads its parameters from the monitor's configuration. An invalid
 * threshold makes the run not runnable. `updateMonitorResults` gives a live link the context held
 * by its failed copy.
 */
#include "linkmon/LinkRepairMonitorConfig.h"

#include <vector>

#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "linkmon/LinkManagerBase.h"
#include "linkmon/Monitorable.h"

QVR_FILE_LOGGER("map2")

namespace {

const char* const kType = "lm_linkrepair";

// A number at the path sets the field; false (with the ERROR) for anything
// else there.
template <typename Field>
bool readThreshold(const JsonHash& config, const char* path, Field& field, const char* message)
{
    // A missing path leaves the field at its current value and counts as valid.
    const JsonNode* node = config.getPath(path);
    if (node == nullptr)
        return true;
    if (node->asNumConst() == nullptr) {
        QVR_LOG_ERROR(logger(), message).addParam("node", node->toJson());
        return false;
    }
    field = node->intValue();
    return true;
}

} // namespace

std::unique_ptr<JsonHash>
LinkRepairMonitorConfig::createConfig(const std::map<int32_t, std::unique_ptr<JsonHash>>& groups,
                                      const JsonHash* global, const KeyValueMap& settings, bool anyWireless)
{
    auto config = std::make_unique<JsonHash>();
    config->setString("ident", kType);
    config->setBool("internal", true);
    auto* params = new JsonHash();
    config->set("params", params);
    // Each value comes from the global member, else the setting "lm_linkrepair.<key>", else the
    // default here. For example, with neither present, freq_s is 30.
    setIntParams(*params, kType,
                 {{"freq_s", 30},
                  {"initial_th_s", 10},
                  {"recurring_th_s", 300},
                  {"reboot_th_s", 600},
                  {"reboot_recurring_th_s", 1800}},
                 global, settings);
    // Reboot defaults to on only when the device has a wireless link.
    params->set("reboot", LinkManagerBase::getBoolParam(kType, "reboot", anyWireless, global, settings).release());
    auto* disabled = new JsonArray();
    params->set("disabled_groups", disabled);
    // A null stored group is skipped. For example, {1: {"lm_linkrepair":{"disabled":true}}, 2: {}}
    // gives [1].
    for (const auto& [id, group] : groups) {
        const JsonNode* flag = group ? group->getPath("lm_linkrepair/disabled") : nullptr;
        if (flag != nullptr && flag->isTrue())
            disabled->append(new JsonNum(id));
    }
    markDebug(*config, settings, "lm_linkrepair");
    return config;
}

LinkRepairMonitorConfig::LinkRepairMonitorConfig(Monitor& monitor, LinkManagerBase& manager)
    : LMRunConfiguration(monitor.id, multiPort(manager))
{
    debug = monitor.config && monitor.config->getBool("debug");
    std::vector<Monitorable*> failed;
    // Also sets `allFailedSince`, which is nonzero only when every link was found failed.
    manager.getFailedLinks(failed, allFailedSince);
    if (debug)
        QVR_LOG_DEBUG(logger(), "lm_linkrepair: LM reported").addLong("failed_ports", static_cast<long>(failed.size()));
    for (Monitorable* copy : failed) {
        // Each copy is owned from here on, so copies that are not wireless are freed at the end of
        // the iteration.
        std::unique_ptr<Monitorable> owned(copy);
        if (owned->isWireless()) {
            const std::string name = owned->getInterfaceName();
            failedPorts.emplace(name, std::move(owned));
        } else if (debug) {
            QVR_LOG_DEBUG(logger(), "lm_linkrepair: not repairing non-wireless port")
                .addParam("device", owned->getInterfaceName());
        }
    }
    if (monitor.config)
        readParams(*monitor.config);
}

LinkRepairMonitorConfig::~LinkRepairMonitorConfig() = default;

void LinkRepairMonitorConfig::readParams(const JsonHash& config)
{
    // If the initial threshold is invalid, the recurring one is neither read nor logged. Either
    // failure returns before the disabled groups, reboot and reboot thresholds are read.
    if (!readThreshold(config, "params/initial_th_s", initialThreshold,
                       "lm_linkrepair: invalid value for initial threshold (initial_th_s)") ||
        !readThreshold(config, "params/recurring_th_s", recurringThreshold,
                       "lm_linkrepair: invalid value for recurring threshold (recurring_th_s)")) {
        runnable = false;
        return;
    }
    const JsonNode* groups = config.getPath("params/disabled_groups");
    // Entries that are not numbers are skipped silently.
    if (const JsonArray* list = groups != nullptr ? groups->asArrayConst() : nullptr)
        for (const JsonNode* id : *list)
            if (id != nullptr && id->asNumConst() != nullptr)
                disabledGroups.insert(id->intValue());
    if (const JsonNode* node = config.getPath("params/reboot")) {
        // A non-boolean reboot keeps the current value, and the run stays runnable.
        if (node->asBoolConst() != nullptr)
            reboot = node->boolValue();
        else
            QVR_LOG_ERROR(logger(), "lm_linkrepair: invalid value for reboot (ignored)")
                .addParam("node", node->toJson());
    }
    // These two are read last, so a failure here leaves the values read above in place but still
    // marks the run not runnable.
    if (!readThreshold(config, "params/reboot_th_s", rebootThreshold,
                       "lm_linkrepair: invalid value for reboot threshold (reboot_th_s)") ||
        !readThreshold(config, "params/reboot_recurring_th_s", rebootRecurringThreshold,
                       "lm_linkrepair: invalid value for recurring reboot threshold (reboot_recurring_th_s)"))
        runnable = false;
}

void LinkRepairMonitorConfig::exec()
{
    QVR_LOG_ERROR(logger(), "exec unimplemented");
}

bool LinkRepairMonitorConfig::updateMonitorResults(Monitorable& link, Monitor&)
{
    // Links are matched by interface name, and only a copy that carries a context passes it to the
    // live link. The result is false in every case.
    auto found = failedPorts.find(link.getInterfaceName());
    if (found != failedPorts.end() && found->second->getContext() != nullptr)
        link.setContext(found->second->getContext());
    return false;
}
