// Typed access to the entries of the platform description.
#include "device/PlatformConfig.h"

#include <algorithm>

namespace {

// A missing entry yields JsonNode's static empty string, so the returned reference stays valid
// without any local storage.
const std::string& text(const JsonHash* entry, const char* key)
{
    return entry ? entry->getString(key) : JsonNode::EMPTY_STRING;
}

int number(const JsonHash* entry, const char* key)
{
    // -1 stands for a missing entry; what a present entry gives for a missing key is up to getInt.
    return entry ? entry->getInt(key) : -1;
}

bool flag(const JsonHash* entry, const char* key)
{
    // A null entry reads as false.
    return entry && entry->getBool(key);
}

const JsonArray* array(const JsonHash* entry, const char* key)
{
    return entry ? entry->getArray(key) : nullptr;
}

// One view per object element of the entry's array.
template <class View>
void viewsOf(const JsonHash* entry, const char* key, std::vector<View>& out)
{
    // Clears first, so a reused vector holds only this entry's views; non-object elements are
    // skipped, so there can be fewer views than array elements.
    out.clear();
    if (const JsonArray* elements = array(entry, key)) {
        for (const JsonNode* element : *elements) {
            if (const JsonHash* object = element->asHashConst())
                out.emplace_back(object);
        }
    }
}

// The text elements of an array, in order.
std::vector<std::string> texts(const JsonArray* elements)
{
    std::vector<std::string> out;
    if (elements) {
        for (const JsonNode* element : *elements) {
            // Non-string elements are dropped: ["a", 1, "b"] gives {"a", "b"}.
            if (const JsonString* text = element->asStringConst())
                out.push_back(text->value());
        }
    }
    return out;
}

} // namespace

const std::string& PlatformInterface::getIfname() const
{
    return text(entry_, "ifname");
}
bool PlatformInterface::getVlan() const
{
    return flag(entry_, "vlan");
}
int PlatformInterface::getVlanTag() const
{
    return number(entry_, "vlan_tag");
}
const std::string& PlatformInterface::getVlanParent() const
{
    return text(entry_, "vlan_parent");
}
int PlatformInterface::getMtu() const
{
    return number(entry_, "mtu");
}

const std::string& PlatformPort::getLabel() const
{
    return text(entry_, "label");
}
const std::string& PlatformPort::getType() const
{
    return text(entry_, "type");
}
bool PlatformPort::isWireless() const
{
    // "cell" counts as wireless too, so every cellular port is also wireless.
    return getType() == "wifi" || getType() == "cell";
}
bool PlatformPort::isCellular() const
{
    return getType() == "cell";
}

void PlatformPort::getInterfaces(std::vector<PlatformInterface>& out) const
{
    viewsOf(entry_, "interfaces", out);
}

const JsonHash* PlatformPort::findInterface(const std::string& ifname) const
{
    // Builds the whole view list on each call and returns the raw entry of the first interface
    // with a matching ifname; null when none matches or entry_ is null.
    std::vector<PlatformInterface> interfaces;
    getInterfaces(interfaces);
    for (const PlatformInterface& interface : interfaces) {
        if (interface.getIfname() == ifname)
            return interface.entry();
    }
    return nullptr;
}

bool PlatformPort::isVlanInterface(const std::string& ifname) const
{
    const JsonHash* interface = findInterface(ifname);
    return interface && interface->getBool("vlan");
}

bool PlatformPort::isFirstInterface(const std::string& ifname) const
{
    const JsonArray* interfaces = array(entry_, "interfaces");
    // Looks only at element 0, so the ifname of a later interface, or an empty array, gives false.
    return interfaces && !interfaces->isEmpty() && interfaces->at(0)->getString("ifname") == ifname;
}

int PlatformPort::getMtu() const
{
    // Reads the mtu of the first interface only; a non-numeric value such as the string "1500"
    // gives -1, the same as a missing one.
    const JsonNode* mtu = entry_ ? entry_->getPath("interfaces[0]/mtu") : nullptr;
    return mtu && mtu->type() == JSON_NUM ? mtu->intValue() : -1;
}

