/*
 * A JSON object that owns its member nodes in a map sorted by key, so writing and comparing walk
 * the keys in the same order. Setters replace an earlier node under the same key and delete it,
 * and remove hands a node back to the caller. The typed getters return a fixed fallback (empty
 * text, false, -1, null) when the key is missing or holds another type. Copies are deep, made
 * through copyOf.
 */
#include <ostream>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"

// Built before any ordinary static object (see JsonNode::EMPTY_STRING).
[[gnu::init_priority(101)]] const JsonHash JsonHash::EMPTY;

JsonHash::JsonHash(const JsonHash& other) : JsonNode()
{
    assign(other);
}

JsonHash& JsonHash::operator=(const JsonHash& other)
{
    assign(other);
    return *this;
}

JsonHash::~JsonHash()
{
    for (auto& member : members_)
        delete member.second;
}

void JsonHash::assign(const JsonHash& other)
{
    if (&other == this)
        return;
    // Copy first: `other` may live inside this object.
    Members copy;
    // Keys come out of the source in order, so each hint at the end places the entry without a
    // search. A value that copyOf cannot copy drops its key.
    for (const auto& [key, value] : other.members_) {
        if (JsonNode* node = copyOf(*value))
            copy.emplace_hint(copy.end(), key, node);
    }
    for (auto& member : members_)
        delete member.second;
    members_.swap(copy);
}

void JsonHash::keys(std::vector<std::string>& out) const
{
    // Appends to whatever out already holds, in key order.
    out.reserve(out.size() + members_.size());
    for (const auto& member : members_)
        out.push_back(member.first);
}

void JsonHash::set(std::string key, JsonNode* node)
{
    // A null node is ignored and leaves an existing member in place.
    if (!node)
        return;
    // lower_bound both finds an existing key and gives the insertion hint when the key is new.
    auto it = members_.lower_bound(key);
    if (it != members_.end() && it->first == key) {
        // Setting the node that is already stored must not delete it.
        if (it->second != node) {
            delete it->second;
            it->second = node;
        }
        return;
    }
    members_.emplace_hint(it, std::move(key), node);
}

void JsonHash::setText(std::string key, std::string_view text)
{
    set(std::move(key), new JsonString(std::string(text)));
}

void JsonHash::setString(std::string key, const std::string& value)
{
    set(std::move(key), new JsonString(value));
}
void JsonHash::setInt(std::string key, int value)
{
    set(std::move(key), new JsonNum(value));
}
void JsonHash::setBool(std::string key, bool value)
{
    set(std::move(key), new JsonBool(value));
}

void JsonHash::appendToArray(std::string_view key, const std::string& text)
{
    JsonNode* member = get(key);
    JsonArray* array = member ? member->asArray() : nullptr;
    // A member that exists but is not an array is replaced by a new array and deleted: {"a":1}
    // with ("a","x") becomes {"a":["x"]}.
    if (!array) {
        array = new JsonArray();
        set(std::string(key), array);
    }
    array->append(text);
}

void JsonHash::appendToArray(JsonHash* record, std::string_view key, const std::string& text)
{
    if (record)
        record->appendToArray(key, text);
}

bool JsonHash::equals(const JsonNode& other) const
{
    if (&other == this)
        return true;
    if (other.type() != JSON_HASH)
        return false;
    const JsonHash* hash = other.asHash();
    if (!hash || hash->members_.size() != members_.size())
        return false;
    auto mine = members_.begin();
    auto theirs = hash->members_.begin();
    for (; mine != members_.end(); ++mine, ++theirs) {
        // Members are paired by position. Equal sizes and sorted keys make this a key-by-key
        // comparison.
        if (mine->first != theirs->first || !mine->second->equals(*theirs->second))
            return false;
    }
    return true;
}

const JsonNode* JsonHash::get(std::string_view key) const
{
    auto it = members_.find(key);
    return it == members_.end() ? nullptr : it->second;
}

JsonNode* JsonHash::get(std::string_view key)
{
    auto it = members_.find(key);
    return it == members_.end() ? nullptr : it->second;
}

JsonNode* JsonHash::remove(std::string_view key)
{
    auto it = members_.find(key);
    if (it == members_.end())
        return nullptr;
    // The node is not deleted here: the caller now owns it.
    JsonNode* node = it->second;
    members_.erase(it);
    return node;
}

JsonNode::Selection JsonHash::select(const KeyPredicate& predicate)
{
    Selection result;
    for (auto& [key, value] : members_) {
        // The selection maps keys to the hash's own nodes, not to copies, so they stay owned here
        // and are deleted with the hash. Keys arrive sorted, so the end hint is exact.
        if (predicate(key))
            result.emplace_hint(result.end(), key, value);
    }
    return result;
}

JsonNode::ConstSelection JsonHash::select(const KeyPredicate& predicate) const
{
    ConstSelection result;
    for (const auto& [key, value] : members_) {
        if (predicate(key))
            result.emplace_hint(result.end(), key, value);
    }
    return result;
}

const std::string& JsonHash::getString(std::string_view key) const
{
    const JsonNode* member = get(key);
    const JsonString* text = member ? member->asString() : nullptr;
    // Returns a reference to the shared EMPTY_STRING when the key is missing or not a string.
    return text ? text->value() : EMPTY_STRING;
}

bool JsonHash::getBool(std::string_view key) const
{
    const JsonNode* member = get(key);
    const JsonBool* flag = member ? member->asBool() : nullptr;
    return flag && flag->getValue();
}

int32_t JsonHash::getInt(std::string_view key) const
{
    const JsonNode* member = get(key);
    const JsonNum* number = member ? member->asNum() : nullptr;
    // Returns -1 for a missing or non-numeric member and also for a stored -1. Callers that must
    // tell these apart use get.
    return number ? number->toInt() : -1;
}

int64_t JsonHash::getLong(std::string_view key) const
{
    const JsonNode* member = get(key);
    const JsonNum* number = member ? member->asNum() : nullptr;
    return number ? number->toLong() : -1;
}

JsonArray* JsonHash::getArray(std::string_view key)
{
    JsonNode* member = get(key);
    return member ? member->asArray() : nullptr;
}

const JsonArray* JsonHash::getArray(std::string_view key) const
{
    const JsonNode* member = get(key);
    return member ? member->asArray() : nullptr;
}

JsonHash* JsonHash::getHash(std::string_view key)
{
    JsonNode* member = get(key);
    return member ? member->asHash() : nullptr;
}

const JsonHash* JsonHash::getHash(std::string_view key) const
{
    const JsonNode* member = get(key);
    return member ? member->asHash() : nullptr;
}

std::string JsonHash::getAsString(std::string_view key) const
{
    const JsonNode* member = get(key);
    // Any member type is rendered through toString, and a missing key gives an empty text.
    return member ? member->toString() : std::string();
}

void JsonHash::write(std::ostream& out) const
{
    out.put('{');
    bool first = true;
    for (const auto& [key, value] : members_) {
        if (!first)
            out.put(',');
        first = false;
        out.put('"');
        // Keys are escaped and each value writes its own JSON, giving {"a":1,"b":"x"} with no
        // spaces.
        JsonUtil::escape(key, out);
        out.write("\":", 2);
        value->write(out);
    }
    out.put('}');
}
