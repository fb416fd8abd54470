/*
 * Collects netlink address and link events from all namespaces through the route monitor's thread
 * and delivers them in batches. Each callback parses the message into an interface index and name
 * and ORs an event bit into a per-namespace, per-interface record, restarting a quiet timer. The
 * periodic tick waits until no event has arrived for two seconds. It then passes each interface's
 * accumulated bits to every registered link listener and publishes a delta status for the
 * interface, or marks a full platform status as pending when there is no session or capability
 * yet. The feature also keeps the loaded platform configuration and the LSI prefix address.
 */
#include "linkmon/NetworkMonitorFeature.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

#include "common/BasicLog.h"
#include "common/HbClient.h"
#include "common/Runnable.h"
#include "common/ThreadUtils.h"
#include "common/TimeUtils.h"
#include "device/DeviceUtils.h"
#include "device/OSUtils.h"
#include "device/PlatformConfig.h"
#include "features/FeatureTimers.h"
#include "mgmt/M2Client.h"
#include "netlink/SockAddr.h"
#include "netlink/rtnl_monitor.h"

QVR_FILE_LOGGER("map2")

namespace {

// Two seconds without a new event before a batch is delivered.
constexpr int64_t kQuietMicros = 2000000;
// The fixed part of each message starts at this aligned offset.
constexpr size_t kHeaderSize = NLMSG_ALIGN(sizeof(nlmsghdr));

NetworkMonitorFeaturePluggableImpl networkMonitor;

// The route monitor holds plain functions; they reach the one feature here.
std::atomic<NetworkMonitorFeaturePluggableImpl*> monitorFeature {nullptr};

} // namespace

// The LSI prefix, against which the platform report classifies addresses.
SockAddr lsiPrefixAddress;

namespace {

// Returns 0 in every case; before initialize, or after the feature is destroyed, the event is
// dropped.
int onAddressAdded(nlmsghdr* message, const char* ns)
{
    if (auto* feature = monitorFeature.load())
        feature->addressCallback(message, ns, NetworkMonitorFeaturePluggableImpl::ADDRESS_ADDED);
    return 0;
}

int onAddressRemoved(nlmsghdr* message, const char* ns)
{
    if (auto* feature = monitorFeature.load())
        feature->addressCallback(message, ns, NetworkMonitorFeaturePluggableImpl::ADDRESS_REMOVED);
    return 0;
}

int onLinkNew(nlmsghdr* message, const char* ns)
{
    if (auto* feature = monitorFeature.load())
        feature->linkCallback(message, ns, NetworkMonitorFeaturePluggableImpl::LINK_CHANGED);
    return 0;
}

int onLinkDeleted(nlmsghdr* message, const char* ns)
{
    if (auto* feature = monitorFeature.load())
        feature->linkCallback(message, ns, NetworkMonitorFeaturePluggableImpl::LINK_DELETED);
    return 0;
}

// Walks the attributes that follow the fixed part of a message, within
// nlmsg_len; stops at the first for which `visit` returns false.
template <typename Visit>
void walkAttributes(const nlmsghdr* message, size_t fixedSize, Visit visit)
{
    // Attributes start right after the header and the fixed part; a message no longer than that
    // has none.
    size_t offset = kHeaderSize + fixedSize;
    if (message->nlmsg_len <= offset)
        return;
    const auto* bytes = reinterpret_cast<const uint8_t*>(message);
    size_t remaining = message->nlmsg_len - offset;
    // At least four bytes, the size of an rtattr header, are needed to read one more attribute.
    while (remaining > 3) {
        rtattr attribute;
        // Copied out rather than cast, so the header may lie at any alignment.
        std::memcpy(&attribute, bytes + offset, sizeof(attribute));
        // A length smaller than the header or larger than what is left ends the walk, so no read
        // passes nlmsg_len.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > remaining)
            return;
        if (!visit(attribute.rta_type, bytes + offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr)))
            return;
        size_t step = RTA_ALIGN(attribute.rta_len);
        // Ends after the last attribute. For example, with 8 bytes left and an rta_len of 5, the
        // aligned step is 8 and the walk stops.
        if (step >= remaining)
            return;
        offset += step;
        remaining -= step;
    }
}

} // namespace

