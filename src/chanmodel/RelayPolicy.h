#pragma once

#include "common/JsonNode.h"

#include <set>
#include <string>

// A pair of HIT sets between which a relay may carry traffic. The two groups
// may be given in either order: equality and matching ignore it.
class RelayPolicy {
public:
    RelayPolicy() = default;
    RelayPolicy(std::set<std::string> first, std::set<std::string> second)
        : set1(std::move(first)), set2(std::move(second))
    {
    }
    // From the text form; a missing "set1" or "set2" leaves the policy empty
    // and logs an error.
    explicit RelayPolicy(const JsonNode& json);

    const std::set<std::string>& getSet1() const { return set1; }
    const std::set<std::string>& getSet2() const { return set2; }

    // (a in set1 and b in set2) or (a in set2 and b in set1)
    bool matches(const std::string& a, const std::string& b) const;
    bool contains(const std::string& a) const { return set1.count(a) != 0 || set2.count(a) != 0; }
    // {"set1":["a","b"],"set2":["c"]}
    std::string toString() const;

    bool operator==(const RelayPolicy& other) const;
    bool operator!=(const RelayPolicy& other) const { return !(*this == other); }
    // By set1, then set2; orders the policies of a device.
    bool operator<(const RelayPolicy& other) const;

private:
    std::set<std::string> set1;
    std::set<std::string> set2;
};
