/*
 * Serialises an interface record as a compact JSON object, leaving out ip when it is empty and
 * escaping both texts.
 */
#include "device/NetInterface.h"

#include <ostream>

#include "common/JsonUtil.h"

std::ostream& NetInterface::writeJson(std::ostream& out) const
{
    out << "{\"name\":\"";
    JsonUtil::escape(name, out);
    out << '"';
    if (!ip.empty()) {
        out << ",\"ip\":\"";
        JsonUtil::escape(ip, out);
        out << '"';
    }
    return out << '}';
}
