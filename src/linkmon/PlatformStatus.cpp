// The "platform_status" reports of the network monitor feature: every
// interface of the platform description with its role and link, read inside
// the namespace its port group really got, or the one interface that changed.

#include <cstring>
#include <set>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "device/PlatformConfig.h"
#include "features/FeatureInterfaces.h"
#include "features/FeatureBase.h"
#include "hostnet/LinuxNetManager.h"
#include "linkmon/NetworkMonitorFeature.h"
#include "mgmt/M2Client.h"
#include "netlink/LinuxNamespaces.h"
#include "netlink/Netlink.h"
#include "netlink/SockAddr.h"

// Each link's interfaces are read inside that link's namespace. Disabled ports are read
// afterwards, in the namespace the thread had before. The report is sent under one status handler
// that asks again for a full report if the send goes unanswered.
QVR_FILE_LOGGER("map2")

extern SockAddr lsiPrefixAddress;

namespace {

// A link's names follow the index configure gives its port group.
struct LinkNames {
    // The overlay interface name, used as the namespace the link's port group runs in;
    // publishPlatformStatus reads an empty value as "default".
    std::string ns;
    std::string bridge;
    std::string hip;
};

LinkNames namesOf(const PlatformConfig& platform, const PlatformLink& link)
{
    // All three names come from one port group index, so the namespace, bridge and HIP interface
    // of a link always agree; they are computed here, not read from the kernel.
    const int n = LinuxNetManager::portGroupIndex(platform, link);
    return {LinuxNetManager::getOverlayIfName(platform, link, n), LinuxNetManager::getBridgeName(platform, link, n),
            LinuxNetManager::getHipIfName(platform, link, n)};
}

} // namespace

bool isOverlayAddress(int family, const void* address)
{
    // Only the first four bytes are read for either family, so an IPv6 caller still passes its
    // full 16-byte address.
    const auto* bytes = static_cast<const uint8_t*>(address);
    if (family == AF_INET) {
        if (lsiPrefixAddress.family() != AF_INET)
            return false;
        const uint8_t* prefix = lsiPrefixAddress.addressBytes();
        return bytes[0] == prefix[0] && prefix[1] == 0 && prefix[2] == 0 && prefix[3] == 0;
    }
    if (family == AF_INET6)
        return bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x00 && (bytes[3] & 0xf0) == 0x10;
    return false;
}

PlatformStatusHandler::PlatformStatusHandler() : M2StatusHandler("", {}, nullptr, 0, true) {}

void PlatformStatusHandler::onTimeout()
{
    // Neither callback holds a pointer to the feature; each reaches it through the feature
    // interface instead.
    FeatureCall {&NetworkMonitorFeatureInterface::requestPlatformStatus}();
}

void PlatformStatusHandler::onDisconnect()
{
    FeatureCall {&NetworkMonitorFeatureInterface::requestPlatformStatus}();
}

JsonHash* NetworkMonitorFeaturePluggableImpl::ifStatus(const std::string& ifname, Netlink& netlink,
                                                       const std::string& memberName)
{
    LinkInfo info {};
    // Null is returned only when readLink fails. The result of readAddrs is not checked, so an
    // unreadable address list simply leaves "addrs" out.
    if (!netlink.readLink(ifname, &info)) {
        QVR_LOG_WARNING(logger(), "Could not get link info").addParam("interface", ifname);
        return nullptr;
    }
    auto* entry = new JsonHash();
    entry->setString("ifname", ifname);
    entry->setString("mac", info.mac);
    entry->setString("link_state", info.up ? "UP" : "DN");
    entry->set("mtu", new JsonNum(info.mtu));
    std::vector<IpPrefix> addresses;
    netlink.readAddrs(ifname, addresses, 0);
    // With no addresses there is no "addrs" key at all, but when every address is ignored an empty
    // list is still set.
    if (!addresses.empty()) {
        auto* list = new JsonArray();
        for (const IpPrefix& prefix : addresses) {
            const uint8_t* bytes = prefix.bytes();
            if (isIgnoredAddress(prefix.family(), bytes))
                continue;
            // Each address is keyed by memberName, which is the link's role (or "" for a disabled
            // port), unless it is an overlay address. For example, an ordinary address on a "wan"
            // member gives {"wan": <prefix>}, while an overlay IPv6 address gives {"lsi6":
            // <prefix>}.
            std::string name = memberName;
            if (isOverlayAddress(prefix.family(), bytes))
                name = prefix.family() == AF_INET ? "lsi" : "lsi6";
            auto* address = new JsonHash();
            address->setString(name, prefix.toString());
            list->append(address);
        }
        entry->set("addrs", list);
    }
    return entry;
}

