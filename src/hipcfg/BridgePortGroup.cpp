/*
 * Builds one port group from its JSON element, falling back to the header's defaults for absent
 * keys, and copies it into the engine's fixed-size record. Names are cut to HIPCFG_PORT_GROUP_NAME
 * bytes, and the last byte of each name field is left zero.
 */
#include "hipcfg/BridgePortGroup.h"

#include <cstring>

namespace {

void copyName(char (&field)[HIPCFG_PORT_GROUP_NAME + 1], const std::string& name)
{
    // The field holds HIPCFG_PORT_GROUP_NAME + 1 bytes and at most HIPCFG_PORT_GROUP_NAME are
    // copied, so zeroing first keeps a cut name terminated.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name.data(), std::min(name.size(), HIPCFG_PORT_GROUP_NAME));
}

} // namespace

// "stp" is read only when the key exists; without it the group keeps true.
BridgePortGroup::BridgePortGroup(const JsonNode& json)
    : ovl_id(json.getInt("ovl_id")), index(json.getInt("index")), ovl_ns(json.getString("ovl_ns")),
      bridge_device(json.getString("bridge_device")), tap_device(json.getString("tap_device")),
      snat(json.getBool("snat")), mac_masq(json.getBool("mac_masq")), stp(json.get("stp") ? json.getBool("stp") : true)
{
    const std::string& mac = json.getString("bridge_device_mac");
    uint8_t bytes[6];
    // An empty or unparsable MAC text leaves bridge_device_mac at its default; only non-empty bad
    // text is reported.
    if (parseMacText(mac, bytes))
        bridge_device_mac.assign(bytes);
    else if (!mac.empty())
        reportAddressError("Invalid MAC address " + mac);
    if (const JsonArray* interfaces = json.getArray("device_ifs")) {
        for (const JsonNode* name : *interfaces) {
            // Only texts name interfaces.
            if (name->asString())
                device_ifs.push_back(name->stringValue());
        }
    }
}

void BridgePortGroup::toEngineRecord(hipcfg_port_group& out) const
{
    // ovl_id, device_ifs, snat, mac_masq and stp have no place in the engine record and are not
    // copied.
    out.index = uint32_t(index);
    copyName(out.ovl_ns, ovl_ns);
    copyName(out.bridge_device, bridge_device);
    std::memcpy(out.bridge_device_mac, bridge_device_mac.bytes(), sizeof out.bridge_device_mac);
    copyName(out.tap_device, tap_device);
}
