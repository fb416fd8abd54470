/*
 * Keeps the device's underlay addresses as a priority-ordered list that is read from and written
 * to JSON arrays. A failed read sets an invalid flag, and the JSON writer and preferred-address
 * lookup both honour it.
 */
#include "netlink/UnderlayIP.h"

#include "common/JsonNode.h"

#include <memory>

UnderlayIP::UnderlayIP(const std::string& ip, const std::string& portNumber, bool ipv6, int priority, bool active,
                       const std::string& portType)
    : ip(ip), ipv6(ipv6), port_number(portNumber), active(active), priority(priority), port_type(portType)
{
}

UnderlayIP::UnderlayIP(const std::string& ip, const std::string& portNumber, int priority, bool active,
                       const std::string& portType)
    : UnderlayIP(ip, portNumber, ip.find('.') == std::string::npos, priority, active, portType)
{
}

UnderlayIPs UnderlayIPs::fromJson(const JsonArray* array)
{
    UnderlayIPs list;
    if (!array) {
        list.invalid = true;
        return list;
    }
    for (const JsonNode* element : *array) {
        // Entries read before a rejected element stay in the list; only the flag marks the read as
        // failed.
        if (element->type() != JSON_HASH || element->getString("ip").empty()) {
            list.invalid = true;
            break;
        }
        list.ips.emplace_back(element->getString("ip"), element->getString("port_number"), element->getBool("ipv6"),
                              element->getInt("priority"), element->getBool("active"), element->getString("port_type"));
    }
    return list;
}

void UnderlayIPs::add(const std::string& ip, const std::string& portNumber, int priority, bool active,
                      const std::string& portType)
{
    auto it = ips.begin();
    // Every entry of equal or higher priority is skipped. With priorities 10, 5, 5, a new 5 goes
    // last and a new 7 goes between 10 and the first 5.
    while (it != ips.end() && it->priority >= priority)
        ++it;
    ips.insert(it, UnderlayIP(ip, portNumber, priority, active, portType));
}

JsonArray* UnderlayIPs::toJson() const
{
    auto* array = new JsonArray();
    if (invalid)
        return array;
    for (const UnderlayIP& entry : ips) {
        auto* json = new JsonHash();
        // An empty port_number or port_type is left out of the object rather than written as "".
        if (!entry.port_number.empty())
            json->setString("port_number", entry.port_number);
        json->setString("ip", entry.ip);
        json->setBool("ipv6", entry.ipv6);
        json->setBool("active", entry.active);
        json->setInt("priority", entry.priority);
        if (!entry.port_type.empty())
            json->setString("port_type", entry.port_type);
        array->append(json);
    }
    return array;
}

std::string UnderlayIPs::appendJson() const
{
    // The array from toJson is owned here and freed once its text is made.
    std::unique_ptr<JsonArray> array(toJson());
    return array->toJson();
}

std::string UnderlayIPs::getPreferredIPv4() const
{
    if (invalid)
        return std::string();
    int best = -1;
    const std::string* result = &JsonNode::EMPTY_STRING;
    for (const UnderlayIP& entry : ips) {
        // best starts at -1, so an entry of negative priority is never chosen. The strict > keeps
        // the first of equal priorities: IPv4 entries at 3, 7, 7 give the first 7.
        if (!entry.ipv6 && entry.priority > best) {
            result = &entry.ip;
            best = entry.priority;
        }
    }
    return *result;
}
