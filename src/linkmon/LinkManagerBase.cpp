/*
 * Keeps the link manager's groups of links, their server configuration and its local "lm."
 * settings, and turns monitor results into link state and selection. configure rebuilds
 * everything: it drops the "lm_" monitors, reloads saved server sections and settings, registers
 * monitors, loads ports and traffic classes, then enables monitoring and selects, unless the
 * device is in diagnostic mode. Server updates come in through applyConfig and monitor results
 * through the two callbacks; each callback folds a result into a link, recomputes its failed flag
 * and reselects. Group and link data belongs to `mutex`: methods that take alreadyLocked, and
 * helpers without a guard, expect the caller to hold it.
 */
#include "linkmon/LinkManagerBase.h"

#include <strings.h>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "common/StringUtils.h"
#include "common/TimeUtils.h"
#include "features/HipService.h"
#include "linkmon/LMRunConfiguration.h"
#include "linkmon/LinkManagerServices.h"
#include "linkmon/Monitor.h"

QVR_FILE_LOGGER("map2")

namespace {

// The server's configuration sections; any other name is not ours.
const char* const kSections[] = {"lm_configs", "lm_global", "link_manager"};

// What "link_manager" carries for every group rather than for group 1.
const char* const kGlobalKeys[] = {"reboot", "reboot_th_s", "reboot_recurring_th_s"};

bool isSection(const std::string& name)
{
    for (const char* section : kSections)
        if (name == section)
            return true;
    return false;
}

// The setting "section.key", when there is one.
const std::string* findSetting(const KeyValueMap& settings, const std::string& section, const std::string& key)
{
    // Section "lm_ping" and key "count" look up "lm_ping.count"; the "lm." prefix was already
    // stripped in configure.
    auto found = settings.find(section + "." + key);
    return found == settings.end() ? nullptr : &found->second;
}

// A monitor setting: a copy of the object's member, else one made from the
// setting (null when there is none).
template <typename Make>
std::unique_ptr<JsonNode> monitorParam(const std::string& key, const JsonNode* object, const std::string* setting,
                                       Make make)
{
    // A member of the object wins over the setting. Otherwise `make` gets the setting, or null
    // when there is none, and the getters then build the default.
    if (const JsonNode* member = object != nullptr ? object->getPath(key) : nullptr)
        return std::unique_ptr<JsonNode>(member->clone());
    return std::unique_ptr<JsonNode>(make(setting));
}

// Bit 0 of the link's word, and the Monitor feature's own switch, later on
// the dispatcher: the caller holds `mutex`.
void switchMonitor(const std::string& id, uint32_t& word, bool enable)
{
    // Only bit 0 changes; the other bits of the word stay. The call is posted because the monitor
    // manager's lock comes before `mutex`, which the caller holds.
    word = enable ? (word | 0x1u) : (word & ~0x1u);
    LinkManagerBase::postJob(LinkManagerServices::get().dispatcher(),
                             [id, enable](JsonMessage*) { LinkManagerServices::get().enableMonitor(id, enable); });
}

} // namespace

void LinkGroup::addLink(std::unique_ptr<Monitorable> link)
{
    // The name is read before the move, because `link` is empty afterwards.
    link->setGroup(id);
    const std::string name = link->getInterfaceName();
    // If a link of the same interface name is already in the group, the new one is discarded.
    links.emplace(name, std::move(link));
}

LinkManagerBase::~LinkManagerBase() = default;

