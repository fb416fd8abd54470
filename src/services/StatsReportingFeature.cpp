/*
 * Keeps two port records built from the kernel's netlink link list: the overlay link named
 * kOverlayName and the underlay link whose name statsReportingUnderlay returns. The records serve
 * both the port description and the traffic reports. loadPortsLocked opens the netlink handle and
 * builds both records. collectAndReport rereads the links through that same handle, advances each
 * record's counters and publishes one "health_data" request per port. doPeriodic calls it once the
 * interval has passed since lastReport, and an interval of zero turns this off. One mutex guards
 * the records, the handle, the underlay name and both times, and publishing happens after it is
 * released.
 */
#include "services/StatsReportingFeature.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/JsonNode.h"
#include "common/TimeUtils.h"
#include "device/StatsReportingUnderlay.h"
#include "features/FeatureTimers.h"
#include "services/ReportEnvironment.h"

QVR_FILE_LOGGER("map2")

namespace {

// The single process-wide feature object that statsReportingFeature() hands out.
StatsReportingFeaturePluggableImpl instance;

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kMaxDelaySeconds = 86400;

// Positions in the kernel's rtnl_link_stats64.
enum : size_t { kRxPackets = 0, kTxPackets = 1, kRxBytes = 2, kTxBytes = 3, kRxDropped = 6, kTxDropped = 7 };

// Reads the interface flags with SIOCGIFFLAGS on a throwaway datagram socket: 1 when IFF_UP is
// set, 0 when it is not, and -1 when the socket or the ioctl fails, as it does for a name the
// kernel does not know.
int32_t linkStateOperstate(const std::string& name)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "socket failed");
        return -1;
    }
    ifreq request {};
    // At most IFNAMSIZ - 1 bytes are copied, so the zeroed request keeps its terminating NUL; a
    // longer name is cut short.
    strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const int result = ioctl(fd, SIOCGIFFLAGS, &request);
    close(fd);
    if (result < 0) {
        QVR_LOG_ERROR(logger(), "ioctl failed");
        return -1;
    }
    return (request.ifr_flags & IFF_UP) != 0 ? 1 : 0;
}

// The last IPv4 address of the interface; empty when it has none.
std::string addrGet(rtnl_handle* handle, const std::string& name)
{
    std::string address;
    rtnl_list* list = rtnl_addr_read(handle, AF_INET, name.c_str());
    if (list == nullptr)
        return address;
    // Each entry's own interface name is checked as well, and a later match replaces an earlier
    // one.
    for (rtnl_list* node = list; node != nullptr; node = node->next) {
        const auto* info = static_cast<const rtnl_addr_info*>(node->data);
        if (info != nullptr && info->ifname != nullptr && name == info->ifname && info->address != nullptr)
            address = info->address;
    }
    // The address was already copied into the std::string, so nothing refers to the list once it
    // is freed.
    rtnl_list_free(list);
    return address;
}

// Fixed attributes that tell the overlay port and the underlay port apart in reports and
// descriptions.
struct PortKind {
    const char* proto;
    const char* uciName;
    int32_t portNumber;
    const char* portType;
};

constexpr PortKind kOverlayPort {"static", "overlay", 1, "device"};
constexpr PortKind kUnderlayPort {"dhcp", "underlay", 2, "shared"};

// Builds a fresh record from one kernel link. Its counters start at zero, so this first update
// sets each total and delta to the kernel's current value: 5000 rx bytes gives a total of 5000 and
// a delta of 5000.
std::unique_ptr<StatsPortConfig> buildPort(rtnl_handle* handle, const rtnl_link_info& link, const PortKind& kind)
{
    auto port = std::make_unique<StatsPortConfig>();
    port->name = link.ifname;
    port->proto = kind.proto;
    port->uciName = kind.uciName;
    port->mac = link.address != nullptr ? link.address : "";
    port->mtu = link.mtu;
    port->portNumber = kind.portNumber;
    // State and ip are read only here; collectAndReport refreshes the counters and nothing else.
    port->state = linkStateOperstate(port->name);
    port->portType = kind.portType;
    port->stats.update(link.stats);
    port->ip = addrGet(handle, port->name);
    return port;
}

