// Validation of the platform description: the rule set, applied entry by entry,
// and the checks that rules cannot express (uniqueness, wireless limits,
// references from links to port interfaces, overlay limits, addresses).
#include <memory>
#include <set>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "common/JsonValidator.h"
#include "common/OwnedMap.h"
#include "device/DeviceUtils.h"
#include "device/PlatformConfig.h"
#include "netlink/IpPrefix.h"

QVR_FILE_LOGGER("nkcommon")

const char* const PlatformConfig::validationRules = R"({
"port_config":[
 {"key":"label","type":"string","required":true},
 {"key":"type","type":"string","required":true,"one_of":["wired","cell","wifi"]},
 {"key":"slot","type":"int","required":false},
 {"key":"num","type":"int","required":true},
 {"key":"enabled","type":"bool","required":false},
 {"key":"dev_id","type":"int","required":false},
 {"key":"bus_type","type":"string","required":false,"one_of":["pci","usb"]},
 {"key":"media","type":"string","required":false},
 {"key":"apn","type":"string","required":false}],
"link_config":[
 {"key":"id","type":"int","required":true},
 {"key":"name","type":"string","required":true,"max":128},
 {"key":"role","type":"string","required":true,"one_of":["shared","device","ha","xparent","mgmt","disabled"]},
 {"key":"prio","type":"int","required":{"role":"shared"},"min":0},
 {"key":"stp","type":"bool","required":false},
 {"key":"mac_masquerade","type":"bool","required":false},
 {"key":"interfaces","type":"array","required":true,"subtype":"string","min":1,
  "element_validation":{"type":"string"}},
 {"key":"ip_nat","type":"ip","required":false},
 {"key":"ip6_nat","type":"ip","required":false},
 {"key":"snat","type":"bool","required":false},
 {"key":"publish_ip","type":"bool","required":false}],
"if_config":[
 {"key":"ifname","type":"string","required":true},
 {"key":"mtu","type":"int","required":false,"min":100,"max":9001},
 {"key":"vlan","type":"bool","required":false},
 {"key":"vlan_tag","type":"int","required":{"vlan":true},"min":1,"max":4094},
 {"key":"vlan_parent","type":"string","required":false}],
"ip_config":[
 {"key":"proto","type":"string","required":true,"one_of":["static","dhcp"]},
 {"key":"addrfam","type":"string","required":true,"one_of":["ipv4","ipv6"]},
 {"key":"ipaddr","type":"cidr","required":{"proto":"static"}},
 {"key":"gateway","type":"ip","required":false}],
"route_config":[
 {"key":"target","type":"cidr","required":true},
 {"key":"next_hop","type":"ip","required":false},
 {"key":"src","type":"ip","required":false},
 {"key":"metric","type":"int","required":false,"min":0},
 {"key":"proto","type":"string","required":false}]
})";

namespace {

using ErrorObject = std::unique_ptr<JsonHash>;

ErrorObject newErrors()
{
    return std::make_unique<JsonHash>();
}

// Stores a child error object under its key when it holds anything.
bool storeIfAny(JsonHash& parent, const std::string& key, ErrorObject child)
{
    if (child->isEmpty())
        return false;
    parent.set(key, child.release());
    return true;
}

const JsonArray* rulesOf(const JsonHash& rules, const char* kind)
{
    return rules.getArray(kind);
}

} // namespace

bool PlatformInterface::validate(JsonHash& errors, const JsonHash& rules)
{
    if (!entry_) {
        valid_ = false;
        return false;
    }
    // valid_ is exactly the rule check's result, and the messages go into the caller's hash.
    valid_ = JsonValidator::validate(entry_, rulesOf(rules, "if_config"), &errors);
    return valid_;
}

bool PlatformPort::validate(JsonHash& errors, const JsonHash& rules)
{
    if (!entry_) {
        valid_ = false;
        return false;
    }
    bool wireless = isWireless();
    bool interfacesValid = true;
    ErrorObject interfaceErrors = newErrors();
    std::vector<PlatformInterface> interfaces;
    getInterfaces(interfaces);
    // Each interface's messages go under its index as text. For example, a bad mtu on the third
    // interface lands under errors["interfaces"]["2"].
    for (size_t j = 0; j < interfaces.size(); ++j) {
        ErrorObject errorsOfOne = newErrors();
        if (wireless && interfaces[j].getVlan())
            errorsOfOne->appendToArray("interfaces", "VLANs are not supported on wireless ports");
        interfaces[j].validate(*errorsOfOne, rules);
        if (storeIfAny(*interfaceErrors, std::to_string(j), std::move(errorsOfOne)))
            interfacesValid = false;
    }
    storeIfAny(errors, "interfaces", std::move(interfaceErrors));
    // The port's own rules add to the same hash that may already hold the "interfaces" key.
    bool rulesPassed = JsonValidator::validate(entry_, rulesOf(rules, "port_config"), &errors);
    valid_ = rulesPassed && interfacesValid;
    return valid_;
}