void LinkManagerBase::configure(const KeyValueMap* config)
{
    // The monitor manager's lock comes before `mutex`.
    LinkManagerServices& services = LinkManagerServices::get();
    // This runs before `mutex` is taken, keeping the lock order described above.
    services.removeMonitorsByPrefix("lm_");
    {
        std::lock_guard<std::mutex> guard(mutex);
        clearGroups();
        // Saved sections are read only while no group configuration exists. A configuration
        // already received from the server survives reconfiguring; clearGroups drops the links,
        // not groupConfigs.
        if (groupConfigs.empty()) {
            const std::string channel = M2Utils::deviceChannel("attributes");
            for (const char* section : kSections)
                if (std::unique_ptr<JsonNode> saved = services.getNodeCopy(channel, section))
                    applySection(section, saved.get());
        }
        if (config != nullptr) {
            // Settings are replaced only when a config is given. The prefix is stripped, so
            // "lm.lm_ping.count" is stored as "lm_ping.count". debug is only ever switched on
            // here, never off.
            settings.clear();
            for (const auto& [key, value] : *config) {
                if (key.rfind("lm.", 0) != 0)
                    continue;
                settings[key.substr(3)] = value;
                if (key == "lm.debug" && value == "true")
                    debug = true;
            }
        }
    }
    // Called between the two locked blocks, without `mutex` held.
    registerMonitors(config);
    {
        // The groups are `mutex`'s like everything else: a monitor result
        // may arrive while they are filled.
        std::lock_guard<std::mutex> guard(mutex);
        loadPorts();
        // New groups carry no traffic class: without the stored ones no
        // selection would be announced until the server sent them again.
        // The selection below announces them.
        applyTrafficClasses();
    }
    const HipService* service = HipService::instance();
    // In diagnostic mode there are no network events, no monitor refresh and no selection; only
    // enabled=false is recorded.
    if (service != nullptr && service->isDiagMode()) {
        std::lock_guard<std::mutex> guard(mutex);
        enabled = false;
    } else {
        {
            std::lock_guard<std::mutex> guard(mutex);
            enabled = true;
        }
        registerNetworkEvents();
        refreshMonitors();
        selectLink(false);
    }
    std::lock_guard<std::mutex> guard(mutex);
    // Reset in both branches, so a reconfigure starts the all-failed clock again.
    allFailedSince = 0;
}

void LinkManagerBase::applyConfig(const std::string& section, const JsonNode* node)
{
    std::lock_guard<std::mutex> guard(mutex);
    if (node == nullptr)
        return;
    applySection(section, node);
    updateTrafficClasses();
    updateMonitors();
    // Called on every update; it writes only when the state text changed.
    externalize();
}

void LinkManagerBase::applySection(const std::string& section, const JsonNode* node)
{
    if (node == nullptr)
        return;
    if (!isSection(section)) {
        QVR_LOG_DEBUG(logger(), "LinkManagerBase::applySection ignoring unknown section");
        return;
    }
    // "link_manager" replaces both the groups and the global part, "lm_configs" only the groups,
    // and "lm_global" only the global part.
    if (section == "lm_configs" || section == "link_manager")
        groupConfigs.clear();
    if (section == "lm_global" || section == "link_manager")
        globalConfig.reset();

    // Non-hash elements and those without "id" are skipped. For a repeated id the first element
    // wins: [{id:1,a},{id:1,b}] keeps a.
    if (const JsonArray* list = node->asArrayConst(); section == "lm_configs" && list != nullptr) {
        for (const JsonNode* element : *list) {
            const JsonHash* group = element != nullptr ? element->asHashConst() : nullptr;
            if (group == nullptr || group->get("id") == nullptr)
                continue;
            const int32_t id = group->getInt("id");
            if (groupConfigs.count(id) == 0)
                groupConfigs[id].reset(group->clone());
        }
    } else if (const JsonHash* object = node->asHashConst(); section == "lm_global" && object != nullptr) {
        globalConfig.reset(object->clone());
    } else if (object != nullptr) {
        std::unique_ptr<JsonHash> group(object->clone());
        globalConfig = std::make_unique<JsonHash>();
        for (const char* key : kGlobalKeys)
            if (JsonNode* value = group->remove(key))
                globalConfig->set(key, value);
        if (groupConfigs.count(1) == 0)
            groupConfigs[1] = std::move(group);
    }
}

void LinkManagerBase::updateTrafficClasses()
{
    // Announcement and publishing happen only when some group's mask actually changed.
    if (applyTrafficClasses()) {
        notify("", true);
        publishUnderlayIPs(true);
    }
}