// Ignores the IPv4 loopback range 127/8 and IPv6 link-local, site-local, multicast and loopback
// addresses; other families are never ignored. For IPv6 the caller must supply 16 readable bytes.
bool isIgnoredAddress(int family, const void* address)
{
    const auto* bytes = static_cast<const uint8_t*>(address);
    if (family == AF_INET)
        return bytes[0] == 127;
    if (family != AF_INET6)
        return false;
    in6_addr v6;
    std::memcpy(&v6, bytes, sizeof(v6));
    return IN6_IS_ADDR_LINKLOCAL(&v6) || IN6_IS_ADDR_SITELOCAL(&v6) || IN6_IS_ADDR_MULTICAST(&v6) ||
           IN6_IS_ADDR_LOOPBACK(&v6);
}

NetworkMonitorFeaturePluggableImpl::NetworkMonitorFeaturePluggableImpl() = default;

NetworkMonitorFeaturePluggableImpl::~NetworkMonitorFeaturePluggableImpl()
{
    NetworkMonitorFeaturePluggableImpl* self = this;
    // Clears the global pointer only if it still names this instance, so a newer instance stays
    // registered.
    monitorFeature.compare_exchange_strong(self, nullptr);
}

void NetworkMonitorFeaturePluggableImpl::refreshNamespaces()
{
    monitor_refresh_namespaces();
}

void NetworkMonitorFeaturePluggableImpl::resetNamespaces()
{
    monitor_reset_namespaces();
}

void NetworkMonitorFeaturePluggableImpl::addLinkListener(const std::string& name, LinkListener listener)
{
    std::lock_guard<std::mutex> guard(listenersLock);
    listeners[name] = std::move(listener);
}

void NetworkMonitorFeaturePluggableImpl::removeLinkListener(const std::string& name)
{
    std::lock_guard<std::mutex> guard(listenersLock);
    listeners.erase(name);
}

void NetworkMonitorFeaturePluggableImpl::requestPlatformStatus()
{
    // Without a session, the request waits for connected. With a session but no capability, it is
    // dropped.
    if (!hasSession()) {
        fullStatusPending = true;
        return;
    }
    if (hasServerCapability("oru_publish/platform_status"))
        publishPlatformStatus();
    fullStatusPending = false;
}

void NetworkMonitorFeaturePluggableImpl::initialize(KeyValueMap& config, JsonHash* reply)
{
    (void)config;
    (void)reply;
    // Set before the route monitor starts, so that the first events already reach this feature.
    monitorFeature = this;
    monitor_init(0);
    // Repeated calls start no second thread.
    if (!netlinkThread) {
        netlinkThread = std::make_unique<Runnable>("netlink", [](Runnable*, std::atomic<int32_t>* stop, void*) {
            setThreadName("netlink");
            monitor_run(stop);
        });
        netlinkThread->run();
    }
    const std::string& prefix = DeviceUtils::getLsiPrefixSetting();
    // A result of 0 means the prefix could not be converted.
    if (ptonAgnostic(prefix, lsiPrefixAddress) == 0)
        QVR_LOG_ERROR(logger(), "LSI prefix address conversion failed").addParam("prefix", prefix);
    const std::pair<int, monitor_event_handler> handlers[] = {
        {MONITOR_NEWADDR, &onAddressAdded},
        {MONITOR_DELADDR, &onAddressRemoved},
        {MONITOR_NEWLINK, &onLinkNew},
        {MONITOR_DELLINK, &onLinkDeleted},
    };
    // A handler that fails to register is logged, and the rest are still added.
    for (const auto& [type, handler] : handlers)
        if (monitor_event_handler_add(type, handler) != 0)
            QVR_LOG_ERROR(logger(), "monitor_event_handler_add");
    registerTimer(this, 1);
    reloadPlatformConfig();
}

void NetworkMonitorFeaturePluggableImpl::stop()
{
    if (!netlinkThread)
        return;
    // Stops and frees the thread; monitorFeature stays set, so events still in the route monitor
    // reach this feature.
    netlinkThread->stop();
    netlinkThread.reset();
}

void NetworkMonitorFeaturePluggableImpl::connected()
{
    // exchange makes several deferred requests lead to one publish.
    if (fullStatusPending.exchange(false) && hasServerCapability("oru_publish/platform_status"))
        publishPlatformStatus();
}

void NetworkMonitorFeaturePluggableImpl::systemChanged(uint32_t mask, void* detail)
{
    (void)mask;
    (void)detail;
    reloadPlatformConfig();
}

