/*
 * Applies a list of JSON rules to the members of one object and appends readable messages to an
 * error record keyed by member. validate walks the rules and passes each one to validateRule,
 * which picks a checker by the rule's type word. Each checker first calls presentOrBlank to
 * separate an absent member from a required one, then checks the value's kind and any numeric
 * bounds. validateArray runs validateRule again for every element, using a separate record. The ip
 * and cidr checks share addressFamily, which parses with inet_pton.
 */
#include "common/JsonValidator.h"

#include "common/BasicLog.h"
#include "common/JsonNode.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

QVR_FILE_LOGGER("basiclib")

namespace {

// This message is shared by presentOrBlank, addressTextToCheck and validateString, so an absent
// member and an empty required text read the same.
constexpr const char* BLANK = "can't be blank";

// A member holding null counts as absent.
bool present(const JsonNode* value)
{
    return value && value->type() != JSON_NULL;
}

// A bound is used only when it is a number.
bool bound(const JsonNode& rule, const char* name, int& out)
{
    // A bound written as a string, such as "min":"5", is not a number and is ignored, so the check
    // runs without it.
    const JsonNode* node = rule.get(name);
    if (!node || node->type() != JSON_NUM)
        return false;
    out = node->asNumConst()->toInt();
    return true;
}

// An IPv4 or IPv6 address text, with the same acceptance as IpAddr::fromString
// (the address types live in the networking layer above this library).
int addressFamily(std::string_view text)
{
    char buf[64];
    if (text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
        return 0;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    // Sixteen bytes hold the binary address of either family; only the return code is used.
    unsigned char addr[16];
    if (inet_pton(AF_INET, buf, addr) == 1)
        return AF_INET;
    if (inet_pton(AF_INET6, buf, addr) == 1)
        return AF_INET6;
    return 0;
}

// An address, "/" and a decimal length that the family can have.
bool isCidr(const std::string& text)
{
    size_t slash = text.find('/');
    if (slash == std::string::npos)
        return false;
    int family = addressFamily(std::string_view(text).substr(0, slash));
    std::string length = text.substr(slash + 1);
    if (family == 0 || length.empty() || length.size() > 3 ||
        length.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::atoi(length.c_str()) <= (family == AF_INET ? 32 : 128);
}

// Appends the message "can't be blank" for a required member that is absent;
// true when the member is present and the check goes on.
bool presentOrBlank(const std::string& key, const JsonNode* value, const JsonNode& object, const JsonNode& rule,
                    JsonHash& errors)
{
    if (present(value))
        return true;
    // An absent optional member also returns false, so the caller skips all further checks and
    // accepts it silently.
    if (JsonValidator::isRequired(rule, object))
        errors.appendToArray(key, BLANK);
    return false;
}

// The string value of a text member, or null with "must be a string" appended.
const std::string* stringOrError(const std::string& key, const JsonNode* value, JsonHash& errors)
{
    // value is non-null here because every caller has passed presentOrBlank first.
    const JsonString* s = value->asStringConst();
    if (!s) {
        errors.appendToArray(key, "must be a string");
        return nullptr;
    }
    return &s->value();
}

// The text of an address member that is present and not blank; null when there
// is nothing to check, with "can't be blank" or "must be a string" appended
// where that applies.
const std::string* addressTextToCheck(const std::string& key, const JsonNode* value, const JsonNode& object,
                                      const JsonNode& rule, JsonHash& errors)
{
    if (!presentOrBlank(key, value, object, rule, errors))
        return nullptr;
    const std::string* text = stringOrError(key, value, errors);
    if (!text)
        return nullptr;
    // An empty text counts as blank. It is an error only when required; otherwise the member
    // passes without an address check.
    if (text->empty()) {
        if (JsonValidator::isRequired(rule, object))
            errors.appendToArray(key, BLANK);
        return nullptr;
    }
    return text;
}

} // namespace

bool JsonValidator::validate(const JsonNode* object, const JsonArray* rules, JsonHash* errors)
{
    if (!object || !rules || !errors) {
        QVR_LOG_ERROR(logger(), "JsonValidator received null argument and will abort.");
        return false;
    }
    size_t before = errors->size();
    for (const JsonNode* rule : *rules) {
        // Rules that are not objects and rules with an empty key are skipped without any message.
        if (rule->type() != JSON_HASH)
            continue;
        const std::string& key = rule->getString("key");
        if (key.empty())
            continue;
        validateRule(rule->getString("type"), key, object->get(key), *object, *rule, *errors);
    }
    return errors->size() == before;
}

void JsonValidator::validateRule(const std::string& type, const std::string& key, const JsonNode* value,
                                 const JsonNode& object, const JsonNode& rule, JsonHash& errors)
{
    // validateArray's element checks also come through here. An unknown subtype therefore appends
    // "Found invalid type" under "base" of the element record once per element, e.g. three times
    // for a three-element array.
    if (type == "int")
        validateInt(key, value, object, rule, errors);
    else if (type == "string")
        validateString(key, value, object, rule, errors);
    else if (type == "array")
        validateArray(key, value, object, rule, errors);
    else if (type == "bool")
        validateBool(key, value, object, rule, errors);
    else if (type == "ip")
        validateIp(key, value, object, rule, errors);
    else if (type == "cidr")
        validateCidr(key, value, object, rule, errors);
    else
        errors.appendToArray("base", "Found invalid type: " + type);
}

bool JsonValidator::isRequired(const JsonNode& rule, const JsonNode& object)
{
    const JsonNode* required = rule.get("required");
    if (!required)
        return false;
    if (const JsonBool* flag = required->asBoolConst())
        return flag->getValue();
    // Any other kind of "required" value, such as a number or string, means not required.
    const JsonHash* condition = required->asHashConst();
    if (!condition)
        return false;
    // Each condition entry is compared as rendered text. An empty condition object {} makes the
    // loop do nothing, so the member is required.
    for (const auto& [name, expected] : condition->entries()) {
        if (object.getAsString(name) != expected->toString())
            return false;
    }
    return true;
}

void JsonValidator::validateInt(const std::string& key, const JsonNode* value, const JsonNode& object,
                                const JsonNode& rule, JsonHash& errors)
{
    if (!presentOrBlank(key, value, object, rule, errors))
        return;
    const JsonNum* num = value->asNumConst();
    // The leading integer of the number text (5.7 reads 5), in 64 bits so that a
    // value beyond the int range cannot wrap into the bounds.
    const char* text = num ? num->text().c_str() : "";
    char* end = nullptr;
    errno = 0;
    long long v = num ? std::strtoll(text, &end, 10) : 0;
    // A non-number, a text with no leading digits, or an overflow of long long gives this message.
    // Because numbers keep their written text, "1e3" is read only up to 'e' and passes as 1.
    if (!num || end == text || errno == ERANGE) {
        errors.appendToArray(key, "must be an integer");
        return;
    }
    int limit;
    // The bounds are tested independently. With min 10 and max 5, the value 7 collects both
    // messages.
    if (bound(rule, "min", limit) && v < limit)
        errors.appendToArray(key, "can't be less than " + std::to_string(limit));
    if (bound(rule, "max", limit) && v > limit)
        errors.appendToArray(key, "can't be greater than " + std::to_string(limit));
}

void JsonValidator::validateString(const std::string& key, const JsonNode* value, const JsonNode& object,
                                   const JsonNode& rule, JsonHash& errors)
{
    if (!presentOrBlank(key, value, object, rule, errors))
        return;
    const std::string* text = stringOrError(key, value, errors);
    if (!text)
        return;
    // An empty text that is not required goes on to the one_of and length checks. So "" fails a
    // one_of list that lacks it, and fails any min above 0.
    if (text->empty() && isRequired(rule, object)) {
        errors.appendToArray(key, BLANK);
        return;
    }
    // Only string options can match, compared byte for byte; a numeric option never equals the
    // text.
    if (const JsonArray* options = rule.getArray("one_of")) {
        bool found = false;
        for (const JsonNode* option : *options) {
            const JsonString* s = option->asStringConst();
            if (s && s->value() == *text) {
                found = true;
                break;
            }
        }
        if (!found)
            errors.appendToArray(key, "invalid option " + *text);
    }
    int limit;
    // The long cast keeps the comparison signed, so a negative min never fails.
    if (bound(rule, "min", limit) && long(text->size()) < limit)
        errors.appendToArray(key, "cannot be less than " + std::to_string(limit) + " characters");
    if (bound(rule, "max", limit) && long(text->size()) > limit)
        errors.appendToArray(key, "cannot be more than " + std::to_string(limit) + " characters");
}

void JsonValidator::validateArray(const std::string& key, const JsonNode* value, const JsonNode& object,
                                  const JsonNode& rule, JsonHash& errors)
{
    if (!presentOrBlank(key, value, object, rule, errors))
        return;
    const JsonArray* array = value->asArrayConst();
    if (!array) {
        errors.appendToArray(key, "must be an array");
        return;
    }
    int limit;
    if (bound(rule, "min", limit) && long(array->size()) < limit)
        errors.appendToArray(key, "must have at least " + std::to_string(limit) + " elements");
    if (bound(rule, "max", limit) && long(array->size()) > limit)
        errors.appendToArray(key, "must have less than " + std::to_string(limit) + " elements");

    const std::string& subtype = rule.getString("subtype");
    // Without an element rule the elements are checked by their type alone.
    static const JsonHash noRule;
    // Element keys are positions "0", "1", and so on. Required conditions are still read from the
    // outer object, so a required element rule reports a null element as blank.
    const JsonHash* elementRule = rule.getHash("element_validation");
    auto elementErrors = std::make_unique<JsonHash>();
    size_t i = 0;
    for (const JsonNode* element : *array)
        validateRule(subtype, std::to_string(i++), element, object, elementRule ? *elementRule : noRule,
                     *elementErrors);
    // Replaces the count messages stored under the key just before.
    if (!elementErrors->isEmpty())
        errors.set(key, elementErrors.release());
}

void JsonValidator::validateBool(const std::string& key, const JsonNode* value, const JsonNode& object,
                                 const JsonNode& rule, JsonHash& errors)
{
    if (!presentOrBlank(key, value, object, rule, errors))
        return;
    if (!value->asBoolConst())
        errors.appendToArray(key, "must be a boolean");
}

void JsonValidator::validateIp(const std::string& key, const JsonNode* value, const JsonNode& object,
                               const JsonNode& rule, JsonHash& errors)
{
    const std::string* text = addressTextToCheck(key, value, object, rule, errors);
    // A null result means addressTextToCheck has already appended any blank or type message, or
    // that there is nothing to check.
    if (text && addressFamily(*text) == 0)
        errors.appendToArray(key, "must be a valid IP address");
}

void JsonValidator::validateCidr(const std::string& key, const JsonNode* value, const JsonNode& object,
                                 const JsonNode& rule, JsonHash& errors)
{
    const std::string* text = addressTextToCheck(key, value, object, rule, errors);
    if (text && !isCidr(*text))
        errors.appendToArray(key, "must be a valid CIDR");
}