bool LinkManagerBase::applyTrafficClasses()
{
    bool changed = false;
    for (LinkGroup& group : groups) {
        auto config = groupConfigs.find(group.id);
        if (config == groupConfigs.end())
            continue;
        const JsonArray* types = config->second->getArray("traffic_types");
        // A group without "traffic_types", or with an empty list, keeps its current mask, so
        // dropping the list does not clear the mask.
        if (types == nullptr || types->isEmpty())
            continue;
        int32_t mask = 0;
        for (const JsonNode* type : *types) {
            // Non-string entries are skipped. ["hip","relay"] gives TRAFFIC_HIP|TRAFFIC_RELAY, and
            // an unknown name adds no bit.
            if (type == nullptr || type->asStringConst() == nullptr)
                continue;
            const std::string name = type->toString();
            if (name == "hip")
                mask |= TRAFFIC_HIP;
            else if (name == "map")
                mask |= TRAFFIC_MAP;
            else if (name == "relay")
                mask |= TRAFFIC_RELAY;
            else if (name == "any")
                mask |= TRAFFIC_ANY;
            else
                QVR_LOG_DEBUG(logger(), "LinkManagerBase::updateTrafficClasses ignoring unknown traffic type")
                    .addParam("groupID", group.id);
        }
        if (mask != group.trafficClasses) {
            group.trafficClasses = mask;
            changed = true;
        }
    }
    return changed;
}

std::string LinkManagerBase::getGroupParam(int32_t group, const std::string& section, const std::string& key,
                                           bool alreadyLocked)
{
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    if (!alreadyLocked)
        lock.lock();
    auto config = groupConfigs.find(group);
    if (config != groupConfigs.end()) {
        // The group's "section/key" path is tried first. An empty value falls back to the setting
        // "section.key", then to "", so a group cannot override a setting with "".
        std::string value = config->second->getPathValue(section + "/" + key);
        if (!value.empty())
            return value;
    }
    const std::string* setting = findSetting(settings, section, key);
    return setting != nullptr ? *setting : std::string();
}

const JsonHash* LinkManagerBase::getGroupMonitorConfig(int32_t group, const std::string& type) const
{
    auto config = groupConfigs.find(group);
    if (config == groupConfigs.end())
        return nullptr;
    return config->second->getHash(type);
}

std::unique_ptr<JsonNode> LinkManagerBase::getIntParam(const std::string& section, const std::string& key,
                                                       int32_t defaultValue, const JsonNode* object,
                                                       const KeyValueMap& settings)
{
    return monitorParam(key, object, findSetting(settings, section, key), [defaultValue](const std::string* setting) {
        // leadingInt32 reads the setting's leading integer.
        return new JsonNum(setting != nullptr ? leadingInt32(*setting) : defaultValue);
    });
}

std::unique_ptr<JsonNode> LinkManagerBase::getBoolParam(const std::string& section, const std::string& key,
                                                        bool defaultValue, const JsonNode* object,
                                                        const KeyValueMap& settings)
{
    return monitorParam(key, object, findSetting(settings, section, key), [defaultValue](const std::string* setting) {
        if (setting == nullptr)
            return new JsonBool(defaultValue);
        // "true" in any letter case, or "1", gives true; anything else, such as "yes", gives
        // false.
        return new JsonBool(strcasecmp(setting->c_str(), "true") == 0 || *setting == "1");
    });
}

void LinkManagerBase::enableMonitors(Monitorable& link, bool enable, uint16_t family)
{
    if (debug)
        QVR_LOG_DEBUG(logger(), "LinkManagerBase::enableMonitors")
            .addParam("port", link.addressText())
            .addParam("enable", enable ? "true" : "false");
    for (uint16_t f : kLinkFamilies) {
        // selectsFamily decides which families `family` covers; disableAllMonitors passes 0.
        if (!selectsFamily(family, f))
            continue;
        for (auto& [id, word] : link.monitorsOf(f))
            switchMonitor(id, word, enable);
    }
}