void NetworkMonitorFeaturePluggableImpl::doPeriodic()
{
    // Zero means nothing is pending; this unlocked check keeps idle ticks from taking the mutex.
    if (lastEventTime.load() == 0)
        return;
    std::lock_guard<std::mutex> guard(mutex);
    int64_t now = currentTimeMicros();
    // A wall clock set back counts from now.
    if (now < lastEventTime)
        lastEventTime = now;
    // For example, with the last event at t, a tick at t + 1.5 s waits and a tick at t + 2 s
    // delivers.
    if (now < lastEventTime + kQuietMicros)
        return;
    // Runs under the mutex, so netlink callbacks wait until every listener has returned. Namespace
    // entries stay in the map; only their pending bits are cleared.
    for (auto& [ns, record] : events)
        processNamespaceEvents(ns, record);
    lastEventTime = 0;
}

bool NetworkMonitorFeaturePluggableImpl::getInterface(const nlmsghdr* message, int32_t& ifindex, std::string& ifname)
{
    // Only link messages that hold a full ifinfomsg are accepted.
    if (message->nlmsg_type != RTM_NEWLINK && message->nlmsg_type != RTM_DELLINK)
        return false;
    if (message->nlmsg_len < kHeaderSize + sizeof(ifinfomsg))
        return false;
    ifinfomsg info;
    std::memcpy(&info, reinterpret_cast<const uint8_t*>(message) + kHeaderSize, sizeof(info));
    ifindex = info.ifi_index;
    char name[IFNAMSIZ] = {};
    // The last IFLA_IFNAME wins. The copy keeps the final byte zero, and a message with no name
    // still succeeds with an empty name.
    walkAttributes(message, sizeof(ifinfomsg), [&](uint16_t type, const uint8_t* data, size_t length) {
        if (type == IFLA_IFNAME)
            std::memcpy(name, data, std::min(length, size_t(IFNAMSIZ - 1)));
        return true;
    });
    ifname.assign(name, strnlen(name, IFNAMSIZ - 1));
    return true;
}

bool NetworkMonitorFeaturePluggableImpl::getAddress(const nlmsghdr* message, std::string& address, int& family,
                                                    int& prefixLength, std::string& ifname, int32_t& ifindex)
{
    if (message->nlmsg_type != RTM_NEWADDR && message->nlmsg_type != RTM_DELADDR) {
        QVR_LOG_INFO(logger(), "NetworkMonitorFeatureLinux ignoring message")
            .addParam("nlmsg_type", int(message->nlmsg_type));
        return false;
    }
    if (message->nlmsg_len < kHeaderSize + sizeof(ifaddrmsg))
        return false;
    ifaddrmsg info;
    std::memcpy(&info, reinterpret_cast<const uint8_t*>(message) + kHeaderSize, sizeof(info));
    ifindex = int32_t(info.ifa_index);
    char name[IF_NAMESIZE] = {};
    // The name comes from the index; an index without a name rejects the message.
    if (if_indextoname(info.ifa_index, name) == nullptr) {
        QVR_LOG_INFO(logger(), "NetworkMonitorFeatureLinux if_indextoname failed");
        return false;
    }
    ifname = name;
    bool found = false;
    walkAttributes(message, sizeof(ifaddrmsg), [&](uint16_t type, const uint8_t* data, size_t length) {
        // The first IFA_ADDRESS attribute alone decides the result: the walk ends at it whether or
        // not it is accepted.
        if (type != IFA_ADDRESS)
            return true;
        // An unknown family needs 0 bytes, but inet_ntop below then rejects it.
        size_t needed = info.ifa_family == AF_INET ? 4 : info.ifa_family == AF_INET6 ? 16 : 0;
        uint8_t bytes[16] = {};
        // Zero-padded to 16 bytes so that isIgnoredAddress and inet_ntop never read past the
        // attribute.
        std::memcpy(bytes, data, std::min(length, sizeof(bytes)));
        if (length < needed || isIgnoredAddress(info.ifa_family, bytes))
            return false;
        char text[INET6_ADDRSTRLEN] = {};
        if (inet_ntop(info.ifa_family, bytes, text, sizeof(text)) == nullptr) {
            QVR_LOG_INFO(logger(), "NetworkMonitorFeatureLinux address conversion error");
            return false;
        }
        address = text;
        family = info.ifa_family;
        prefixLength = info.ifa_prefixlen;
        found = true;
        return false;
    });
    return found;
}