JsonHash* NetworkMonitorFeaturePluggableImpl::buildLinkInterfaceStatus(Netlink& netlink, const PlatformConfig& platform,
                                                                       const PlatformLink& link,
                                                                       const std::string& ifname,
                                                                       const std::string& portType)
{
    JsonHash* entry = ifStatus(ifname, netlink, link.getRole());
    if (!entry)
        return nullptr;
    // The cell configuration is attached only for cellular links, and only when getCellConfig
    // returns a node.
    if (link.isCellular(platform))
        if (JsonNode* cell = FeatureCall {&SystemFeatureInterface::getCellConfig}(ifname, std::string()))
            entry->set("cell_cfg", cell);
    entry->setString("port_type", portType);
    // Here pg_id is a number, while disabledPortStatus sets it to the string "", so its type tells
    // a linked port from a disabled one.
    entry->set("pg_id", new JsonNum(link.getId()));
    return entry;
}

JsonHash* NetworkMonitorFeaturePluggableImpl::disabledPortStatus(const std::string& ifname, Netlink& netlink)
{
    JsonHash* entry = ifStatus(ifname, netlink, "");
    if (entry) {
        entry->setString("port_type", "disabled");
        entry->setString("pg_id", "");
    }
    return entry;
}

void NetworkMonitorFeaturePluggableImpl::publishPlatformStatus()
{
    const std::shared_ptr<const PlatformConfig> platform = platformConfig();
    if (!platform->isValid()) {
        QVR_LOG_ERROR(logger(), "invalid platform config");
        return;
    }
    std::vector<PlatformPort> ports;
    std::vector<PlatformLink> links;
    platform->getPorts(ports);
    platform->getLinks(links);
    auto entries = std::make_unique<JsonArray>();
    std::set<std::string> reported;
    {
        // The guard's scope ends before the port pass, so that pass runs in the namespace the
        // thread started in.
        ReturnToNamespace back;
        for (const PlatformLink& link : links) {
            const LinkNames names = namesOf(*platform, link);
            // A link whose namespace cannot be entered is skipped before any add. Its member names
            // therefore never reach `reported`, and the port pass reports them as disabled.
            if (!setNamespace(names.ns.empty() ? "default" : names.ns))
                continue;
            // The Netlink is created after entering the namespace, so its socket belongs to that
            // namespace.
            Netlink netlink;
            auto add = [&](const std::string& ifname, const std::string& portType) {
                if (JsonHash* entry = buildLinkInterfaceStatus(netlink, *platform, link, ifname, portType))
                    entries->append(entry);
                else
                    QVR_LOG_DEBUG(logger(), "publishPlatformStatus: no interface data available")
                        .addParam("interface", ifname);
                // The name is recorded even when reading failed, so an interface that could not be
                // read is not reported a second time as a disabled port.
                reported.insert(ifname);
            };
            // The order is bridge, HIP interface, then members. For a role "lan", the bridge gets
            // port_type "br_lan".
            if (!names.bridge.empty())
                add(names.bridge, "br_" + link.getRole());
            if (!names.hip.empty())
                add(names.hip, "hip");
            std::vector<std::string> members;
            link.getInterfaceNames(members);
            for (const std::string& member : members)
                add(member, link.getRole());
        }
    }
    Netlink netlink;
    for (const PlatformPort& port : ports) {
        std::vector<PlatformInterface> interfaces;
        port.getInterfaces(interfaces);
        for (const PlatformInterface& interface : interfaces) {
            const std::string& ifname = interface.getIfname();
            // These are ports of a link already handled in the first pass, including ones that
            // could not be read.
            if (reported.count(ifname))
                continue;
            JsonHash* entry = disabledPortStatus(ifname, netlink);
            if (!entry) {
                QVR_LOG_DEBUG(logger(), "No interface data available").addParam("interface", ifname);
                continue;
            }
            entries->append(entry);
        }
    }
    // An empty report is never sent. release() hands the array to sendStatus.
    if (entries->size() > 0)
        sendStatus(entries.release(), false);
}

