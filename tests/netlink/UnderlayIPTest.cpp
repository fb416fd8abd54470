/*
 * Checks the underlay address list through the add, fromJson, appendJson and toJson calls and
 * getPreferredIPv4. add sorts by descending priority and keeps arrival order among equal
 * priorities, while fromJson keeps the array's order. The preferred address is the
 * highest-priority IPv4 entry, and ties go to the one listed first. A bad array element stops
 * parsing, marks the list invalid, and hides the entries read before it from the JSON and the
 * preferred address.
 */
#include "netlink/UnderlayIP.h"

#include "common/JsonNode.h"
#include "common/JsonUtil.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Renders each entry as ip@priority in list order, so order and priority are checked together.
std::vector<std::string> order(const UnderlayIPs& list)
{
    std::vector<std::string> out;
    for (const UnderlayIP& e : list.ips)
        out.push_back(e.ip + "@" + std::to_string(e.priority));
    return out;
}

// The parsed array is freed as soon as fromJson returns.
UnderlayIPs fromText(const char* text)
{
    std::unique_ptr<JsonArray> array(JsonUtil::parseArray(text));
    return UnderlayIPs::fromJson(array.get());
}

TEST(UnderlayIPTest, AddKeepsDescendingPriorityAndArrivalOrder)
{
    UnderlayIPs list;
    list.add("10.0.0.1", "1", 10, true, "");
    list.add("10.0.0.2", "1", 20, true, "");
    list.add("10.0.0.3", "1", 20, true, "");
    list.add("10.0.0.4", "1", 5, true, "");
    EXPECT_EQ(order(list), (std::vector<std::string> {"10.0.0.2@20", "10.0.0.3@20", "10.0.0.1@10", "10.0.0.4@5"}));
    EXPECT_EQ(list.getPreferredIPv4(), "10.0.0.2");
}

TEST(UnderlayIPTest, SecondConstructorMarksTextsWithoutDotAsIpv6)
{
    EXPECT_TRUE(UnderlayIP("2001:db8::1", "", 1, false, "").ipv6);
    EXPECT_FALSE(UnderlayIP("10.0.0.1", "", 1, false, "").ipv6);
    // These compare equal although all arguments except the ip text differ, including ipv6.
    EXPECT_TRUE(UnderlayIP("10.0.0.1", "", 1, false, "") == UnderlayIP("10.0.0.1", "2", true, 7, true, "wan"));
}

TEST(UnderlayIPTest, JsonFormLeavesOutEmptyPortTexts)
{
    UnderlayIPs list;
    list.add("10.0.0.1", "", 20, true, "");
    list.add("2001:db8::1", "2", 30, false, "cell");
    // Keys come out in alphabetical order; the entry with empty port texts has no port_number or
    // port_type; the priority-30 entry comes first.
    EXPECT_EQ(list.appendJson(),
              R"([{"active":false,"ip":"2001:db8::1","ipv6":true,"port_number":"2","port_type":"cell","priority":30},)"
              R"({"active":true,"ip":"10.0.0.1","ipv6":false,"priority":20}])");
    // Round trip.
    std::unique_ptr<JsonArray> array(list.toJson());
    UnderlayIPs back = UnderlayIPs::fromJson(array.get());
    EXPECT_TRUE(back.isValid());
    EXPECT_EQ(back.appendJson(), list.appendJson());
}

TEST(UnderlayIPTest, FromJsonKeepsArrayOrderAndPrefersHighestIpv4)
{
    UnderlayIPs list = fromText(R"([{"ip":"10.0.0.1","priority":5},{"ip":"2001:db8::1","ipv6":true,"priority":99},)"
                                R"({"ip":"10.0.0.2","priority":7},{"ip":"10.0.0.3","priority":7},{"ip":"10.0.0.4"}])");
    EXPECT_TRUE(list.isValid());
    // Array order is kept as given; the entry without a priority reads -1.
    EXPECT_EQ(order(list),
              (std::vector<std::string> {"10.0.0.1@5", "2001:db8::1@99", "10.0.0.2@7", "10.0.0.3@7", "10.0.0.4@-1"}));
    // The priority-99 IPv6 entry is not a candidate, and the first of the two priority-7 entries
    // wins.
    EXPECT_EQ(list.getPreferredIPv4(), "10.0.0.2");

    // An IPv4 entry with no priority (-1) is not chosen, so the result is "".
    EXPECT_EQ(fromText(R"([{"ip":"10.0.0.1"},{"ip":"2001:db8::1","ipv6":true,"priority":3}])").getPreferredIPv4(), "");
}

TEST(UnderlayIPTest, RejectedInputMarksListInvalid)
{
    UnderlayIPs missing = UnderlayIPs::fromJson(nullptr);
    EXPECT_FALSE(missing.isValid());
    EXPECT_EQ(missing.appendJson(), "[]");
    EXPECT_EQ(missing.getPreferredIPv4(), "");

    // Each array fails at its second element: no ip, not an object, or an empty ip. The first
    // entry is kept, but the list is invalid.
    for (const char* text :
         {R"([{"ip":"10.0.0.1","priority":1},{"priority":2},{"ip":"10.0.0.3"}])",
          R"([{"ip":"10.0.0.1","priority":1},"10.0.0.2"])", R"([{"ip":"10.0.0.1","priority":1},{"ip":""}])"}) {
        UnderlayIPs list = fromText(text);
        EXPECT_FALSE(list.isValid()) << text;
        EXPECT_EQ(order(list), std::vector<std::string> {"10.0.0.1@1"}) << text;
        EXPECT_EQ(list.appendJson(), "[]") << text;
        EXPECT_EQ(list.getPreferredIPv4(), "") << text;
        // clear does not make the list valid again.
        list.clear();
        EXPECT_FALSE(list.isValid()) << text;
    }
}

} // namespace