void NetworkMonitorFeaturePluggableImpl::linkCallback(const nlmsghdr* message, const std::string& ns, uint32_t bit)
{
    int32_t ifindex = 0;
    std::string ifname;
    if (!getInterface(message, ifindex, ifname)) {
        QVR_LOG_DEBUG(logger(), "NetworkMonitorFeatureLinux::linkCallback (getInterface()=false)")
            .addParam("eventType", bit)
            .addParam("ns", ns);
        return;
    }
    QVR_LOG_TRACE(logger(), "NetworkMonitorFeatureLinux linkCallback")
        .addParam("func", "linkCallback")
        .addParam("eventType", bit)
        .addParam("ns", ns)
        .addParam("iface", ifname)
        .addParam("ifindex", ifindex);
    // Link and address events end up in the same record and differ only in their bit.
    record(ns, ifindex, ifname, bit);
}

void NetworkMonitorFeaturePluggableImpl::addressCallback(const nlmsghdr* message, const std::string& ns, uint32_t bit)
{
    std::string address;
    int family = 0;
    int prefixLength = 0;
    std::string ifname;
    int32_t ifindex = 0;
    if (!getAddress(message, address, family, prefixLength, ifname, ifindex)) {
        QVR_LOG_DEBUG(logger(), "NetworkMonitorFeatureLinux::addressCallback (getAddress=false)")
            .addParam("eventType", bit)
            .addParam("ns", ns);
        return;
    }
    QVR_LOG_TRACE(logger(), "NetworkMonitorFeatureLinux callback")
        .addParam("func", "addressCallback")
        .addParam("eventType", bit)
        .addParam("iface", ifname)
        .addParam("ns", ns);
    record(ns, ifindex, ifname, bit);
}

// For example, an address added and then a link change on index 3 within the quiet period reach
// the listeners once, as both bits together.
void NetworkMonitorFeaturePluggableImpl::record(const std::string& ns, int32_t ifindex, const std::string& ifname,
                                                uint32_t bit)
{
    std::lock_guard<std::mutex> guard(mutex);
    NamespaceEvents& entry = events[ns];
    // An empty name never overwrites a name already known for the index.
    if (!ifname.empty())
        entry.names[ifindex] = ifname;
    entry.pending[ifindex] |= bit;
    // Each event restarts the quiet period, so a steady stream of events postpones delivery.
    lastEventTime = currentTimeMicros();
}

void NetworkMonitorFeaturePluggableImpl::processNamespaceEvents(const std::string& ns, NamespaceEvents& entry)
{
    if (entry.pending.empty())
        return;
    // Decided once for the whole batch of this namespace.
    bool canPublish = hasSession() && hasServerCapability("oru_publish/platform_status");
    std::map<std::string, LinkListener> calls;
    {
        std::lock_guard<std::mutex> guard(listenersLock);
        // Calling a copy leaves listenersLock free, so a listener may add or remove listeners.
        calls = listeners;
    }
    for (const auto& [ifindex, flags] : entry.pending) {
        auto name = entry.names.find(ifindex);
        // An interface whose name never arrived is passed with an empty name.
        const std::string ifname = name == entry.names.end() ? std::string() : name->second;
        for (const auto& [listenerName, listener] : calls) {
            listener(ifname, ifindex, flags, ns);
            // A heartbeat after each call keeps a long batch from stalling the heartbeat.
            if (HbClient::hbc != nullptr)
                HbClient::hbc->beat();
        }
        if (canPublish)
            publishDeltaStatus(ns, ifname);
        else
            fullStatusPending = true;
    }
    entry.pending.clear();
}

void NetworkMonitorFeaturePluggableImpl::reloadPlatformConfig()
{
    // Without a platform configuration file, the previously loaded configuration is kept.
    if (!DeviceUtils::platformConfigExists())
        return;
    auto loaded = std::make_shared<PlatformConfig>();
    // Loads outside the lock and swaps it in, so readers keep any older copy they hold.
    loaded->load();
    std::lock_guard<std::mutex> guard(configLock);
    config = std::move(loaded);
}

std::shared_ptr<const PlatformConfig> NetworkMonitorFeaturePluggableImpl::platformConfig() const
{
    std::lock_guard<std::mutex> guard(configLock);
    // Never returns null: before any load, callers get an empty configuration.
    if (!config)
        return std::make_shared<const PlatformConfig>();
    return config;
}

bool NetworkMonitorFeaturePluggableImpl::hasSession()
{
    // Shared by requestPlatformStatus, connected and processNamespaceEvents to decide whether
    // publishing is possible now.
    return M2Client::getInstance().hasSession();
}

bool NetworkMonitorFeaturePluggableImpl::hasServerCapability(const std::string& path)
{
    return M2Client::getInstance().hasServerCapability(path);
}
