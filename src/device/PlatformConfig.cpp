/*
 * Reads and writes platform.json in the configuration directory and answers questions about its
 * "ports" and "links" arrays. load and parse empty the document and reset the validity flag before
 * parsing, while save replaces the file atomically, even when the document failed validation. The
 * find functions and views return pointers into the document that stay usable only until it is
 * replaced or changed. The comparison methods set this document against another one, matching
 * ports by label and links by id, so that callers can tell which VLAN interfaces or links of a
 * role have changed.
 */
#include "device/PlatformConfig.h"

#include <algorithm>
#include <map>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "common/OwnedMap.h"
#include "device/DeviceUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

std::string platformPath()
{
    return DeviceUtils::getConfigPath("platform.json");
}

// The first interface object of any port whose "ifname" is the name, or its port.
const JsonHash* findByIfname(const JsonArray* ports, const std::string& ifname, bool wantPort)
{
    if (!ports)
        return nullptr;
    std::vector<PlatformInterface> interfaces;
    for (const JsonNode* port : *ports) {
        PlatformPort(port->asHashConst()).getInterfaces(interfaces);
        for (const PlatformInterface& interface : interfaces) {
            if (interface.getIfname() == ifname)
                return wantPort ? port->asHashConst() : interface.entry();
        }
    }
    return nullptr;
}

// Links of one role by id; a later link with the same id replaces an earlier one.
std::map<int, const JsonNode*> linksOfRole(const PlatformConfig& config, const std::string& role)
{
    std::map<int, const JsonNode*> links;
    if (const JsonArray* array = config.getLinksJson()) {
        for (const JsonNode* link : *array) {
            if (link->getString("role") == role)
                links[link->getInt("id")] = link;
        }
    }
    return links;
}

} // namespace

bool PlatformConfig::parse(const std::string& json)
{
    // The document and validity flag are reset before parsing, so a failed parse leaves nothing
    // valid behind. The error record of an earlier validation is not touched.
    ownedMapClear(config_, true);
    valid_ = false;
    if (JsonUtil::parseInto(json, config_))
        return true;
    QVR_LOG_ERROR(logger(), "invalid platform config").addParam("json", json);
    return false;
}

bool PlatformConfig::load()
{
    ownedMapClear(config_, true);
    valid_ = false;
    std::string path = platformPath();
    // A missing file returns false with the document already emptied.
    if (!FileUtils::isRegularFile(path)) {
        QVR_LOG_ERROR(logger(), "file not found").addParam("name", path);
        return false;
    }
    std::string text;
    DeviceUtils::readFile(path, text);
    return parse(text);
}

bool PlatformConfig::load(const std::string& json)
{
    return parse(json);
}

bool PlatformConfig::save() const
{
    // An empty document is never written. A document that failed validation is still written,
    // after a warning that logs its errors.
    if (config_.isEmpty()) {
        QVR_LOG_ERROR(logger(), "Empty platform configuration!");
        return false;
    }
    std::string path = platformPath();
    if (!isValid()) {
        QVR_LOG_WARNING(logger(), "Saving platform.jaon that failed validation")
            .addParam("errors", getErrorsJson())
            .addParam("json", toJson());
    } else {
        QVR_LOG_DEBUG(logger(), "PlatformConfig saving file").addParam("name", path);
    }
    // Replaced whole, so that a reader or a crash never sees half a document.
    return FileUtils::writeFileAtomic(path, toJson() + "\n", 0640).isOk();
}

std::unique_ptr<RawJson> PlatformConfig::readRawJson()
{
    std::string path = platformPath();
    std::string text;
    // Answers null for a missing file, an unreadable one, or one with no text.
    if (!FileUtils::isRegularFile(path) || !DeviceUtils::readFile(path, text) || text.empty())
        return nullptr;
    return std::make_unique<RawJson>(text);
}

void PlatformConfig::getPorts(std::vector<PlatformPort>& out) const
{
    // out is cleared first. Elements that are not objects are skipped, and each view borrows its
    // entry from the document.
    out.clear();
    if (const JsonArray* ports = getPortsJson()) {
        for (const JsonNode* port : *ports) {
            if (const JsonHash* entry = port->asHashConst())
                out.emplace_back(entry);
        }
    }
}

void PlatformConfig::getLinks(std::vector<PlatformLink>& out) const
{
    out.clear();
    if (const JsonArray* links = getLinksJson()) {
        for (const JsonNode* link : *links) {
            if (const JsonHash* entry = link->asHashConst())
                out.emplace_back(entry);
        }
    }
}

const JsonHash* PlatformConfig::findPortByIfname(const std::string& ifname) const
{
    return findByIfname(getPortsJson(), ifname, true);
}

const JsonHash* PlatformConfig::findInterfaceByIfname(const std::string& ifname) const
{
    return findByIfname(getPortsJson(), ifname, false);
}