void PlatformLink::validateDns(JsonHash& errors, const JsonArray* dns)
{
    // A "dns" value that is not an array arrives here as null.
    if (!dns) {
        errors.appendToArray("dns", "Not a valid array");
        return;
    }
    std::string invalid;
    for (const JsonNode* element : *dns) {
        const JsonString* text = element->asStringConst();
        // Elements that are not strings are skipped without a message. Unparseable texts are
        // joined with ", ", so two bad entries a and b give "invalid IP addresses 'a, b'".
        if (text && !IpAddr::fromString(text->value()).isSet())
            invalid += (invalid.empty() ? "" : ", ") + text->value();
    }
    if (!invalid.empty())
        errors.appendToArray("dns", "invalid IP addresses '" + invalid + "'");
}

bool PlatformIpConfig::validate(JsonHash& errors, const JsonHash& rules)
{
    if (!entry_) {
        valid_ = false;
        return false;
    }
    IpPrefix network = IpPrefix::fromString(getIpAddr());
    IpAddr gateway = IpAddr::fromString(getGateway());
    bool networkParsed = network.isSet() && network.length() != ADDR_UNKNOWN;
    if (networkParsed && gateway.isSet() && !network.contains(gateway))
        errors.appendToArray("gateway", "Invalid Gateway. Gateway must be in network range.");
    // valid_ reflects only the rule check. The gateway message counts through the error object
    // that the link stores.
    valid_ = JsonValidator::validate(entry_, rulesOf(rules, "ip_config"), &errors);
    return valid_;
}

bool PlatformLink::validate(JsonHash& errors, const JsonHash& rules, bool cellular)
{
    // A link without a usable id cannot be referred to: its contents are not
    // worth checking.
    if (!entry_ || getId() < 1) {
        valid_ = false;
        return false;
    }
    const std::string& role = getRole();
    ErrorObject ipErrors = newErrors();
    std::vector<PlatformIpConfig> ipConfigs;
    getIpConfigs(ipConfigs);
    for (size_t k = 0; k < ipConfigs.size(); ++k) {
        PlatformIpConfig& ipConfig = ipConfigs[k];
        ErrorObject errorsOfOne = newErrors();
        // A cellular link accepts only "dhcp" as proto, and any other value, including a missing
        // one, is flagged.
        if (cellular && ipConfig.getProto() != "dhcp")
            errorsOfOne->appendToArray("proto", "Cellular port groups cannot be assigned IP addresses");
        // The "device" role is the one that the messages call an overlay group.
        if (role == "device") {
            if (ipConfig.getProto() == "dhcp")
                errorsOfOne->appendToArray("proto", "DHCP isn't supported for overlay groups");
            if (ipConfig.getAddrFam() == "ipv6")
                errorsOfOne->appendToArray("addrfam", "IPv6 isn't supported for overlay groups");
        }
        // DNS is checked only when the key is present. A present value that is not an array is
        // reported as "Not a valid array".
        if (ipConfig.entry()->get("dns"))
            validateDns(*errorsOfOne, ipConfig.getDns());
        ipConfig.validate(*errorsOfOne, rules);
        storeIfAny(*ipErrors, std::to_string(k), std::move(errorsOfOne));
    }
    // True when no ip_config stored any message.
    bool ipConfigsValid = !storeIfAny(errors, "ip_configs", std::move(ipErrors));

    ErrorObject routeErrors = newErrors();
    if (const JsonArray* routes = getRoutesJson()) {
        size_t k = 0;
        for (const JsonNode* route : *routes) {
            ErrorObject errorsOfOne = newErrors();
            // A route that is not an object fails as a whole: it is recorded
            // with an empty message object.
            if (!JsonValidator::validate(route->asHashConst(), rulesOf(rules, "route_config"), errorsOfOne.get()))
                routeErrors->set(std::to_string(k), errorsOfOne.release());
            ++k;
        }
    }
    bool routesValid = !storeIfAny(errors, "routes", std::move(routeErrors));

    // The link's own rules write into the same hash as the per-link checks made by the caller.
    bool rulesPassed = JsonValidator::validate(entry_, rulesOf(rules, "link_config"), &errors);
    valid_ = ipConfigsValid && routesValid && rulesPassed;
    return valid_;
}

