#pragma once

// The link manager feature: the registry's "LinkManager" and the link
// manager itself. It loads the links from platform.json, registers the three
// link monitor types, builds and pushes their configurations, makes the link
// status monitor run on interface events of the default namespace, and
// chooses among a link's addresses with the HA feature.

#include "features/FeaturePluggables.h"
#include "linkmon/LinkManagerBase.h"

// The link group that the platform's "shared" links go to: the one the
// single-group "link_manager" section configures.
constexpr int32_t kPlatformLinkGroup = 1;

class LinkManagerFeaturePluggableImpl : public LinkManagerFeaturePluggable, public LinkManagerBase {
public:
    LinkManagerFeaturePluggableImpl() = default;

    void applyConfig(const std::string& section, const JsonNode* node) override;
    void getLinkNames(std::set<std::string>& names) override;
    void getLinks(std::vector<Monitorable*>& links) override;
    void getActiveLinks(ActiveLinks& links, uint16_t family) override;
    void notify(const std::string& client) override;
    void publishUnderlayIPs() override;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void reload(KeyValueMap& config, JsonHash* reply) override;
    void connected() override;
    void disconnected() override;
    void systemChanged(uint32_t mask, void* detail) override;
    void runModeChanged(uint32_t oldMode, uint32_t newMode) override;

    // With `mutex` held; the pushes are posted to the dispatcher, which runs
    // them once `mutex` is released, in this order.
    void updateMonitors() override;
    // Each "shared" link of platform.json becomes one link of the platform
    // group: its interface (the bridge for several), "prio", and the "num"
    // and "type" of the port that holds its first interface.
    void loadPorts() override;
    void registerMonitors(const KeyValueMap* config) override;
    void registerNetworkEvents() override;
    void selectAddresses(std::vector<IpPrefix>& addresses, Monitorable& link, int32_t trafficClasses) override;

    // The link listener: true when the event asks for a link status run.
    bool wantsLinkStatus(const std::string& ifname, const std::string& ns);
};
