/*
 * Writes a port as one JSON object, turning its numeric type into a word and escaping each text
 * through JsonUtil. It also converts the MAC text into a number and supplies the orderings for
 * sorting port lists. The comparators read only the name, the MAC text, or the slot, port and VLAN
 * tag, so ties leave every other field unordered.
 */
#include "platform/Port.h"

#include <cstdio>
#include <ostream>
#include <tuple>

#include "common/JsonUtil.h"

namespace {

void writeText(std::ostream& out, const char* key, const std::string& value)
{
    out << '"' << key << "\":\"";
    JsonUtil::escape(value, out);
    out << '"';
}

} // namespace

const char* portTypeName(int type)
{
    switch (type) {
    case PORT_WIRED:
        return "wired";
    case PORT_VLAN:
        return "vlan";
    case PORT_CELL:
        return "cell";
    case PORT_WIFI:
        return "wifi";
    default:
        return "unknown";
    }
}

std::ostream& Port::writeJson(std::ostream& out) const
{
    out << '{';
    writeText(out, "name", name);
    out << ',';
    writeText(out, "type", portTypeName(type_));
    out << ',';
    writeText(out, "mode", mode_);
    if (!ip.empty()) {
        out << ',';
        writeText(out, "ip", ip);
    }
    // The index is signed on the wire; the ids are unsigned.
    out << ",\"ifi\":" << static_cast<int32_t>(ifindex) << ",\"dev_id\":" << devId_ << ",\"vendor_id\":" << vendorId_
        << ',';
    writeText(out, "bus_type", busType_);
    return out << ",\"slot\":" << slot_ << ",\"port\":" << port_ << '}';
}

uint64_t Port::macAsNumber() const
{
    unsigned bytes[6];
    char rest = 0;
    // The trailing %c turns any extra character, as in "00:1a:2b:3c:4d:5e:", into a seventh item,
    // so the result is 0. "00:1a:2b:3c:4d:5e" becomes 0x001a2b3c4d5e.
    if (std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5], &rest) != 6)
        return 0;
    uint64_t number = 0;
    for (unsigned byte : bytes)
        number = number << 8 | byte;
    return number;
}

bool byNameAscending(const Port& a, const Port& b)
{
    return a.name < b.name;
}

// Compares the MAC text, not its number, so letter case affects the order.
bool byMacAscending(const Port& a, const Port& b)
{
    return a.mac < b.mac;
}

bool byMacDescending(const Port& a, const Port& b)
{
    return b.mac < a.mac;
}

bool bySlotPortVlanTag(const Port& a, const Port& b)
{
    return std::make_tuple(a.getSlot(), a.getPort(), a.getVlanTag()) <
           std::make_tuple(b.getSlot(), b.getPort(), b.getVlanTag());
}