bool PlatformConfig::validate()
{
    valid_ = false;
    // The rules are parsed anew from the static text on each call. A parse failure returns before
    // the error record is cleared, so the record of the previous validation remains.
    std::unique_ptr<JsonNode> parsedRules(JsonUtil::parse(validationRules));
    const JsonHash* rules = parsedRules ? parsedRules->asHashConst() : nullptr;
    if (!rules) {
        QVR_LOG_ERROR(logger(), "Failed to open platform validations file");
        return false;
    }
    // The record is emptied before the port count is checked, so the early return below leaves no
    // messages.
    ownedMapClear(errors_, true);
    std::vector<PlatformPort> ports;
    getPorts(ports);
    // A description of fewer than two ports is not checked at all.
    if (ports.size() < 2)
        return false;

    JsonHash* document = new JsonHash();
    // The raw pointer is kept so that messages can still be appended further down. After the move
    // into errors_, ownership passes there, and the pointer must not be used again.
    ErrorObject documentErrors(document);
    ErrorObject portErrors = newErrors();
    for (size_t i = 0; i < ports.size(); ++i) {
        ErrorObject errorsOfOne = newErrors();
        ports[i].validate(*errorsOfOne, *rules);
        storeIfAny(*portErrors, std::to_string(i), std::move(errorsOfOne));
    }
    storeIfAny(*document, "ports", std::move(portErrors));

    std::set<std::string> names;
    std::set<int> priorities;
    bool underlaySeen = false;
    ErrorObject linkErrors = newErrors();
    std::vector<PlatformLink> links;
    getLinks(links);
    for (size_t i = 0; i < links.size(); ++i) {
        PlatformLink& link = links[i];
        ErrorObject errorsOfOne = newErrors();
        const std::string& name = link.getName();
        // Empty names are exempt. The first holder of a name keeps it, so for names "a", "b", "a"
        // only link 2 is flagged.
        if (!name.empty() && !names.insert(name).second)
            errorsOfOne->appendToArray("name", "Name must be unique");
        const std::string& role = link.getRole();
        if (role == "shared") {
            underlaySeen = true;
            // Priorities are compared only among "shared" links. getPrio turns an absent or
            // negative prio into 0, so two shared links without prio collide, and the second is
            // flagged.
            if (!priorities.insert(link.getPrio()).second)
                errorsOfOne->appendToArray("prio", "Port priority must be unique");
        }
        if (link.isWireless(*this)) {
            if (role != "shared" && role != "disabled")
                errorsOfOne->appendToArray("role", "Wireless interfaces can only be in Underlay Groups");
            const JsonArray* interfaces = link.getInterfaces();
            if (interfaces && interfaces->size() > 1)
                errorsOfOne->appendToArray("interfaces", "Wireless interfaces can't be grouped with other interfaces");
        }
        std::vector<std::string> interfaceNames;
        link.getInterfaceNames(interfaceNames);
        for (const std::string& ifname : interfaceNames) {
            // Each name must be the ifname of an interface on some port, or it is reported as
            // invalid.
            if (!findInterfaceByIfname(ifname))
                errorsOfOne->appendToArray("interfaces", "Invalid interface: " + ifname);
        }
        // The cellular restriction on proto applies when the port carrying the link's first
        // interface has type "cell".
        link.validate(*errorsOfOne, *rules, link.getPortType(*this) == "cell");
        storeIfAny(*linkErrors, std::to_string(i), std::move(errorsOfOne));
    }
    // For this product type, at least one link must have role "shared".
    if (DeviceUtils::getProductType() == "nodrik" && !underlaySeen)
        document->appendToArray("base", "Tessaros must have at least one underlay port group");
    storeIfAny(*document, "links", std::move(linkErrors));
    // Messages nest by path. For example, a duplicate prio on link 3 ends up at
    // errors_["config"]["links"]["3"]["prio"].
    storeIfAny(errors_, "config", std::move(documentErrors));

    // The document is valid only when no message at any level was stored.
    valid_ = errors_.isEmpty();
    return valid_;
}

void PlatformConfig::validateFile(const std::string& path, std::string& message)
{
    if (!FileUtils::isRegularFile(path)) {
        message = "File not found. " + path;
        return;
    }
    std::string text;
    // A read failure is not checked separately here. It surfaces when the text fails to parse.
    DeviceUtils::readFile(path, text);
    PlatformConfig config;
    if (!config.load(text)) {
        message = "Could not parse Json";
        return;
    }
    config.validate();
    // isValid is consulted rather than validate's own return value, and message is written only on
    // failure.
    if (!config.isValid())
        message = config.getErrorsJson();
}