const std::string& PlatformIpConfig::getProto() const
{
    return text(entry_, "proto");
}
const std::string& PlatformIpConfig::getAddrFam() const
{
    return text(entry_, "addrfam");
}
const std::string& PlatformIpConfig::getIpAddr() const
{
    return text(entry_, "ipaddr");
}
const std::string& PlatformIpConfig::getGateway() const
{
    return text(entry_, "gateway");
}
const JsonArray* PlatformIpConfig::getDns() const
{
    return array(entry_, "dns");
}

std::string PlatformIpConfig::getDnsText() const
{
    std::string joined;
    for (const std::string& server : texts(getDns()))
        joined += (joined.empty() ? "" : ",") + server;
    return joined;
}

int PlatformLink::getId() const
{
    return number(entry_, "id");
}
const std::string& PlatformLink::getName() const
{
    return text(entry_, "name");
}
const std::string& PlatformLink::getRole() const
{
    return text(entry_, "role");
}
int PlatformLink::getPrio() const
{
    // A missing prio (-1 from number) or a negative one is raised to 0.
    return std::max(0, number(entry_, "prio"));
}
bool PlatformLink::getStp() const
{
    // STP defaults to on: true without an entry or without an "stp" key, otherwise the key's
    // boolean value.
    return !entry_ || !entry_->get("stp") || entry_->getBool("stp");
}
bool PlatformLink::getSnat() const
{
    return flag(entry_, "snat");
}
bool PlatformLink::getMacMasquerade() const
{
    return flag(entry_, "mac_masquerade");
}
const JsonArray* PlatformLink::getInterfaces() const
{
    return array(entry_, "interfaces");
}

void PlatformLink::getInterfaceNames(std::vector<std::string>& out) const
{
    out = texts(getInterfaces());
}

std::string PlatformLink::getFirstInterfaceName() const
{
    const JsonArray* interfaces = getInterfaces();
    // Only a string first element counts; anything else gives "".
    const JsonString* first = interfaces && !interfaces->isEmpty() ? interfaces->at(0)->asStringConst() : nullptr;
    return first ? first->value() : std::string();
}

void PlatformLink::getIpConfigs(std::vector<PlatformIpConfig>& out) const
{
    viewsOf(entry_, "ip_configs", out);
}

const JsonArray* PlatformLink::getRoutesJson() const
{
    return array(entry_, "routes");
}

void PlatformLink::getRoutes(std::vector<Route>& out) const
{
    // Clears first; each object element is passed by reference to Route's constructor and other
    // elements are skipped.
    out.clear();
    if (const JsonArray* routes = getRoutesJson()) {
        for (const JsonNode* route : *routes) {
            if (const JsonHash* entry = route->asHashConst())
                out.emplace_back(*entry);
        }
    }
}

std::string PlatformLink::getPortType(const PlatformConfig& config) const
{
    // The link's port is the one that config.findPortByIfname finds for the link's first interface
    // name; when none is found the type is "".
    const JsonHash* port = config.findPortByIfname(getFirstInterfaceName());
    return port ? port->getString("type") : std::string();
}

bool PlatformLink::isWireless(const PlatformConfig& config) const
{
    const JsonHash* port = config.findPortByIfname(getFirstInterfaceName());
    return port && PlatformPort(port).isWireless();
}

bool PlatformLink::isCellular(const PlatformConfig& config) const
{
    const JsonHash* port = config.findPortByIfname(getFirstInterfaceName());
    return port && PlatformPort(port).isCellular();
}

// Returns this link's 1-based position among links sharing its role and port type, in config
// order. For links A(wan, eth), B(lan, eth) and C(wan, eth), asking for C counts A, skips B and
// returns 2. A link that is not in the list gets the count of all matching links, and 0 when there
// is no link array.
int PlatformLink::getOrdinal(const PlatformConfig& config) const
{
    const JsonArray* links = config.getLinksJson();
    if (!links)
        return 0;
    const std::string& role = getRole();
    std::string type = getPortType(config);
    int count = 0;
    for (const JsonNode* element : *links) {
        const JsonHash* other = element->asHashConst();
        // Compares pointers, so only this very entry ends the walk; an equal copy elsewhere does
        // not.
        if (other && other == entry_)
            return count + 1;
        // A non-object element becomes a view over null, whose role reads empty.
        PlatformLink link(other);
        if (link.getRole() == role && link.getPortType(config) == type)
            ++count;
    }
    return count;
}
