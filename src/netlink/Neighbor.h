#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

class JsonNode;

// One neighbour-table entry: an IP address and the link-layer address that
// answers for it on an interface.
class Neighbor {
public:
    Neighbor() = default;
    // flags 1, the counters 0.
    Neighbor(const std::string& lladdr, int family, int state, const std::string& ifname,
             const std::string& destination);

    // A null node gives the empty record. The family comes from the destination
    // text: AF_INET for an IPv4 text, AF_INET6 otherwise.
    static Neighbor fromJson(const JsonNode* json);

    // Family, state, lladdr, destination and ifname.
    bool operator==(const Neighbor& o) const;
    bool operator!=(const Neighbor& o) const { return !(*this == o); }

    // {"family":2,"state":2,"flags":1,...,"destination":..,"lladdr":..,"ifname":..}
    // with the three texts only when not empty.
    void toJson(std::ostream& out) const;
    std::string toString() const;

    bool hasMac(const std::string& text) const { return lladdr_ == text; }
    // The link-layer address as a 48-bit number, first byte most significant, also
    // written to out. Throws std::runtime_error "invalid mac address format <text>"
    // for a malformed text.
    uint64_t macValue(uint8_t out[6]) const;

    int getFamily() const { return family_; }
    int getState() const { return state_; }
    const std::string& getDestination() const { return destination_; }
    const std::string& getLladdr() const { return lladdr_; }
    const std::string& getIfname() const { return ifname_; }

private:
    int family_ = 0;
    int state_ = 0;
    int flags_ = 0;
    uint8_t type_ = 0;
    uint32_t confirmed_ = 0;
    uint32_t used_ = 0;
    uint32_t updated_ = 0;
    uint32_t refcnt_ = 0;
    uint32_t probes_ = 0;
    std::string ifname_;
    std::string destination_;
    std::string lladdr_;
};