void NetworkMonitorFeaturePluggableImpl::publishDeltaStatus(const std::string& ns, const std::string& ifname)
{
    if (ifname.empty()) {
        QVR_LOG_ERROR(logger(), "Empty ifname");
        return;
    }
    const std::shared_ptr<const PlatformConfig> platform = platformConfig();
    if (!platform->isValid()) {
        QVR_LOG_ERROR(logger(), "invalid platform config");
        return;
    }
    // The name is looked up first as a link's port and then as a link's bridge. HIP interface
    // names are not searched, so they reach only the port lookup below.
    const JsonHash* linkEntry = platform->findLinkByPortName(ifname);
    bool isBridge = false;
    if (!linkEntry) {
        std::vector<PlatformLink> links;
        platform->getLinks(links);
        for (const PlatformLink& link : links) {
            if (namesOf(*platform, link).bridge == ifname) {
                linkEntry = link.entry();
                isBridge = true;
                break;
            }
        }
    }
    if (linkEntry) {
        const PlatformLink link(linkEntry);
        ReturnToNamespace back;
        // An empty ns keeps the thread's current namespace; a namespace that cannot be entered
        // ends the call without a report.
        if (!ns.empty() && !setNamespace(ns))
            return;
        Netlink netlink;
        JsonHash* entry = buildLinkInterfaceStatus(netlink, *platform, link, ifname,
                                                   isBridge ? "br_" + link.getRole() : link.getRole());
        if (!entry) {
            QVR_LOG_DEBUG(logger(), "publishDeltaStatus: no interface data available").addParam("interface", ifname);
            return;
        }
        sendStatus(new JsonArray(std::vector<JsonNode*> {entry}), true);
        return;
    }
    // A name that is neither a link port nor a bridge but is still a platform port is reported as
    // disabled, and it is read in the current namespace, whatever ns says.
    if (!platform->findPortByIfname(ifname))
        return;
    Netlink netlink;
    JsonHash* entry = disabledPortStatus(ifname, netlink);
    if (!entry) {
        QVR_LOG_DEBUG(logger(), "publishDeltaStatus: no link found").addParam("interface", ifname);
        return;
    }
    sendStatus(new JsonArray(std::vector<JsonNode*> {entry}), true);
}

void NetworkMonitorFeaturePluggableImpl::sendStatus(JsonArray* entries, bool delta)
{
    // The data published is {"platform_status": {"status": [entries], "delta": bool}}, each time
    // with a new status handler.
    auto* report = new JsonHash();
    report->set("status", entries);
    report->setBool("delta", delta);
    auto* data = new JsonHash();
    data->set("platform_status", report);
    publishWithStatusHandler(M2Utils::deviceChannel("oru_publish"), data, new PlatformStatusHandler());
}

void NetworkMonitorFeaturePluggableImpl::publishWithStatusHandler(const std::string& channel, JsonNode* data,
                                                                  M2StatusHandler* handler)
{
    M2Client::getInstance().publishWithStatusHandler(channel, data, handler, false);
}
