/*
 * Records LAN hosts by address text for a periodic "discovery" report, skipping special-purpose
 * ranges and the device's own IPv4 addresses. admit() limits sightings per monotonic second
 * without a lock, add() bounds the table at kMaxDevices, and reportDevices() lists each host once.
 * The own-address set and the gateway MAC come from the injected interface lister, called only
 * from the constructor, setEnabled, setGatewayMac and reportDevices.
 */
#include "hipcfg/DeviceDiscovery.h"

#include <sstream>

#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/JsonUtil.h"
#include "common/TimeUtils.h"
#include "device/DeviceUtils.h"
#include "hipcfg/MapClientMsgDirectWriter.h"
#include "netlink/IpPrefix.h"

QVR_FILE_LOGGER("plugin")

namespace {

// Sources that never name a LAN host worth reporting.
const std::vector<IpPrefix>& excludedPrefixes()
{
    // The prefixes are parsed once, on the first call, by the immediately invoked lambda.
    static const std::vector<IpPrefix> table = [] {
        std::vector<IpPrefix> list;
        for (const char* text : {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4", "255.255.255.255/32",
                                 "::/128", "::1/128", "2001:10::/28", "fe80::/64", "ff00::/8"})
            list.push_back(IpPrefix::fromString(text));
        return list;
    }();
    return table;
}

void writeString(std::ostream& out, const std::string& text)
{
    out << '"';
    // Escaping keeps quotes or control characters in an address, stamp or ID from breaking the
    // report's JSON.
    JsonUtil::escape(text, out);
    out << '"';
}

} // namespace

DeviceDiscovery::DeviceDiscovery()
    : DeviceDiscovery(DeviceUtils::hasCapability("devices"), [](std::vector<NetInterface>& list, bool ipv4Only) {
          DeviceUtils::getInterfaces(list, ipv4Only);
      })
{
}

DeviceDiscovery::DeviceDiscovery(bool enabled, InterfaceLister lister)
    : listInterfaces(std::move(lister)), enabled(enabled)
{
    if (enabled)
        refreshLocalAddresses();
}

void DeviceDiscovery::setEnabled(bool value)
{
    // Disabling forgets every recorded host; enabling re-reads the own addresses before the next
    // sighting.
    enabled.store(value, std::memory_order_relaxed);
    if (value)
        refreshLocalAddresses();
    else
        devices.clear();
}

bool DeviceDiscovery::admit()
{
    int64_t second = Clock::monotonicMicros() / 1'000'000;
    int64_t current = sightingSecond.load(std::memory_order_relaxed);
    // On a new second, only the thread whose compare-exchange succeeds zeroes the count. With
    // kMaxSightingsPerSecond at 100, the 101st call within one second returns false; the count
    // keeps rising until the next reset.
    if (second != current && sightingSecond.compare_exchange_strong(current, second))
        sightings.store(0, std::memory_order_relaxed);
    return sightings.fetch_add(1, std::memory_order_relaxed) < kMaxSightingsPerSecond;
}

void DeviceDiscovery::add(int32_t linkId, const IpAddr& address, const MacAddr& mac)
{
    if (!isReportable(address))
        return;
    std::string text = address.toString();
    // A repeated address keeps the link and MAC of its first sighting.
    if (devices.count(text) != 0)
        return;
    if (devices.size() >= kMaxDevices) {
        // Once per filling: a flood of sources must not flood the log too.
        if (!fullLogged)
            QVR_LOG_WARNING(logger(), "device discovery table full").addLong("max", long(kMaxDevices));
        fullLogged = true;
        return;
    }
    // Cleared once a host fits again, e.g. after clear(), so the next filling logs once more.
    fullLogged = false;
    DiscoveredDevice device;
    device.linkId = linkId;
    device.address = address;
    // A frame carrying the gateway's MAC is recorded with a default MAC, which the report writes
    // as an empty text.
    if (!isGatewayMac(mac))
        device.mac = mac;
    if (device.mac != MacAddr())
        QVR_LOG_DEBUG(logger(), "detected device").addParam("addr", text).addParam("MAC", macToString(device.mac));
    else
        QVR_LOG_DEBUG(logger(), "detected device").addParam("addr", text);
    devices.emplace(text, device);
}

