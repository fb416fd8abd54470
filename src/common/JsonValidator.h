#pragma once

#include <string>

class JsonNode;
class JsonArray;
class JsonHash;

// Checks the members of a JSON object against a list of rules written in JSON
// and collects readable messages per member. A rule is an object:
//   {"key":"vlan","type":"int","required":true,"min":1,"max":4094}
// "type" is one of int, string, array, bool, ip, cidr; "required" is true, false
// or a condition object ({"role":"shared"}: required when the object's role
// renders as "shared"); strings take "one_of", "min" and "max" (bytes); arrays
// take "min", "max" (elements), "subtype" and "element_validation" (the rule for
// every element).
//
// The error record maps a member's key to its array of messages; an array whose
// elements fail holds instead an object from element number to messages. An
// unknown type word is reported under "base".
class JsonValidator {
public:
    virtual ~JsonValidator() = default;

    // True when the record has as many keys afterwards as before: messages added
    // under a key that the record already held do not count. Every rule is
    // applied. A null argument is logged and gives false.
    static bool validate(const JsonNode* object, const JsonArray* rules, JsonHash* errors);

    // The steps of one rule: `value` is the member under `key` (null when absent),
    // `object` the validated object against which "required" conditions are read.
    static void validateRule(const std::string& type, const std::string& key, const JsonNode* value,
                             const JsonNode& object, const JsonNode& rule, JsonHash& errors);
    static void validateInt(const std::string& key, const JsonNode* value, const JsonNode& object, const JsonNode& rule,
                            JsonHash& errors);
    static void validateString(const std::string& key, const JsonNode* value, const JsonNode& object,
                               const JsonNode& rule, JsonHash& errors);
    static void validateArray(const std::string& key, const JsonNode* value, const JsonNode& object,
                              const JsonNode& rule, JsonHash& errors);
    static void validateBool(const std::string& key, const JsonNode* value, const JsonNode& object,
                             const JsonNode& rule, JsonHash& errors);
    static void validateIp(const std::string& key, const JsonNode* value, const JsonNode& object, const JsonNode& rule,
                           JsonHash& errors);
    static void validateCidr(const std::string& key, const JsonNode* value, const JsonNode& object,
                             const JsonNode& rule, JsonHash& errors);
    static bool isRequired(const JsonNode& rule, const JsonNode& object);
};