void LinkManagerBase::enableMonitor(const std::string& id, Monitorable& link, uint16_t family, bool enable)
{
    if (debug)
        QVR_LOG_DEBUG(logger(), "LinkManagerBase::enableMonitor")
            .addParam("monitorID", id)
            .addParam("port", link.addressText())
            .addParam("enable", enable ? "true" : "false");
    Monitorable::Monitors& monitors = link.monitorsOf(family);
    if (auto found = monitors.find(id); found != monitors.end())
        switchMonitor(id, found->second, enable);
    // The stored score is erased even when the link does not carry that monitor, so an old result
    // stops counting toward selection.
    link.scoresOf(family).erase(id);
}

void LinkManagerBase::refreshMonitors()
{
    std::lock_guard<std::mutex> guard(mutex);
    updateMonitors();
}

void LinkManagerBase::disableAllMonitors()
{
    for (LinkGroup& group : groups)
        for (auto& [name, link] : group.links)
            enableMonitors(*link, false, 0);
}

void LinkManagerBase::singlePortMonitorCallback(LMRunConfiguration& run, Monitor& monitor)
{
    // The interface name is read before locking; the run was built earlier under the scheduler's
    // lock.
    const std::string name = run.getInterface();
    std::lock_guard<std::mutex> guard(mutex);
    Monitorable* link = findLink(name);
    if (link == nullptr) {
        QVR_LOG_WARNING(logger(), "LinkManagerBase::monitorCallback - link not found").addParam("interface", name);
        return;
    }
    // A run that changed nothing causes no reselection and no state write.
    if (!run.updateMonitorResults(*link, monitor))
        return;
    // The family's ok state is updated before the failed flag is computed from it.
    link->updateOk(run.getFamily());
    link->setFailed(link->computeFailed());
    selectLink(true);
    externalize();
}

void LinkManagerBase::multiPortMonitorCallback(LMRunConfiguration& run, Monitor& monitor)
{
    if (debug)
        QVR_LOG_DEBUG(logger(), "multiPortMonitorCallback").addParam("monitorID", run.monitorId);
    const uint16_t family = run.getFamily();
    std::lock_guard<std::mutex> guard(mutex);
    bool changed = false;
    for (LinkGroup& group : groups) {
        for (auto& [name, link] : group.links) {
            // Every link sees the run. Only links the run changed get their monitors switched and
            // their failed flag recomputed.
            if (!run.updateMonitorResults(*link, monitor))
                continue;
            for (uint16_t f : kLinkFamilies) {
                if (!selectsFamily(family, f))
                    continue;
                // Monitors stay on for a family only while the link is enabled and up and has an
                // address of that family; otherwise they are switched off.
                enableMonitors(*link, link->isEnabledAndUp() && link->hasAddresses(f), f);
                changed = true;
            }
            link->setFailed(link->computeFailed());
        }
    }
    if (changed) {
        selectLink(true);
        externalize();
    }
}

void LinkManagerBase::runModeChanged(uint32_t oldMode, uint32_t newMode)
{
    auto haActive = [](uint32_t mode) {
        // HA counts as active only when the device is primary or secondary and the active bit is
        // also set.
        return (mode & (RUN_MODE_HA_PRIMARY | RUN_MODE_HA_SECONDARY)) != 0 && (mode & RUN_MODE_HA_ACTIVE) != 0;
    };
    // A change in HA activity only clears the selections and reselects. Entering diagnostic mode
    // disables everything. Any other change, leaving diagnostic mode included, runs configure,
    // which takes `mutex` itself.
    if (haActive(oldMode) != haActive(newMode)) {
        QVR_LOG_INFO(logger(), "new run mode - reselecting address");
        std::lock_guard<std::mutex> guard(mutex);
        clearSelections();
        selectLink(true);
    } else if ((newMode & RUN_MODE_DIAG) != 0 && (oldMode & RUN_MODE_DIAG) == 0) {
        std::lock_guard<std::mutex> guard(mutex);
        enabled = false;
        allFailedSince = 0;
        disableAllMonitors();
        externalize();
    } else {
        // A null config keeps the current settings.
        configure(nullptr);
    }
}

