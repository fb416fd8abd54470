#pragma once

// One uplink of the device as the link manager and the link monitors see it:
// its state flags, and per address family its addresses, DNS servers,
// gateway, public (NAT) address, the monitors attached to it and the results
// they reported. The concrete link class supplies the port's identity.
//
// A link does no locking of its own: the link manager's mutex guards every
// link it owns. Every per-family accessor takes AF_INET6 for the IPv6 member
// and any other value for the IPv4 one.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "netlink/IpAddr.h"
#include "netlink/IpPrefix.h"

// The address families a link is monitored, selected and reported in.
inline constexpr uint16_t kLinkFamilies[] = {AF_INET, AF_INET6};
// Whether a family argument (0 for both) takes in `family`.
inline bool selectsFamily(uint16_t wanted, uint16_t family)
{
    return wanted == 0 || wanted == family;
}

class MonitorResult {
public:
    // Stamped with the wall clock.
    MonitorResult(const std::string& monitorId, int32_t value);

    bool operator==(const MonitorResult& o) const
    {
        return monitorId == o.monitorId && value == o.value && time == o.time;
    }

    std::string monitorId;
    int32_t value;
    int64_t time;
};

// A monitor's verdict on one family of a link: 0 unusable, 1 not confirmed,
// 2 confirmed good; with its recent results, newest first.
class MonitorScore {
public:
    void addResult(const MonitorResult& result) { results.push_front(result); }
    void dropOldest()
    {
        if (!results.empty())
            results.pop_back();
    }
    size_t resultCount() const { return results.size(); }
    void setScore(int32_t value) { score = value; }
    int32_t getScore() const { return score; }
    const std::list<MonitorResult>& getResults() const { return results; }
    // "2 (2,1)": the score and, when there are any, the results' values.
    std::string text() const;

    // The results go on; the verdict stays.
    void clearResults() { results.clear(); }

private:
    std::list<MonitorResult> results;
    int32_t score = 1;
};

class Monitorable {
public:
    enum Flags : uint32_t {
        ENABLED = 0x1,
        UP = 0x2,
        OK_V4 = 0x4,
        OK_V6 = 0x8,
        V4_ADDRESS_CHANGE = 0x20,
        V6_ADDRESS_CHANGE = 0x40,
        LINK_CHANGE = 0x80,
        V4_OK_CHANGE = 0x100,
        V6_OK_CHANGE = 0x200,
        FAILED = 0x400,
        PUBLISH = 0x1000,
        CHANGES = 0x3E0,
    };

    using Scores = std::map<std::string, MonitorScore>;
    // Monitor id -> flag word; bit 0: enabled. A word that is not 0 counts
    // as an active monitor.
    using Monitors = std::map<std::string, uint32_t>;

    virtual ~Monitorable() = default;

    // Same interface name.
    virtual bool sameLink(const Monitorable& other) const;
    // Copies the state (not the identity) of the other link.
    virtual Monitorable& assign(const Monitorable& other);
    // Full copies owned by the caller: one to read once, one to keep.
    virtual Monitorable* snapshot() const = 0;
    virtual Monitorable* clone() const = 0;
    virtual const std::string& getInterfaceName() const = 0;
    // Lower is preferred.
    virtual int32_t getPriority() const = 0;
    virtual bool isCellular() const = 0;
    virtual bool isWifi() const = 0;
    virtual std::string getName() const = 0;
    virtual std::string getPortNumber() const = 0;

    void setFlags(uint32_t mask) { flags |= mask; }
    void clearFlags(uint32_t mask) { flags &= ~mask; }
    uint32_t getFlags() const { return flags; }
    int32_t getGroup() const { return group; }
    void setGroup(int32_t id) { group = id; }
    bool isEnabledAndUp() const { return (flags & (ENABLED | UP)) == (ENABLED | UP); }
    bool isUsable(uint16_t family) const;
    bool addressChanged(uint16_t family) const;
    bool linkChanged() const { return (flags & LINK_CHANGE) != 0; }
    void clearChanges() { flags &= ~uint32_t(CHANGES); }
    bool isPublished() const { return (flags & PUBLISH) != 0; }
    bool isWireless() const { return isWifi() || isCellular(); }

