/*
 * Implements the base JsonNode behaviour that every kind inherits. Keyed lookups find nothing
 * unless a subclass overrides them. Typed value reads go through the as* casts, so they see
 * through a RawJson. The file also holds path navigation over object members and array selections,
 * copying by type code, and the equality and output code of the string, bool and null kinds.
 * getPath walks the tree one step at a time through the virtual get, so each step uses the lookup
 * of the node it has reached.
 */
#include "common/JsonNode.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "common/JsonUtil.h"
#include "common/StringUtils.h"

// Built before any ordinary static object, so that other files' static
// initialisers may already return it.
[[gnu::init_priority(101)]] const std::string JsonNode::EMPTY_STRING;

// Defaults for nodes that are not objects: JsonHash and RawJson override these, so on a string,
// number, array, bool or null node every keyed lookup finds nothing.
const JsonNode* JsonNode::get(std::string_view) const
{
    return nullptr;
}
JsonNode* JsonNode::get(std::string_view)
{
    return nullptr;
}
JsonNode* JsonNode::remove(std::string_view)
{
    return nullptr;
}
JsonNode::Selection JsonNode::select(const KeyPredicate&)
{
    return {};
}
JsonNode::ConstSelection JsonNode::select(const KeyPredicate&) const
{
    return {};
}
const std::string& JsonNode::getString(std::string_view) const
{
    return EMPTY_STRING;
}
bool JsonNode::getBool(std::string_view) const
{
    return false;
}
int32_t JsonNode::getInt(std::string_view) const
{
    return 0;
}
int64_t JsonNode::getLong(std::string_view) const
{
    return 0;
}
// asNum sees through a RawJson member, and integerValue rejects forms such as 1e4 or 1.0. out is
// written only after the range check: with low 1 and high 65535, a member 70000 returns false and
// leaves out as it was.
bool JsonNode::getIntegerIn(std::string_view key, int64_t low, int64_t high, int64_t& out) const
{
    const JsonNode* member = get(key);
    const JsonNum* number = member ? member->asNum() : nullptr;
    int64_t value = 0;
    if (number == nullptr || !number->integerValue(value) || value < low || value > high)
        return false;
    out = value;
    return true;
}
JsonArray* JsonNode::getArray(std::string_view)
{
    return nullptr;
}
const JsonArray* JsonNode::getArray(std::string_view) const
{
    return nullptr;
}
JsonHash* JsonNode::getHash(std::string_view)
{
    return nullptr;
}
const JsonHash* JsonNode::getHash(std::string_view) const
{
    return nullptr;
}
std::string JsonNode::getAsString(std::string_view) const
{
    return std::string();
}

// Serialises through the virtual write, so the text is whatever the subclass emits; RawJson
// overrides toJson to return its text unchanged.
std::string JsonNode::toJson() const
{
    std::ostringstream out;
    write(out);
    return out.str();
}

bool JsonNode::boolValue() const
{
    const JsonBool* node = asBool();
    return node && node->getValue();
}

int32_t JsonNode::intValue() const
{
    const JsonNum* node = asNum();
    return node ? node->toInt() : 0;
}

int64_t JsonNode::longValue() const
{
    const JsonNum* node = asNum();
    return node ? node->toLong() : 0;
}

std::string JsonNode::stringValue() const
{
    const JsonString* node = asString();
    return node ? node->value() : std::string();
}

// toString gives "" for objects and arrays, so an empty result cannot tell an absent path from a
// container or an empty string.
std::string JsonNode::getPathValue(std::string_view path) const
{
    const JsonNode* node = getPath(path);
    return node ? node->toString() : std::string();
}

// Shares the one traversal of the non-const overload and hands the found node back as const.
const JsonNode* JsonNode::getPath(std::string_view path) const
{
    return const_cast<JsonNode*>(this)->getPath(path);
}

