#pragma once

#include "common/JsonNode.h"
#include "hip/hip_cfg.h"
#include "netlink/MacAddr.h"

#include <cstdint>
#include <string>
#include <vector>

// One local port group of the last "bridge_up" message.
struct BridgePortGroup {
    // The sender's side (the "bridge_up" writer) fills the fields itself.
    BridgePortGroup() = default;
    // From one element of "port_groups"; absent keys give the defaults below.
    explicit BridgePortGroup(const JsonNode& json);

    // The engine's form; names longer than 16 bytes are cut.
    void toEngineRecord(hipcfg_port_group& out) const;

    int32_t ovl_id = -1;
    int32_t index = -1;
    std::string ovl_ns;
    std::string bridge_device;
    MacAddr bridge_device_mac;
    std::string tap_device;
    std::vector<std::string> device_ifs;
    bool snat = false;
    bool mac_masq = false;
    bool stp = true;
};