const JsonHash* PlatformConfig::findLinkByPortName(const std::string& ifname) const
{
    // The given name is compared against every interface name of each link in turn. The first link
    // in array order that lists it wins.
    std::vector<PlatformLink> links;
    getLinks(links);
    std::vector<std::string> names;
    for (const PlatformLink& link : links) {
        link.getInterfaceNames(names);
        if (std::find(names.begin(), names.end(), ifname) != names.end())
            return link.entry();
    }
    return nullptr;
}

const JsonHash* PlatformConfig::findEntry(const std::string& arrayKey, const std::string& field,
                                          const std::string& value) const
{
    std::vector<const JsonHash*> found;
    // All matches are collected and the first is taken, so the scan always runs over the whole
    // array.
    findEntries(arrayKey, field, value, found);
    return found.empty() ? nullptr : found.front();
}

void PlatformConfig::findEntries(const std::string& arrayKey, const std::string& field, const std::string& value,
                                 std::vector<const JsonHash*>& out) const
{
    // Results are appended to out without clearing it. A missing array, or elements that are not
    // objects, add nothing.
    const JsonArray* array = config_.getArray(arrayKey);
    if (!array)
        return;
    for (const JsonNode* element : *array) {
        const JsonHash* entry = element->asHashConst();
        if (entry && entry->getString(field) == value)
            out.push_back(entry);
    }
}

std::string PlatformConfig::getHaInterfaceName() const
{
    // The answer is the first interface of the first link whose role is "ha", or an empty string
    // when there is no such link.
    const JsonHash* link = findEntry("links", "role", "ha");
    return link ? PlatformLink(link).getFirstInterfaceName() : std::string();
}

bool PlatformConfig::getRemovedVlanInterfaces(const PlatformConfig& other, std::vector<std::string>& out) const
{
    const JsonArray* mine = getPortsJson();
    const JsonArray* theirs = other.getPortsJson();
    // The early false applies only when both arrays exist and are equal. If either array is
    // missing, the comparison still runs.
    if (mine && theirs && mine->equals(*theirs))
        return false;

    std::vector<PlatformPort> myPorts;
    std::vector<PlatformPort> otherPorts;
    getPorts(myPorts);
    other.getPorts(otherPorts);
    std::map<std::string, const PlatformPort*> byLabel;
    // If the other document repeats a label, its last port with that label is the one compared.
    // The pointers stay valid because otherPorts is not resized afterwards.
    for (const PlatformPort& port : otherPorts)
        byLabel[port.getLabel()] = &port;

    std::vector<PlatformInterface> interfaces;
    for (const PlatformPort& port : myPorts) {
        std::vector<std::string> kept;
        auto match = byLabel.find(port.getLabel());
        if (match != byLabel.end()) {
            match->second->getInterfaces(interfaces);
            for (const PlatformInterface& interface : interfaces)
                kept.push_back(interface.getIfname());
        }
        port.getInterfaces(interfaces);
        for (const PlatformInterface& interface : interfaces) {
            // Example: here port "lan" has eth0 and the VLAN eth0.10, while the other document's
            // "lan" has only eth0, so "eth0.10" is reported. When no port of that label exists
            // there, every VLAN interface of this port is reported. The result is true even when
            // nothing is reported.
            if (interface.getVlan() && std::find(kept.begin(), kept.end(), interface.getIfname()) == kept.end())
                out.push_back(interface.getIfname());
        }
    }
    return true;
}

bool PlatformConfig::linksOfRoleChanged(const PlatformConfig& other, const std::string& role) const
{
    std::map<int, const JsonNode*> mine = linksOfRole(*this, role);
    std::map<int, const JsonNode*> theirs = linksOfRole(other, role);
    // For example, with ids {1,3} here and {1,4} there, the sizes match, but the second pair
    // differs in id, so the answer is true.
    if (mine.size() != theirs.size())
        return true;
    for (auto a = mine.begin(), b = theirs.begin(); a != mine.end(); ++a, ++b) {
        if (a->first != b->first || !a->second->equals(*b->second))
            return true;
    }
    return false;
}

int PlatformConfig::nextLinkId() const
{
    // Starting from 0 means negative ids never count. No links gives 1, and ids 2 and 7 give 8.
    int largest = 0;
    if (const JsonArray* links = getLinksJson()) {
        for (const JsonNode* link : *links)
            largest = std::max(largest, link->getInt("id"));
    }
    return largest + 1;
}

std::unique_ptr<JsonHash> PlatformConfig::createDummyOverlayLink()
{
    // The dummy link has id 1, role "device" and an empty interface array.
    auto link = std::make_unique<JsonHash>();
    link->setInt("id", 1);
    link->setString("role", "device");
    link->set("interfaces", new JsonArray());
    link->setString("name", "dummy overlay");
    return link;
}
