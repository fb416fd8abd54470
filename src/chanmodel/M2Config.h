#pragma once

#include "common/JsonNode.h"
#include "netlink/IpPrefix.h"

#include <map>
#include <set>
#include <string>

// A read-only view of one configuration (channel name -> channel data) with
// the facts about the device itself: its peer id, overlay address, the device
// groups and their members, its own devices and every peer's uid. Built in the
// constructor; the configuration must outlive the view and not change while it
// lives. Subclasses add their computation in their own constructor.
class M2Config {
public:
    using MemberMap = std::map<std::string, const JsonNode*>;
    // A peer's overlay address -> the subnets reachable through it.
    using SubnetMap = std::map<std::string, std::set<std::string>>;

    explicit M2Config(const JsonNode& config);
    virtual ~M2Config() = default;

    bool isValid() const { return !error; }
    const JsonNode& getConfig() const { return config; }
    // The groups that hold a member of this device; an empty entry is added
    // when there is none.
    std::set<std::string>& ownGroupSet();
    const std::string& getOverlayIp() const { return overlayIp; }
    const std::string& getOverlayNetmask() const { return overlayNetmask; }
    const std::map<IpPrefix, const JsonNode*>& getDevices() const { return devices; }
    // The subnets the "policy" channel lets the device's groups reach behind
    // each peer: IPv4 ones by the peer's LSI (AF_INET), the others by its HIT.
    // Filled by the views that read the policy channel.
    const SubnetMap& getRemoteSubnets(int family) const { return family == AF_INET ? remoteSubnets4 : remoteSubnets6; }

protected:
    // The channel's data, or null when absent.
    const JsonNode* channel(const std::string& name) const { return config.get(name); }
    // The channel's data as an object, or null.
    const JsonHash* channelObject(const std::string& name) const;

    const JsonNode& config;
    bool error = false;
    std::string ownPeerId;
    std::string overlayIp;
    std::string overlayNetmask;
    std::map<std::string, std::string> peerUids;
    std::map<std::string, MemberMap> groupMembers;
    std::map<std::string, std::set<std::string>> peerGroups;
    JsonNode::ConstSelection peerChannels;
    std::map<IpPrefix, const JsonNode*> devices;
    SubnetMap remoteSubnets4;
    SubnetMap remoteSubnets6;

private:
    void parseConfig();
};
