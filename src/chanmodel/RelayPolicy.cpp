/*
 * Holds two HIT sets, builds them from the JSON arrays "set1" and "set2", writes them back in that
 * form and compares policies. Equality and matching ignore which set comes first, while operator<
 * does not.
 */
#include "chanmodel/RelayPolicy.h"

#include "common/BasicLog.h"

QVR_FILE_LOGGER("plugin")

namespace {

bool readSet(const JsonArray* array, std::set<std::string>& out)
{
    if (array == nullptr)
        return false;
    for (const JsonNode* element : *array)
        out.insert(element->stringValue());
    return true;
}

void writeSet(std::string& out, const std::set<std::string>& set)
{
    out += '[';
    bool first = true;
    for (const std::string& hit : set) {
        if (!first)
            out += ',';
        first = false;
        out += '"' + hit + '"';
    }
    out += ']';
}

} // namespace

RelayPolicy::RelayPolicy(const JsonNode& json)
{
    std::set<std::string> first;
    std::set<std::string> second;
    // Both arrays are read into locals first, so a missing second array leaves set1 empty too.
    if (!readSet(json.getArray("set1"), first) || !readSet(json.getArray("set2"), second)) {
        QVR_LOG_ERROR(logger(), "Bad JSON for RelayPolicy").addParam("json", json.toJson());
        return;
    }
    set1 = std::move(first);
    set2 = std::move(second);
}

bool RelayPolicy::matches(const std::string& a, const std::string& b) const
{
    // E.g. with set1 {a} and set2 {b}, matches(a,b) and matches(b,a) hold, but matches(a,a) does
    // not.
    return (set1.count(a) != 0 && set2.count(b) != 0) || (set2.count(a) != 0 && set1.count(b) != 0);
}

std::string RelayPolicy::toString() const
{
    std::string out = "{\"set1\":";
    writeSet(out, set1);
    out += ",\"set2\":";
    writeSet(out, set2);
    out += '}';
    return out;
}

bool RelayPolicy::operator==(const RelayPolicy& other) const
{
    return (set1 == other.set1 && set2 == other.set2) || (set1 == other.set2 && set2 == other.set1);
}

bool RelayPolicy::operator<(const RelayPolicy& other) const
{
    // Uses std::set's lexicographic order, set1 first.
    if (set1 != other.set1)
        return set1 < other.set1;
    return set2 < other.set2;
}