    Scores& scoresOf(uint16_t family) { return of(family).scores; }
    Monitors& monitorsOf(uint16_t family) { return of(family).monitors; }
    std::vector<IpPrefix>& addressesOf(uint16_t family) { return of(family).addresses; }
    std::vector<IpAddr>& dnsServersOf(uint16_t family) { return of(family).dnsServers; }
    IpAddr& gatewayOf(uint16_t family) { return of(family).gateway; }
    IpAddr& natAddressOf(uint16_t family) { return of(family).natAddress; }
    const Scores& scoresOf(uint16_t family) const { return of(family).scores; }
    const Monitors& monitorsOf(uint16_t family) const { return of(family).monitors; }
    const std::vector<IpPrefix>& addressesOf(uint16_t family) const { return of(family).addresses; }
    const std::vector<IpAddr>& dnsServersOf(uint16_t family) const { return of(family).dnsServers; }
    const IpAddr& gatewayOf(uint16_t family) const { return of(family).gateway; }
    const IpAddr& natAddressOf(uint16_t family) const { return of(family).natAddress; }

    bool hasAddresses(uint16_t family) const { return !addressesOf(family).empty(); }
    // An address of the address's own family with the same address part.
    bool hasAddress(const IpAddr& address) const;
    bool hasNatAddress(uint16_t family) const { return natAddressOf(family).isSet(); }

    // 0 when a monitor vetoes the family (or it is not usable or has no
    // address), 2 when one confirmed it, 1 otherwise.
    int32_t score(uint16_t family) const;
    // Recomputes ok_v4 / ok_v6 (0: both) and marks what changed; true when
    // a bit changed.
    bool updateOk(uint16_t family);
    bool computeFailed() const;
    // The first failure's time stays for as long as the link stays failed.
    void setFailed(bool failed);
    int64_t getFailedSince() const { return failedSince; }
    void clearScoreHistory(uint16_t family);
    // A null pointer leaves the context as it is.
    void setContext(void* value)
    {
        if (value != nullptr)
            context = value;
    }
    void* getContext() const { return context; }
    void clearContext() { context = nullptr; }

    // "0x1007,prio:10,enabled:1,up:1,failed:0,ok_v4:1,ok_v6:0"
    std::string stateText() const;
    // "eth0/192.0.2.10/24 2001:db8::10/64 ": every address followed by a blank.
    std::string addressText() const;

protected:
    // Enabled and published.
    Monitorable() = default;
    // Starts from nothing and takes the other's state through assign.
    Monitorable(const Monitorable& other);
    Monitorable& operator=(const Monitorable&) = delete;

private:
    struct FamilyState {
        Scores scores;
        Monitors monitors;
        std::vector<IpPrefix> addresses;
        std::vector<IpAddr> dnsServers;
        IpAddr gateway;
        IpAddr natAddress;
    };

    FamilyState& of(uint16_t family) { return family == AF_INET6 ? v6 : v4; }
    const FamilyState& of(uint16_t family) const { return family == AF_INET6 ? v6 : v4; }

    uint32_t flags = ENABLED | PUBLISH;
    int32_t group = -1;
    FamilyState v4;
    FamilyState v6;
    int64_t failedSince = 0;
    void* context = nullptr;
};

// A port that the platform description lists.
class MonitoredPlatformLink : public Monitorable {
public:
    enum class Kind { Wired, Wifi, Cellular };

    MonitoredPlatformLink(const std::string& interfaceName, uint32_t portNumber, int32_t priority,
                          const std::string& name, Kind kind);
    MonitoredPlatformLink(const MonitoredPlatformLink& other) = default;

    Monitorable* snapshot() const override { return new MonitoredPlatformLink(*this); }
    Monitorable* clone() const override { return new MonitoredPlatformLink(*this); }
    const std::string& getInterfaceName() const override { return interfaceName; }
    int32_t getPriority() const override { return priority; }
    bool isCellular() const override { return kind == Kind::Cellular; }
    bool isWifi() const override { return kind == Kind::Wifi; }
    std::string getName() const override { return name; }
    std::string getPortNumber() const override { return std::to_string(portNumber); }
    uint32_t getPlatformPort() const { return portNumber; }

private:
    std::string interfaceName;
    uint32_t portNumber;
    int32_t priority;
    std::string name;
    Kind kind;
};
