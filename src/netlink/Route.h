#pragma once

#include "netlink/IpPrefix.h"

#include <cstdint>
#include <iosfwd>
#include <string>

class JsonNode;
class JsonHash;

// One IP route as the daemon passes it around: texts for the destination,
// netmask, gateway, preferred source and table, plus family and route protocol.
// The texts are kept as given; unusable ones show up in the derived values (an
// "invalid" netmask, a prefix length of 65534).
class Route {
public:
    // Route protocol number that marks the daemon's own routes ("proto hip").
    static constexpr uint16_t PROTO_HIP = 139;

    Route() = default;
    // target: an address with an optional "/" and length (32 or 128 without one).
    // Family 0 takes the family from the target text.
    Route(const std::string& target, const std::string& nextHop, const std::string& src, int family,
          const std::string& rtTable);
    // A "routes" entry: "target", "next_hop", "src", "rt_table", "proto".
    explicit Route(const JsonHash& json);

    // A null node gives the empty route.
    static Route fromJson(const JsonNode* json);
    // All texts as given; no netmask is derived.
    void initWithNetmask(const std::string& target, const std::string& netmask, const std::string& nextHop,
                         const std::string& src, int family, const std::string& rtTable);

    int getFamily() const { return family_; }
    const std::string& getTarget() const { return target_; }
    const std::string& getNetmask() const { return netmask_; }
    const std::string& getNextHop() const { return nextHop_; }
    const std::string& getSrc() const { return src_; }
    void setSrc(const std::string& src) { src_ = src; }
    const std::string& getRtTable() const { return rtTable_; }
    uint16_t getProto() const { return proto_; }
    void setProto(uint16_t proto) { proto_ = proto; }

    // The prefix length of the netmask; ADDR_UNKNOWN when it is no prefix mask.
    uint16_t prefixLength() const;
    // target "/" length: 10.1.0.0/16
    std::string prefixText() const;
    // "0.0.0.0/0 via 192.168.1.1 src ... table ... proto hip"
    std::string toString() const;
    void print(std::ostream& out) const;
    // A new object owned by the caller; never holds the family or "proto".
    JsonHash* toJson() const;
    void writeJson(std::ostream& out) const;
    std::string toJsonText() const;

    // Family and the five texts; the protocol is not compared.
    bool operator==(const Route& o) const;
    bool operator!=(const Route& o) const { return !(*this == o); }
    // By target text only: an ordered set holds one route per target.
    bool operator<(const Route& o) const { return target_ < o.target_; }
    // The prefix lies inside this route's destination network.
    bool containsAddress(const IpPrefix& p) const;
    bool containsAddressText(const std::string& text) const;
    // Same way (family, gateway, source, table), and the other's destination lies
    // inside this one's.
    bool matches(const Route& o) const;
    // An IPv6 route whose target lies in fe80::/10.
    bool isIpv6LinkLocal() const;

private:
    void setTargetAndNetmask(const std::string& targetText);

    int family_ = 0;
    std::string target_;
    std::string netmask_;
    std::string nextHop_;
    std::string src_;
    std::string rtTable_;
    uint16_t proto_ = 0;
};

std::ostream& operator<<(std::ostream& out, const Route& route);