bool DeviceDiscovery::isReportable(const IpAddr& address) const
{
    for (const IpPrefix& prefix : excludedPrefixes()) {
        if (prefix.contains(address))
            return false;
    }
    // Compared as text, so a match needs the address to print exactly as the lister's ip text.
    return localAddresses.count(address.toString()) == 0;
}

void DeviceDiscovery::refreshLocalAddresses()
{
    std::vector<NetInterface> list;
    listInterfaces(list, true);
    // The set is rebuilt from scratch, so addresses dropped from the interfaces stop being
    // excluded.
    localAddresses.clear();
    for (const NetInterface& entry : list) {
        if (!entry.ip.empty())
            localAddresses.insert(entry.ip);
    }
}

void DeviceDiscovery::setGatewayMac()
{
    // Reset first, so a missing "hip0" entry or an unparsable MAC leaves the default MacAddr
    // rather than the previous one.
    gatewayMac = MacAddr();
    std::vector<NetInterface> list;
    listInterfaces(list, false);
    refreshLocalAddresses();
    for (const NetInterface& entry : list) {
        if (entry.name != "hip0")
            continue;
        QVR_LOG_DEBUG(logger(), "DeviceDiscovery::setGatewayMac() - hipbr MAC").addParam("MAC", entry.mac);
        uint8_t bytes[6];
        if (entry.mac.empty())
            QVR_LOG_WARNING(logger(), "DeviceDiscovery::setGatewayMac() - no MAC found on hipbr");
        else if (!parseMacText(entry.mac, bytes))
            QVR_LOG_DEBUG(logger(), "Error parsing tap MAC Address")
                .addParam("file", DeviceUtils::getConfigPath("tapmac"));
        else
            gatewayMac.assign(bytes);
        // Only the first "hip0" entry is used.
        return;
    }
    QVR_LOG_WARNING(logger(), "DeviceDiscovery::setGatewayMac() - hipbr inferface info not available");
}

void DeviceDiscovery::reportDevices()
{
    int64_t now = Clock::monotonicMicros();
    // If the monotonic clock reads earlier than the last report, the baseline moves back to now
    // instead of waiting out the gap.
    if (now < lastReport)
        lastReport = now;
    // A report needs more than kReportIntervalSeconds since the last one; with the default 10, a
    // call 10 s after it still returns.
    if (now - lastReport <= int64_t(kReportIntervalSeconds) * 1'000'000)
        return;
    refreshLocalAddresses();
    std::string stamp;
    formatTimestamp(stamp, utcToLocalMicros(Clock::wallMicros()), true, ' ');
    std::ostringstream json;
    json << "{\"nkuid\":";
    writeString(json, DeviceUtils::getBHI_UID());
    json << ",\"event_type\":\"discovery\",\"ts\":";
    writeString(json, stamp);
    json << ",\"devices\":[";
    bool any = false;
    for (auto& [text, device] : devices) {
        // A non-zero reportedAt marks a host already sent; it stays out of every later report
        // while it is kept.
        if (device.reportedAt != 0)
            continue;
        json << (any ? "," : "") << "{\"ip\":";
        writeString(json, text);
        json << ",\"mac\":";
        writeString(json, device.mac == MacAddr() ? std::string() : macToString(device.mac));
        json << ",\"port_group_id\":" << device.linkId << "}";
        device.reportedAt = now;
        any = true;
    }
    json << "]}";
    if (any)
        MapClientFifoWriter::getInstance()->sendDeviceEvents(json.str());
    // Advances even when nothing new was sent, so the next report waits a full interval.
    lastReport = now;
}