// Wraps the value in a heap JsonNum handed to set, and is used for the 64-bit counters and seconds
// of a report.
void setLong(JsonHash& object, const char* key, int64_t value)
{
    object.set(key, new JsonNum(value));
}

} // namespace

StatsReportingFeaturePluggableImpl& statsReportingFeature()
{
    return instance;
}

std::string StatsReportingFeaturePluggableImpl::reportStats(const StatsPortConfig& port, int64_t nowMicros,
                                                            int64_t lastReport)
{
    std::string stamp;
    formatTimestamp(stamp, Clock::wallMicros(), true, ' ');
    JsonHash report;
    report.setString("ts", stamp);
    report.setString("stat_class", "nodrik_port");
    report.setInt("PORT", port.portNumber);
    report.setString("IFC", port.name);
    // Only a port known to be up is reported up.
    report.setString("IFC_STATE", port.state == 1 ? "UP" : "DOWN");
    report.setString("ROLE", port.portType);
    report.setInt("MTU", port.mtu);
    report.setString("MAC", port.mac);
    // Whole seconds since the previous report, truncated: reports 90,900,000 µs apart give 90.
    // Before any report, lastReport holds the time of initialize or reset.
    setLong(report, "delta_time", (nowMicros - lastReport) / kMicrosPerSecond);
    report.setString("IP1", port.ip);
    report.setString("IP1_ROLE", port.portType);
    // Each counter yields a cumulative curr_ value and the delta_ of its latest update, for
    // example curr_tx_bytes and delta_tx_bytes.
    const std::pair<const char*, const PortCounter*> counters[] = {
        {"tx_bytes", &port.stats.txBytes}, {"tx_pkts", &port.stats.txPackets}, {"tx_dropped", &port.stats.txDropped},
        {"rx_bytes", &port.stats.rxBytes}, {"rx_pkts", &port.stats.rxPackets}, {"rx_dropped", &port.stats.rxDropped},
    };
    for (const auto& [name, counter] : counters) {
        setLong(report, (std::string("curr_") + name).c_str(), counter->total);
        setLong(report, (std::string("delta_") + name).c_str(), counter->delta);
    }
    QVR_LOG_INFO(logger(), "StatsReportingFeature::reportStats(health_data)")
        .addParam("ifname", port.name)
        .addParam("ipaddr", port.ip)
        .addParam("type", port.portType)
        .addParam("state", port.state == 1 ? "UP" : "DOWN");
    return "[" + report.toJson() + "]";
}

// With last 1000 and raw 1500, delta is 500 and the total grows by 500. If raw 200 follows, delta
// is 200 rather than -1300.
void PortCounter::update(int64_t raw)
{
    delta = raw >= last ? raw - last : raw;
    total += delta;
    last = raw;
}

// Maps six positions of the kernel array to the counters; every other entry is ignored.
void PortStats::update(const uint64_t stats[RTNL_LINK_STATS_COUNT])
{
    txBytes.update(static_cast<int64_t>(stats[kTxBytes]));
    txPackets.update(static_cast<int64_t>(stats[kTxPackets]));
    txDropped.update(static_cast<int64_t>(stats[kTxDropped]));
    rxBytes.update(static_cast<int64_t>(stats[kRxBytes]));
    rxPackets.update(static_cast<int64_t>(stats[kRxPackets]));
    rxDropped.update(static_cast<int64_t>(stats[kRxDropped]));
}

StatsReportingFeaturePluggableImpl::~StatsReportingFeaturePluggableImpl()
{
    // The handle belongs to this object and is closed here if loadPortsLocked opened one.
    if (handle != nullptr)
        rtnl_close(handle);
}

// Starts with periodic reporting off (interval 0) and lastReport at now, so the first report's
// delta_time counts from here; the registered timer drives doPeriodic.
void StatsReportingFeaturePluggableImpl::initialize(KeyValueMap&, JsonHash*)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        interval = 0;
        lastReport = Clock::wallMicros();
    }
    registerTimer(this, 10);
}

