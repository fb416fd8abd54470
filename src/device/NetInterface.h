#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

// The daemon's record of one network interface of the host. Name, ip, mac and
// netns are read directly by the users of the record.
class NetInterface {
public:
    NetInterface() = default;
    explicit NetInterface(const std::string& interfaceName) : name(interfaceName) {}
    NetInterface(const NetInterface&) = default;
    NetInterface& operator=(const NetInterface&) = default;
    virtual ~NetInterface() = default;

    // {"name":...,"ip":...}, "ip" only when there is one; texts are escaped.
    // Derived records write their own, richer form.
    virtual std::ostream& writeJson(std::ostream& out) const;

    void setIp(const std::string& address) { ip = address; }
    void setMac(const std::string& address) { mac = address; }
    uint32_t getNetmask() const { return netmask; }
    void setNetmask(uint32_t mask) { netmask = mask; }
    void setFlags(uint32_t value) { flags = value; }
    void setIfIndex(uint32_t index) { ifindex = index; }

    std::string name;
    std::string ip; // dotted IPv4 address, "" when none
    uint32_t netmask = 0; // IPv4 netmask in network byte order, 0 when none
    uint32_t flags = 0; // IFF_UP, IFF_RUNNING ...
    uint32_t ifindex = 0;
    std::string mac; // aa:bb:cc:dd:ee:ff, "" when none
    std::string netns; // "" for the initial namespace
};