namespace {

// One comma-separated term of a selection such as [role=shared,0].
bool termMatches(const std::string& term, const JsonNode& element, long index)
{
    // An empty term places no condition on the element.
    if (term.empty())
        return true;
    std::string key;
    std::string value;
    // "key=*" matches every element, even one without that key. Otherwise the member's toString
    // must equal the text exactly, so a number member written 1.50 matches "=1.50" but not "=1.5".
    if (splitAt(term, key, value, "="))
        return value == "*" || element.getAsString(key) == value;
    const char* start = term.c_str();
    char* end = nullptr;
    // errno is cleared first because strtol only sets it on overflow. A term with no leading
    // number, or one outside the int32 range, matches no element.
    errno = 0;
    long number = std::strtol(start, &end, 10);
    if (end == start || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        return false;
    return number == index;
}

} // namespace

JsonNode* JsonNode::getPath(std::string_view path)
{
    if (path.empty())
        return this;
    JsonNode* current = this;
    char separator = '/';
    size_t pos = 0;
    // A leading '/' is skipped, and a leading '[' starts a selection on this node itself, so "[0]"
    // picks the first element of this array.
    if (path[0] == '/' || path[0] == '[') {
        separator = path[0];
        pos = 1;
    }
    size_t next = std::string_view::npos;
    // Each pass resolves one name up to the next '/', '[' or ']'; once the separator before pos is
    // not '/', the rest must be a selection and the loop stops. For "list[2]/name": get("list")
    // with next at 4, the separator becomes '[' and pos 5, then the next pass finds ']' at 6 and
    // breaks.
    while (pos < path.size() && current) {
        next = path.find_first_of("/[]", pos);
        if (separator != '/')
            break;
        if (next == std::string_view::npos)
            return current->get(path.substr(pos));
        current = current->get(path.substr(pos, next - pos));
        // A trailing '/' ends the walk at the member just found, so "a/" returns the same node as
        // "a".
        if (!current || next == path.size() - 1)
            return current;
        separator = path[next];
        pos = next + 1;
    }
    if (pos >= path.size() || !current)
        return current;

    // A selection of array elements between "[" and "]".
    if (next == std::string_view::npos || path[next] != ']' || current->type() != JSON_ARRAY)
        return nullptr;
    JsonArray* array = current->asArray();
    if (!array)
        return nullptr;
    std::vector<std::string> terms;
    splitInto(std::string(path.substr(pos, next - pos)), ',', terms);
    // rest is whatever follows "]", such as "/name" or "[1]"; it is resolved by a fresh getPath on
    // each matching element, whose leading '/' or '[' is handled above.
    std::string_view rest = path.substr(next + 1);
    long index = 0;
    // index counts every element, matched or not, so numeric terms are positions in the whole
    // array, and all terms must match. The first matching element on which rest resolves wins, so
    // "links[role=shared]/interfaces[0]" passes over a shared link without interfaces and tries
    // the next one.
    for (JsonNode* element : *array) {
        bool matches = true;
        for (const std::string& term : terms) {
            if (!termMatches(term, *element, index)) {
                matches = false;
                break;
            }
        }
        ++index;
        if (!matches)
            continue;
        if (rest.empty())
            return element;
        if (JsonNode* found = element->getPath(rest))
            return found;
    }
    return nullptr;
}

// type() and the as* casts both treat a RawJson as the kind it parsed to, so a RawJson holding an
// object comes back as a deep-copied JsonHash. When a cast yields nothing, the case breaks and
// null is returned.
JsonNode* JsonNode::copyOf(const JsonNode& source)
{
    switch (source.type()) {
    case JSON_HASH:
        if (const JsonHash* hash = source.asHash())
            return new JsonHash(*hash);
        break;
    case JSON_STRING:
        if (const JsonString* text = source.asString())
            return new JsonString(text->value());
        break;
    case JSON_ARRAY:
        if (const JsonArray* array = source.asArray())
            return new JsonArray(*array);
        break;
    case JSON_BOOL:
        return new JsonBool(source.boolValue());
    case JSON_NUM:
        // The number is copied as its text, so 1.50 stays 1.50.
        if (const JsonNum* number = source.asNum())
            return new JsonNum(number->text());
        break;
    case JSON_NULL:
        return new JsonNull();
    }
    return nullptr;
}

// ---- JsonString, JsonBool, JsonNull -------------------------------------

JsonString::JsonString(int value) : value_(std::to_string(value)) {}

// Compares through asString, so a RawJson whose text parses to the same string counts as equal; a
// node of any other kind is unequal.
bool JsonString::equals(const JsonNode& other) const
{
    const JsonString* text = other.asString();
    return text && text->value_ == value_;
}

void JsonString::write(std::ostream& out) const
{
    // The value is escaped between the quotes, so a quote inside it is written as \".
    out.put('"');
    JsonUtil::escape(value_, out);
    out.put('"');
}

bool JsonBool::equals(const JsonNode& other) const
{
    const JsonBool* flag = other.asBool();
    return flag && flag->value_ == value_;
}

void JsonBool::write(std::ostream& out) const
{
    if (value_)
        out.write("true", 4);
    else
        out.write("false", 5);
}

void JsonNull::write(std::ostream& out) const
{
    out.write("null", 4);
}