void StatsReportingFeaturePluggableImpl::configurePortStats(const JsonHash& settings)
{
    int64_t seconds = 0;
    // When getIntegerIn yields no value within 1 to kMaxDelaySeconds, the interval becomes zero
    // and doPeriodic stops reporting. A delay of 300 gives 300,000,000 µs.
    if (!settings.getIntegerIn("delay", 1, kMaxDelaySeconds, seconds))
        seconds = 0;
    std::lock_guard<std::mutex> guard(lock);
    interval = seconds * kMicrosPerSecond;
}

int64_t StatsReportingFeaturePluggableImpl::intervalMicros() const
{
    std::lock_guard<std::mutex> guard(lock);
    return interval;
}

// Without a handle, collectAndReport does nothing until the ports are loaded again. Because the
// underlay name is cleared, the next load asks for it afresh.
void StatsReportingFeaturePluggableImpl::reset()
{
    std::lock_guard<std::mutex> guard(lock);
    underlay.reset();
    overlay.reset();
    underlayName.clear();
    interval = 0;
    lastReport = Clock::wallMicros();
    if (handle != nullptr)
        rtnl_close(handle);
    handle = nullptr;
}

// Reports at once, whatever the interval. Like a periodic report it moves lastReport forward, so
// the next periodic one waits a full interval from now.
void StatsReportingFeaturePluggableImpl::reportTrafficStats()
{
    collectAndReport(Clock::wallMicros());
}

void StatsReportingFeaturePluggableImpl::doPeriodic()
{
    const int64_t now = Clock::wallMicros();
    {
        std::lock_guard<std::mutex> guard(lock);
        // With an interval of 60 s and a last report 59 s ago, this returns without reporting.
        if (interval == 0 || now - lastReport < interval)
            return;
    }
    // Runs after the guard is released, because collectAndReport takes the same non-recursive
    // mutex itself.
    collectAndReport(now);
}

// Makes up to kPortRetries + 1 tries, 11 with the shown constants, waiting kPortRetryWaitSeconds
// between them, at least 30 s in all. Ports are reloaded while either one is missing, for example
// while the underlay name is not yet known. If every try fails, out gets no "ports" entry.
void StatsReportingFeaturePluggableImpl::getPortConfiguration(JsonHash& out)
{
    const ReportEnvironment environment = reportEnvironment();
    for (int attempt = 0;; ++attempt) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Once both records exist they are reused without asking the kernel. Only
            // loadPortConfiguration or a reset builds them again.
            if (!underlay || !overlay)
                loadPortsLocked();
            if (buildPortsLocked(out))
                return;
        }
        if (attempt == kPortRetries)
            break;
        // The wait happens outside the lock, so reports and settings are not held up meanwhile.
        environment.sleepSeconds(kPortRetryWaitSeconds);
    }
    QVR_LOG_ERROR(logger(), "failed to determine port configuration").addLong("attempts", kPortRetries);
}

bool StatsReportingFeaturePluggableImpl::buildPortsLocked(JsonHash& out)
{
    if (!underlay || !overlay)
        return false;
    auto* ports = new JsonArray();
    // The underlay comes first in the array, then the overlay.
    ports->append(makePortConfigJSON(*underlay));
    ports->append(makePortConfigJSON(*overlay));
    out.set("ports", ports);
    return true;
}

void StatsReportingFeaturePluggableImpl::loadPortConfiguration()
{
    std::lock_guard<std::mutex> guard(lock);
    loadPortsLocked();
}

