/*
 * Checks PortGroupMap, which set loads from a JSON array of {ip, groups} entries and lookup
 * answers with the group ids of entries whose prefix covers an address. Only entries at the
 * longest matching prefix length count, and their groups are merged. Malformed addresses, entries
 * without groups and non-integer ids contribute nothing. A later set replaces the whole mapping.
 */
#include "hipcfg/PortGroupMap.h"

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "common/JsonUtil.h"

namespace {

// The parsed array is freed on return, so every lookup below runs after the JSON is gone.
PortGroupMap mapOf(const char* json)
{
    std::unique_ptr<JsonArray> list(JsonUtil::parseArray(json));
    PortGroupMap map;
    map.set(*list);
    return map;
}

std::set<int> groupsOf(const PortGroupMap& map, const char* address)
{
    std::set<int> out;
    map.lookup(IpAddr::fromString(address), out);
    return out;
}

TEST(PortGroupMap, LongestMatchingLengthDecidesAndItsEntriesAddUp)
{
    PortGroupMap map = mapOf(R"([{"ip":"10.1.0.0/16","groups":[1,2]},{"ip":"10.1.2.0/24","groups":[3]},
        {"ip":"10.1.2.3/24","groups":[4]},{"ip":"fd00::/64","groups":[5]},{"ip":"10.9.9.9","groups":[6]},
        {"ip":"bogus/8","groups":[7]},{"ip":"10.3.0.0/16"},{"ip":"10.4.0.0/16","groups":["8",9]}])");
    struct Case {
        const char* address;
        std::set<int> groups;
    } cases[] = {
        {"10.1.2.5", {3}}, // the /24 wins; 10.1.2.3/24 has host bits set and never matches
        {"10.1.9.9", {1, 2}}, {"192.168.0.1", {}}, {"10.1.2.3", {3}},
        {"fd00::7", {5}},     {"10.9.9.9", {6}}, // no length: the whole address
        {"10.9.9.8", {}},     {"10.3.0.1", {}}, // no "groups"
        {"10.4.0.1", {9}}, // a text id is skipped
    };
    // The address is streamed with a failure to show which case went wrong.
    for (const Case& c : cases)
        EXPECT_EQ(groupsOf(map, c.address), c.groups) << c.address;
}

TEST(PortGroupMap, ANewMappingReplacesTheOldOne)
{
    PortGroupMap map = mapOf(R"([{"ip":"10.1.0.0/16","groups":[1]}])");
    std::unique_ptr<JsonArray> next(JsonUtil::parseArray(R"([{"ip":"10.2.0.0/16","groups":[2]}])"));
    map.set(*next);
    EXPECT_EQ(groupsOf(map, "10.1.0.1"), std::set<int>());
    EXPECT_EQ(groupsOf(map, "10.2.0.1"), std::set<int> {2});
}

} // namespace
