/*
 * Checks JsonValidator::validate by parsing an object, a rule array and an error record from JSON
 * text, running the validator, and comparing the record's JSON afterwards. Most tests pass tables
 * of Case through runCases. runCases calls check with an empty record and expects the result to be
 * true exactly when the record stays "{}". The tables cover rule selection and required
 * conditions, then numeric, string, address and array rules. The last tests cover a pre-filled
 * record, rules and objects held as RawJson, and null arguments, which must log an error and leave
 * the record untouched.
 */
#include "common/JsonValidator.h"

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

// Pairs the validator's return value with the error record serialized back to JSON, so one string
// comparison checks both the message text and its nesting.
struct Outcome {
    bool valid;
    std::string errors;
};

// Validates the object text against the rules text into the given record text.
Outcome check(const std::string& object, const std::string& rules, const std::string& record = "{}")
{
    std::unique_ptr<JsonNode> o(JsonUtil::parse(object));
    std::unique_ptr<JsonArray> r(JsonUtil::parseArray(rules));
    std::unique_ptr<JsonNode> e(JsonUtil::parse(record));
    // If any of the three texts fails to parse, the test fails here and check returns an invalid
    // outcome with an empty error string, so a broken fixture cannot pass as a valid case.
    EXPECT_TRUE(o && r && e) << object << " " << rules;
    if (!o || !r || !e)
        return {false, ""};
    // The validator adds messages to the record's hash in place, so serializing e afterwards shows
    // every message it added.
    bool valid = JsonValidator::validate(o.get(), r.get(), e->asHash());
    return {valid, e->toJson()};
}

// One table row: name labels the failures, object and rules are JSON texts, and errors is the
// expected record JSON.
struct Case {
    const char* name;
    const char* object;
    const char* rules;
    const char* errors; // the record afterwards; "{}" means valid
};

void runCases(const std::vector<Case>& cases)
{
    for (const Case& c : cases) {
        Outcome out = check(c.object, c.rules);
        EXPECT_EQ(out.errors, c.errors) << c.name;
        // Validity is never listed separately. A case is expected to pass exactly when its
        // expected record is "{}"; for example, "below min" expects false because its record holds
        // a vlan message.
        EXPECT_EQ(out.valid, std::string(c.errors) == "{}") << c.name;
    }
}