// The underlay name is fetched only while it is unknown, so a name once found is kept until reset.
// Without a name, no handle is opened and both records stay empty.
void StatsReportingFeaturePluggableImpl::loadPortsLocked()
{
    underlay.reset();
    overlay.reset();
    if (underlayName.empty())
        underlayName = StatsReportingFeature::statsReportingUnderlay();
    if (underlayName.empty())
        return;
    // Any earlier handle is closed first, so at most one is held. The new one stays open for
    // collectAndReport even if reading the links fails.
    if (handle != nullptr)
        rtnl_close(handle);
    handle = rtnl_open();
    if (handle == nullptr) {
        QVR_LOG_ERROR(logger(), "StatsReportingFeature::StatsPortConfig could not open rtnl socket");
        return;
    }
    rtnl_list* links = rtnl_link_read(handle, nullptr);
    if (links == nullptr) {
        QVR_LOG_ERROR(logger(), "StatsReportingFeature::updatePortStats could not obtain interface list");
        return;
    }
    // A link that matches both names is taken as the overlay only.
    for (rtnl_list* node = links; node != nullptr; node = node->next) {
        const auto* link = static_cast<const rtnl_link_info*>(node->data);
        if (link == nullptr || link->ifname == nullptr)
            continue;
        // Only the daemon's own device: other "hip" links have counters of their own.
        if (std::strcmp(link->ifname, kOverlayName) == 0)
            overlay = buildPort(handle, *link, kOverlayPort);
        else if (underlayName == link->ifname)
            underlay = buildPort(handle, *link, kUnderlayPort);
    }
    rtnl_list_free(links);
    if (!overlay)
        QVR_LOG_WARNING(logger(), "StatsReportingFeature: could not determine overlay interface");
    if (!underlay)
        QVR_LOG_WARNING(logger(), "StatsReportingFeature: could not determine underlay interface");
}

JsonHash* StatsReportingFeaturePluggableImpl::makePortConfigJSON(const StatsPortConfig& port)
{
    JsonHash config;
    config.setString("ifname", port.name);
    config.setString("proto", port.proto);
    config.setString("uci_name", port.uciName);
    JsonHash ipData;
    ipData.setString(port.portType, port.ip);
    auto* object = new JsonHash();
    object->setString("config", config.toJson());
    object->setString("port_type", port.portType);
    object->setString("iface", port.name);
    object->setString("mac", port.mac);
    object->setInt("mtu", port.mtu);
    object->setInt("port_number", port.portNumber);
    object->setString("ip_data", ipData.toJson());
    QVR_LOG_DEBUG(logger(), "StatsReportingFeature::makePortConfigJSON").addParam("json", object->toJson());
    return object;
}

// Publishes only when both ports appear in the fresh link list. If one is missing, nothing is sent
// and lastReport stays, although the counters of the port that was found have already moved on.
void StatsReportingFeaturePluggableImpl::collectAndReport(int64_t nowMicros)
{
    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!underlay || !overlay || handle == nullptr)
            return;
        rtnl_list* links = rtnl_link_read(handle, nullptr);
        if (links == nullptr) {
            QVR_LOG_ERROR(logger(), "StatsReportingFeature::updatePortStats could not obtain interface list");
            return;
        }
        bool overlayFound = false;
        bool underlayFound = false;
        for (rtnl_list* node = links; node != nullptr; node = node->next) {
            const auto* link = static_cast<const rtnl_link_info*>(node->data);
            if (link == nullptr || link->ifname == nullptr)
                continue;
            if (std::strcmp(link->ifname, kOverlayName) == 0) {
                overlay->stats.update(link->stats);
                overlayFound = true;
            } else if (underlayName == link->ifname) {
                underlay->stats.update(link->stats);
                underlayFound = true;
            }
        }
        rtnl_list_free(links);
        if (!overlayFound || !underlayFound)
            return;
        // Both reports share one lastReport, so their delta_time values match. The overlay report
        // goes out first.
        texts.push_back(reportStats(*overlay, nowMicros, lastReport));
        texts.push_back(reportStats(*underlay, nowMicros, lastReport));
        lastReport = nowMicros;
    }
    // Publishing happens after the lock is released, so the mutex is not held while requests are
    // sent.
    const ReportEnvironment environment = reportEnvironment();
    for (const std::string& text : texts)
        environment.publishRequest(text, "health_data");
}
