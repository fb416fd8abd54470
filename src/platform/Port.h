#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "device/NetInterface.h"

enum PortType {
    PORT_UNKNOWN = 0,
    PORT_WIRED = 1,
    PORT_VLAN = 2,
    PORT_CELL = 3,
    PORT_WIFI = 4,
};

// "wired", "vlan", "cell", "wifi"; "unknown" for any other value.
const char* portTypeName(int type);

// One network port of an appliance: an interface with its kind, its place
// (slot, port number, VLAN tag), its bus identity and the settings of its
// line in the ports file.
class Port : public NetInterface {
public:
    Port() = default;
    explicit Port(const std::string& interfaceName) : NetInterface(interfaceName) {}
    explicit Port(const NetInterface& interface) : NetInterface(interface) {}

    // {"name":..,"type":..,"mode":..,"ip":..,"ifi":..,"dev_id":..,
    // "vendor_id":..,"bus_type":..,"slot":..,"port":..}, "ip" only when there
    // is one. Texts are escaped: a mode word comes from the ports file.
    std::ostream& writeJson(std::ostream& out) const override;

    int getType() const { return type_; }
    void setType(int type) { type_ = type; }
    bool isVlan() const { return type_ == PORT_VLAN; }
    int getPort() const { return port_; }
    int getVlanTag() const { return vlanTag_; }
    void setPortAndVlanTag(int port, int vlanTag)
    {
        port_ = port;
        vlanTag_ = vlanTag;
    }
    int getSlot() const { return slot_; }
    void setSlot(int slot) { slot_ = slot; }
    uint32_t getDevId() const { return devId_; }
    void setDevId(uint32_t id) { devId_ = id; }
    uint32_t getVendorId() const { return vendorId_; }
    void setVendorId(uint32_t id) { vendorId_ = id; }
    const std::string& getBusType() const { return busType_; }
    void setBusType(const std::string& busType) { busType_ = busType; }
    void setLabel(const std::string& label) { label_ = label; }
    const std::string& getMode() const { return mode_; }
    void setMode(const std::string& mode) { mode_ = mode; }
    int getPrio() const { return prio_; }
    void setPrio(int prio) { prio_ = prio; }
    const std::string& getZone() const { return zone_; }
    void setZone(const std::string& zone) { zone_ = zone; }
    const std::string& getMedia() const { return media_; }
    void setMedia(const std::string& media) { media_ = media; }

    // The MAC address text as a 48-bit number, first byte most significant;
    // 0 when it is not six colon-separated hexadecimal bytes.
    uint64_t macAsNumber() const;

private:
    int type_ = PORT_UNKNOWN;
    int port_ = 0;
    int vlanTag_ = 0;
    int slot_ = 0; // 0: no rule placed the port
    uint32_t devId_ = 0; // PCI device or USB product id
    uint32_t vendorId_ = 0;
    std::string busType_; // "pci", "usb" or ""
    std::string label_;
    std::string mode_; // "" means disabled
    int prio_ = 0;
    std::string zone_;
    std::string media_;
};

// Strict orders for sorting ports.
bool byNameAscending(const Port& a, const Port& b);
bool byMacAscending(const Port& a, const Port& b);
bool byMacDescending(const Port& a, const Port& b);
bool bySlotPortVlanTag(const Port& a, const Port& b);