TEST(JsonValidatorTest, RuleSelectionAndRequired)
{
    // The table shows how required is read. true, or an object whose member equals the object's
    // value (string or boolean), demands the key. A missing member, a differing value, or a
    // required of another kind such as the string "yes" does not. An empty condition object
    // requires the key, and null counts as absent. Rules with an empty key and non-object rules
    // are skipped, while an unknown type is reported under "base" with its type text.
    runCases({
        {"no rules", R"({"a":1})", "[]", "{}"},
        {"empty key and non-object rules are skipped", R"({"a":1})",
         R"([{"key":"","type":"float"},{"type":"float"},"x",[1]])", "{}"},
        {"absent required", "{}", R"([{"key":"vlan","type":"int","required":true}])", R"({"vlan":["can't be blank"]})"},
        {"null counts as absent", R"({"vlan":null})", R"([{"key":"vlan","type":"int","required":true}])",
         R"({"vlan":["can't be blank"]})"},
        {"null not required", R"({"vlan":null})",
         R"([{"key":"vlan","type":"int"},{"key":"vlan","type":"bool","required":false}])", "{}"},
        {"condition met", R"({"role":"shared"})", R"([{"key":"vlan","type":"int","required":{"role":"shared"}}])",
         R"({"vlan":["can't be blank"]})"},
        {"condition on a boolean", R"({"vlan_on":true})",
         R"([{"key":"vlan","type":"int","required":{"vlan_on":true}}])", R"({"vlan":["can't be blank"]})"},
        {"condition differs", R"({"role":"dedicated"})",
         R"([{"key":"vlan","type":"int","required":{"role":"shared"}}])", "{}"},
        {"condition member missing", "{}", R"([{"key":"vlan","type":"int","required":{"role":"shared"}}])", "{}"},
        {"empty condition requires", "{}", R"([{"key":"vlan","type":"int","required":{}}])",
         R"({"vlan":["can't be blank"]})"},
        {"required of another kind", "{}", R"([{"key":"vlan","type":"int","required":"yes"}])", "{}"},
        {"unknown type", R"({"x":1})", R"([{"key":"x","type":"float"},{"key":"y","type":""}])",
         R"({"base":["Found invalid type: float","Found invalid type: "]})"},
    });
}

TEST(JsonValidatorTest, IntAndBool)
{
    // vlan accepts 1 to 4094 inclusive; the cases probe 0 and 4095 just outside the range and both
    // bounds inside it.
    const char* vlan = R"([{"key":"vlan","type":"int","min":1,"max":4094}])";
    // A fraction is read as its integer part, so 5.7 counts as 5 and passes. 4294967297 is 2^32 +
    // 1: if it wrapped to 32 bits it would become 1 and pass min 1, so it must be reported as
    // above max instead. Bounds given as strings are ignored, and bool accepts only JSON booleans,
    // not the string "true".
    runCases({
        {"below min", R"({"vlan":0})", vlan, R"({"vlan":["can't be less than 1"]})"},
        {"above max", R"({"vlan":4095})", vlan, R"({"vlan":["can't be greater than 4094"]})"},
        {"at the bounds", R"({"a":1,"b":4094})",
         R"([{"key":"a","type":"int","min":1,"max":4094},{"key":"b","type":"int","min":1,"max":4094}])", "{}"},
        {"not a number", R"({"vlan":"5"})", vlan, R"({"vlan":["must be an integer"]})"},
        {"fraction reads its integer part", R"({"vlan":5.7})", vlan, "{}"},
        {"beyond the int range does not wrap", R"({"vlan":4294967297})", vlan,
         R"({"vlan":["can't be greater than 4094"]})"},
        {"bounds that are no numbers are ignored", R"({"vlan":0})", R"([{"key":"vlan","type":"int","min":"1"}])", "{}"},
        {"bool", R"({"a":true,"b":"true"})", R"([{"key":"a","type":"bool"},{"key":"b","type":"bool"}])",
         R"({"b":["must be a boolean"]})"},
    });
}

TEST(JsonValidatorTest, Strings)
{
    // Builds a name value of 129 characters, one over the rule's max of 128.
    std::string long129 = std::string(R"({"name":")") + std::string(129, 'x') + "\"}";
    const char* kind = R"([{"key":"kind","type":"string","one_of":["wired","cell","wifi"]}])";
    // An empty value under a required rule yields only "can't be blank" and no further checks.
    // Without required, the empty string is still compared against one_of and min, giving both
    // messages in that order, with the empty option printed after "invalid option ".
    runCases({
        {"too long", long129.c_str(), R"([{"key":"name","type":"string","max":128}])",
         R"({"name":["cannot be more than 128 characters"]})"},
        {"too short", R"({"name":"ab"})", R"([{"key":"name","type":"string","min":3}])",
         R"({"name":["cannot be less than 3 characters"]})"},
        {"one_of", R"({"kind":"fiber"})", kind, R"({"kind":["invalid option fiber"]})"},
        {"one_of match", R"({"kind":"cell"})", kind, "{}"},
        {"empty required stops", R"({"kind":""})",
         R"([{"key":"kind","type":"string","required":true,"one_of":["wired"],"min":2}])",
         R"({"kind":["can't be blank"]})"},
        {"empty not required still checked", R"({"kind":""})",
         R"([{"key":"kind","type":"string","one_of":["wired"],"min":2}])",
         R"({"kind":["invalid option ","cannot be less than 2 characters"]})"},
        {"not a string", R"({"kind":7})", kind, R"({"kind":["must be a string"]})"},
    });
}

TEST(JsonValidatorTest, Addresses)
{
    // ip and cidr rules share one rule array; a case may set only one of the keys, because an
    // absent key that is not required adds no message.
    const char* rules = R"([{"key":"ip","type":"ip"},{"key":"net","type":"cidr"}])";
    // Both address families are accepted for either rule. A zone suffix such as %eth0 is rejected.
    // A CIDR needs an address, not a host name, followed by "/" and a numeric length the family
    // allows, so /33 fails for IPv4. Empty strings pass unless required, and non-strings get "must
    // be a string".
    runCases({
        {"valid", R"({"ip":"fe80::1","net":"10.0.0.0/24"})", rules, "{}"},
        {"valid v6", R"({"ip":"10.0.0.1","net":"2001:db8::/48"})", rules, "{}"},
        {"bad address", R"({"ip":"10.0.0.300"})", rules, R"({"ip":["must be a valid IP address"]})"},
        {"address with zone", R"({"ip":"fe80::1%eth0"})", rules, R"({"ip":["must be a valid IP address"]})"},
        {"cidr without length", R"({"net":"10.0.0.0"})", rules, R"({"net":["must be a valid CIDR"]})"},
        {"cidr length beyond family", R"({"net":"10.0.0.0/33"})", rules, R"({"net":["must be a valid CIDR"]})"},
        {"cidr length no number", R"({"net":"10.0.0.0/abc"})", rules, R"({"net":["must be a valid CIDR"]})"},
        {"cidr of a name", R"({"net":"host/24"})", rules, R"({"net":["must be a valid CIDR"]})"},
        {"empty not required", R"({"ip":"","net":""})", rules, "{}"},
        {"empty required", R"({"ip":"","net":""})",
         R"([{"key":"ip","type":"ip","required":true},{"key":"net","type":"cidr","required":true}])",
         R"({"ip":["can't be blank"],"net":["can't be blank"]})"},
        {"not strings", R"({"ip":1,"net":[]})", rules, R"({"ip":["must be a string"],"net":["must be a string"]})"},
    });
}

TEST(JsonValidatorTest, Arrays)
{
    const char* strings =
        R"([{"key":"list","type":"array","subtype":"string","element_validation":{"type":"string"}}])";
    // A failing element replaces the array's message list with an object keyed by element index;
    // ["a",5,"c"] reports index "1". In "element errors replace count errors" the max-2 breach by
    // three elements is therefore absent. Without a subtype, each element gets an invalid type
    // message under a nested "base", while an empty array has nothing to report. A subtype alone
    // still checks element type. Element required conditions read the outer object, so null at
    // index 0 is blank because role is shared.
    runCases({
        {"below min", R"({"list":[]})", R"([{"key":"list","type":"array","min":1}])",
         R"({"list":["must have at least 1 elements"]})"},
        {"above max", R"({"list":[1,2,3]})",
         R"([{"key":"list","type":"array","max":2,"subtype":"int","element_validation":{}}])",
         R"({"list":["must have less than 2 elements"]})"},
        {"at max", R"({"list":[1,2]})",
         R"([{"key":"list","type":"array","max":2,"subtype":"int","element_validation":{}}])", "{}"},
        {"not an array", R"({"list":{}})", strings, R"({"list":["must be an array"]})"},
        {"element of the wrong kind", R"({"list":["a",5,"c"]})", strings, R"({"list":{"1":["must be a string"]}})"},
        {"element rule bounds", R"({"list":["abc","a"]})",
         R"([{"key":"list","type":"array","subtype":"string","element_validation":{"min":2}}])",
         R"({"list":{"1":["cannot be less than 2 characters"]}})"},
        {"element errors replace count errors", R"({"list":["a",5,"c"]})",
         R"([{"key":"list","type":"array","max":2,"subtype":"string","element_validation":{}}])",
         R"({"list":{"1":["must be a string"]}})"},
        {"no subtype, empty array", R"({"list":[]})", R"([{"key":"list","type":"array"}])", "{}"},
        {"no subtype", R"({"list":[1,2]})", R"([{"key":"list","type":"array"}])",
         R"({"list":{"base":["Found invalid type: ","Found invalid type: "]}})"},
        {"subtype without element rule checks type only", R"({"list":["10.0.0.1","x"]})",
         R"([{"key":"list","type":"array","subtype":"ip"}])", R"({"list":{"1":["must be a valid IP address"]}})"},
        {"element conditions read the outer object", R"({"role":"shared","list":[null,"x"]})",
         R"([{"key":"list","type":"array","subtype":"string","element_validation":{"required":{"role":"shared"}}}])",
         R"({"list":{"0":["can't be blank"]}})"},
    });
}

TEST(JsonValidatorTest, ResultCountsNewKeysOnly)
{
    // The record already holds a vlan list. The new message is appended after "earlier", yet
    // validate is expected to return true, so the result reflects only keys that had no entry
    // before the call.
    Outcome out = check(R"({"vlan":0})", R"([{"key":"vlan","type":"int","min":1}])", R"({"vlan":["earlier"]})");
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.errors, R"({"vlan":["earlier","can't be less than 1"]})");
    // A non-array value under the key is replaced by the message array.
    out = check(R"({"vlan":0})", R"([{"key":"vlan","type":"int","min":1}])", R"({"vlan":"earlier"})");
    EXPECT_EQ(out.errors, R"({"vlan":["can't be less than 1"]})");
}

TEST(JsonValidatorTest, ReadsRulesAndObjectsHeldAsRawJson)
{
    // Rules and object are RawJson nodes holding unparsed text; validate must read them as
    // objects, including the condition inside required.
    JsonArray rules;
    rules.append(new RawJson(R"({"key":"vlan","type":"int","min":1,"required":{"role":"shared"}})"));
    RawJson object(R"({"vlan":0,"role":"shared"})");
    JsonHash errors;
    EXPECT_FALSE(JsonValidator::validate(&object, &rules, &errors));
    EXPECT_EQ(errors.toJson(), R"({"vlan":["can't be less than 1"]})");
}

TEST(JsonValidatorTest, NullArgumentIsLoggedAndFails)
{
    // Collects log output for the life of the test so the error line can be counted afterwards.
    testsupport::LogCapture cap;
    JsonHash object;
    JsonArray rules;
    JsonHash errors;
    // A prior entry in the record shows that failing calls leave it untouched.
    errors.setInt("kept", 1);
    EXPECT_FALSE(JsonValidator::validate(&object, nullptr, &errors));
    EXPECT_FALSE(JsonValidator::validate(nullptr, &rules, &errors));
    EXPECT_FALSE(JsonValidator::validate(&object, &rules, nullptr));
    EXPECT_EQ(errors.toJson(), R"({"kept":1})");
    // Each of the three null-argument calls must log the same error exactly once.
    EXPECT_EQ(cap.count("ERROR", "JsonValidator received null argument and will abort."), 3);
}

} // namespace
