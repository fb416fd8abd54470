#pragma once

// The network monitor feature: follows the kernel's link and address events
// of every watched network namespace on its thread "netlink", gathers them
// per namespace and interface index (the OR of their bits), and once no event
// has come for 2 seconds calls the link listeners on the dispatcher's timer
// and keeps the server's view of the platform current.
//
// Locks, in this order on "netlink": the route monitor's, then `mutex`
// (events and their time). The listeners, the platform description and the
// owed full report have guards of their own, as they are also reached from
// the management connection's thread: `listenersLock`, `configLock` (an
// immutable description, replaced whole on reload) and an atomic flag.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "features/FeaturePluggables.h"

#include "mgmt/M2StatusHandler.h"

struct nlmsghdr;
class JsonArray;
class Netlink;
class PlatformConfig;
class PlatformLink;
class Runnable;

// Addresses the server is not told about: IPv4 loopback; IPv6 link-local,
// site-local, multicast and loopback.
bool isIgnoredAddress(int family, const void* address);

// An address in the LSI /8 of the configured prefix (IPv4) or among the HITs
// (2001:10::/28).
bool isOverlayAddress(int family, const void* address);

// Waits for the server's reply to a "platform_status" report; when none comes
// in time, or the connection is made anew first, a new full report is asked for.
class PlatformStatusHandler : public M2StatusHandler {
public:
    PlatformStatusHandler();
    void onTimeout() override;
    void onDisconnect() override;
};

class NetworkMonitorFeaturePluggableImpl : public NetworkMonitorFeaturePluggable {
public:
    enum EventBit : uint32_t {
        LINK_CHANGED = 0x01,
        LINK_DELETED = 0x02,
        ADDRESS_ADDED = 0x10,
        ADDRESS_REMOVED = 0x20,
    };

    struct NamespaceEvents {
        // The last name seen per interface index, kept for good.
        std::map<int32_t, std::string> names;
        // The OR of the bits per index since the last pass.
        std::map<int32_t, uint32_t> pending;
    };

    NetworkMonitorFeaturePluggableImpl();
    ~NetworkMonitorFeaturePluggableImpl();

    void refreshNamespaces() override;
    void resetNamespaces() override;
    void addLinkListener(const std::string& name, LinkListener listener) override;
    void removeLinkListener(const std::string& name) override;
    void requestPlatformStatus() override;

    void initialize(KeyValueMap& config, JsonHash* reply) override;
    void stop() override;
    void connected() override;
    void systemChanged(uint32_t mask, void* detail) override;
    void doPeriodic() override;

    // A link message (RTM_NEWLINK, RTM_DELLINK): its index and name (empty
    // without IFLA_IFNAME). Reads nothing past nlmsg_len.
    static bool getInterface(const nlmsghdr* message, int32_t& ifindex, std::string& ifname);
    // An address message (RTM_NEWADDR, RTM_DELADDR) of an address the server
    // is told about; the name is looked up in the thread's namespace.
    static bool getAddress(const nlmsghdr* message, std::string& address, int& family, int& prefixLength,
                           std::string& ifname, int32_t& ifindex);

    // Record one event; called by the route monitor's handlers.
    void linkCallback(const nlmsghdr* message, const std::string& ns, uint32_t bit);
    void addressCallback(const nlmsghdr* message, const std::string& ns, uint32_t bit);

    // Replaces the description with platform.json's, when there is one.
    void reloadPlatformConfig();
    // The description as loaded last; never null, invalid before a load.
    std::shared_ptr<const PlatformConfig> platformConfig() const;
    bool isFullStatusPending() const { return fullStatusPending.load(); }

protected:
    // The management connection; tests replace them.
    virtual bool hasSession();
    virtual bool hasServerCapability(const std::string& path);
    // The full and the delta "platform_status" reports.
    virtual void publishPlatformStatus();
    virtual void publishDeltaStatus(const std::string& ns, const std::string& ifname);
    // A new entry owned by the caller, or null when the interface cannot be read.
    JsonHash* ifStatus(const std::string& ifname, Netlink& netlink, const std::string& memberName);
    JsonHash* buildLinkInterfaceStatus(Netlink& netlink, const PlatformConfig& platform, const PlatformLink& link,
                                       const std::string& ifname, const std::string& portType);
    // The entry of a port that belongs to no link.
    JsonHash* disabledPortStatus(const std::string& ifname, Netlink& netlink);
    // The entries pass to the call.
    void sendStatus(JsonArray* entries, bool delta);
    // The publish with a status reply; data and handler pass to the call.
    virtual void publishWithStatusHandler(const std::string& channel, JsonNode* data, M2StatusHandler* handler);

private:
    void processNamespaceEvents(const std::string& ns, NamespaceEvents& record);
    void record(const std::string& ns, int32_t ifindex, const std::string& ifname, uint32_t bit);

    std::unique_ptr<Runnable> netlinkThread;
    std::mutex listenersLock;
    std::map<std::string, LinkListener> listeners;
    std::map<std::string, NamespaceEvents> events;
    // Wall-clock microseconds of the last recorded event; 0: none waiting.
    std::atomic<int64_t> lastEventTime {0};
    mutable std::mutex configLock;
    std::shared_ptr<const PlatformConfig> config;
    std::atomic<bool> fullStatusPending {true};
    std::mutex mutex;
};