Monitorable* LinkManagerBase::findLink(const std::string& name)
{
    for (LinkGroup& group : groups)
        if (auto found = group.links.find(name); found != group.links.end())
            return found->second.get();
    return nullptr;
}

Monitorable* LinkManagerBase::copyLink(const std::string& name, bool keep)
{
    std::lock_guard<std::mutex> guard(mutex);
    Monitorable* link = findLink(name);
    if (link == nullptr)
        return nullptr;
    // The lookup and the copy happen under `mutex`. `keep` chooses clone over snapshot.
    return keep ? link->clone() : link->snapshot();
}

void LinkManagerBase::getLinks(std::vector<Monitorable*>& out)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (LinkGroup& group : groups)
        for (auto& [name, link] : group.links)
            out.push_back(link->clone());
}

void LinkManagerBase::getLinkNames(std::set<std::string>& out)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (LinkGroup& group : groups)
        for (auto& [name, link] : group.links)
            out.insert(name);
}

void LinkManagerBase::getActiveLinks(ActiveLinks& out, uint16_t family)
{
    std::lock_guard<std::mutex> guard(mutex);
    for (LinkGroup& group : groups) {
        for (uint16_t f : kLinkFamilies) {
            Monitorable* link = group.selected(f);
            if (!selectsFamily(family, f) || link == nullptr)
                continue;
            ActiveLink active;
            active.trafficClasses = group.trafficClasses;
            active.interfaceName = link->getInterfaceName();
            // A link without an address of that family reports a default address.
            if (link->hasAddresses(f))
                active.address = link->addressesOf(f).front();
            out.push_back(active);
        }
    }
}

void LinkManagerBase::getFailedLinks(std::vector<Monitorable*>& out, int64_t& since)
{
    std::lock_guard<std::mutex> guard(mutex);
    bool anyLink = false;
    bool allFailed = true;
    for (LinkGroup& group : groups) {
        for (auto& [name, link] : group.links) {
            anyLink = true;
            if (link->getFlags() & Monitorable::FAILED)
                out.push_back(link->clone());
            else
                allFailed = false;
        }
    }
    // A device without links has nothing a repair or a reboot could bring
    // back: it does not count as one whose links all failed.
    if (anyLink && allFailed) {
        // The time is stamped at the first call that sees every link failed and kept until some
        // link recovers. A caller polling every 10 s therefore gets the same `since` each time.
        if (allFailedSince == 0)
            allFailedSince = currentTimeMicros();
        externalize();
        since = allFailedSince;
        return;
    }
    // The file is rewritten on recovery only when a failure time was recorded.
    if (allFailedSince != 0) {
        allFailedSince = 0;
        externalize();
    }
    since = 0;
}

bool LinkManagerBase::hasWirelessLink() const
{
    for (const LinkGroup& group : groups)
        for (const auto& [name, link] : group.links)
            if (link->isWireless())
                return true;
    return false;
}

void LinkManagerBase::clearGroups()
{
    // The selection pointers in the groups go with them, so nothing is selected until selectLink
    // runs.
    groups.clear();
}

void LinkManagerBase::clearSelections()
{
    for (LinkGroup& group : groups) {
        // With both pointers null, selectLink chooses again from scratch rather than keeping the
        // current link.
        group.selectedV4 = nullptr;
        group.selectedV6 = nullptr;
    }
}

void LinkManagerBase::postJob(MessageHandler<JsonMessage>& handler, JsonMessage::Job job)
{
    // The message body "{}" carries no data; only the job matters to the handler.
    handler.post(new JsonMessage("{}", std::move(job)));
}

const char* LinkManagerBase::addrFamilyName(uint16_t family)
{
    return ::addrFamilyName(family);
}
