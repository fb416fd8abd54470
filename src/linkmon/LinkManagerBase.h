#pragma once

// The link manager: keeps the device's uplinks in link groups, takes the
// groups' configuration, enables the links' monitors and receives their
// results, chooses per group and address family the link to use, tells the
// management connection, the HIP plug-in and the features which underlay
// addresses to use, publishes them, and keeps the state file "lm".
//
// The platform side (loading the ports, registering the monitor types,
// attaching monitors to links, interface events, choosing among a link's
// addresses) is the subclass's.
//
// Locks: `mutex` guards everything here and every link. The monitor
// manager's lock comes first: it builds and reports the link monitors' runs
// with its lock held, and those take `mutex`. So nothing here calls the
// Monitor feature while holding `mutex`: enabling and disabling monitors are
// posted as jobs to the dispatcher, and configure removes the "lm_" monitors
// before it takes `mutex`.

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/JsonMessage.h"
#include "common/KeyValueFile.h"
#include "features/FeatureBase.h"
#include "hipcfg/MessageHandler.h"
#include "linkmon/Monitorable.h"

class JsonHash;
class JsonNode;
class LMRunConfiguration;
class Monitor;

// Traffic classes a link group may carry.
enum TrafficClass : int32_t {
    TRAFFIC_HIP = 0x1,
    TRAFFIC_MAP = 0x2,
    TRAFFIC_RELAY = 0x4,
    TRAFFIC_ANY = 0xff,
};

class LinkGroup {
public:
    explicit LinkGroup(int32_t id) : id(id) {}
    LinkGroup(const LinkGroup&) = delete;
    LinkGroup& operator=(const LinkGroup&) = delete;

    // Takes the link under its interface name and makes it a member; a
    // name already present keeps its link.
    void addLink(std::unique_ptr<Monitorable> link);
    // selectedV4 for AF_INET, selectedV6 for any other family.
    Monitorable*& selected(uint16_t family) { return family == AF_INET ? selectedV4 : selectedV6; }

    int32_t id;
    std::map<std::string, std::unique_ptr<Monitorable>> links;
    Monitorable* selectedV4 = nullptr;
    Monitorable* selectedV6 = nullptr;
    int32_t trafficClasses = 0;
};

class LinkManagerBase {
public:
    LinkManagerBase() = default;
    virtual ~LinkManagerBase();
    LinkManagerBase(const LinkManagerBase&) = delete;
    LinkManagerBase& operator=(const LinkManagerBase&) = delete;

    // ---- The platform side (called with `mutex` held unless said)

    // Attaches the monitors to the links and configures them; hands the
    // configurations to the Monitor feature only once `mutex` is released.
    virtual void updateMonitors() = 0;
    // Fills `groups`.
    virtual void loadPorts() = 0;
    // Registers the monitor types; called without `mutex`.
    virtual void registerMonitors(const KeyValueMap* config) = 0;
    // Subscribes to interface events; called without `mutex`.
    virtual void registerNetworkEvents() = 0;
    // Leaves at most one address of a link's list for the traffic classes:
    // here the first.
    virtual void selectAddresses(std::vector<IpPrefix>& addresses, Monitorable& link, int32_t trafficClasses);
    // updateMonitors under `mutex`.
    virtual void refreshMonitors();
    // Takes `mutex`; the argument is not used.
    virtual void connectionStateChanged(bool up);
    // Gives the active link of a family the entry "lm_m2status" while the
    // management connection runs over it (family 0: both).
    virtual void updateM2Status(LinkGroup& group, uint16_t family);

    // ---- Configuration

    // Rebuilds everything from the saved configuration and the main
    // configuration's "lm." keys (none: the settings stay).
    void configure(const KeyValueMap* config);
    // "lm_configs", "lm_global" or "link_manager" from the server.
    void applyConfig(const std::string& section, const JsonNode* node);
    // The group's "section/key", else the setting "section.key", else "".
    std::string getGroupParam(int32_t group, const std::string& section, const std::string& key, bool alreadyLocked);
    // A monitor setting: the object's member `key`, else the setting
    // "section.key", else the default. New nodes owned by the caller.
    static std::unique_ptr<JsonNode> getIntParam(const std::string& section, const std::string& key,
                                                 int32_t defaultValue, const JsonNode* object,
                                                 const KeyValueMap& settings);
    static std::unique_ptr<JsonNode> getBoolParam(const std::string& section, const std::string& key, bool defaultValue,
                                                  const JsonNode* object, const KeyValueMap& settings);

    // ---- Monitor results, from a monitor worker with the scheduler's lock
    // held; each takes `mutex`.

    void singlePortMonitorCallback(LMRunConfiguration& run, Monitor& monitor);
    void multiPortMonitorCallback(LMRunConfiguration& run, Monitor& monitor);

    void runModeChanged(uint32_t oldMode, uint32_t newMode);

    // ---- Queries; each takes `mutex`.

    // A copy owned by the caller (kept: clone, else snapshot), or null.
    Monitorable* copyLink(const std::string& name, bool keep);
    void getLinks(std::vector<Monitorable*>& out);
    void getLinkNames(std::set<std::string>& out);
    void getActiveLinks(ActiveLinks& out, uint16_t family);
    // Copies of the failed links; `since`: when every link was found failed,
    // else 0. No links at all is not "all failed".
    void getFailedLinks(std::vector<Monitorable*>& out, int64_t& since);

    // ---- Selection and announcement

    void selectLink(bool alreadyLocked);
    // "" both receivers, "nkm2" the management connection, "hip" the plug-in.
    void notify(const std::string& target, bool alreadyLocked);
    void publishUnderlayIPs(bool alreadyLocked);

    // Runs the job later on the handler's thread.
    static void postJob(MessageHandler<JsonMessage>& handler, JsonMessage::Job job);
    static const char* addrFamilyName(uint16_t family);

protected:
    // ---- With `mutex` held

    void applySection(const std::string& section, const JsonNode* node);
    void updateTrafficClasses();
    // The groups' masks from their stored configurations; true when one changed.
    bool applyTrafficClasses();
    // The group's member `type`, when it is an object; borrowed.
    const JsonHash* getGroupMonitorConfig(int32_t group, const std::string& type) const;
    void enableMonitors(Monitorable& link, bool enable, uint16_t family);
    void enableMonitor(const std::string& id, Monitorable& link, uint16_t family, bool enable);
    void disableAllMonitors();
    Monitorable* findLink(const std::string& name);
    bool hasWirelessLink() const;
    void clearGroups();
    void clearSelections();
    void do_select(Monitorable& link, LinkGroup& group, uint16_t family);
    // (family, link) of every group that carries a class of the mask.
    std::vector<std::pair<uint16_t, Monitorable*>> getSelectedLinks(int32_t trafficClasses);
    // Writes "lm" when its text differs from the last one written.
    void externalize();

    std::list<LinkGroup> groups;
    std::map<int32_t, std::unique_ptr<JsonHash>> groupConfigs;
    std::unique_ptr<JsonHash> globalConfig;
    KeyValueMap settings;
    int64_t allFailedSince = 0;
    bool enabled = true;
    // Also read before `mutex` is taken (the first DEBUG line of a pass).
    std::atomic<bool> debug {false};
    std::mutex mutex;

private:
    std::string stateText() const;

    std::string externalized;
};
