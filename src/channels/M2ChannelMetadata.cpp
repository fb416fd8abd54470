/*
 * Holds one channel's values as owned JSON nodes by key, with its name, marker and stale flag, and
 * renders them either as a node tree (toJson) or straight onto a stream (write). Removal requests
 * are filtered where values enter, in the data constructor and in update, so data_ never holds an
 * object with an "unset" member. The typed getters all go through getNode and fall back to "", 0,
 * false or null. Copies give each instance its own clone of every value.
 */
#include "channels/M2ChannelMetadata.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "common/BasicLog.h"
#include "common/JsonUtil.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

bool excluded(const std::vector<std::string>& keys, const std::string& key)
{
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

} // namespace

void writeJsonString(std::ostream& out, const std::string& text)
{
    out.put('"');
    JsonUtil::escape(text, out);
    out.put('"');
}

M2ChannelMetadata::M2ChannelMetadata(std::string name) : name_(std::move(name)) {}

M2ChannelMetadata::M2ChannelMetadata(std::string name, std::string marker, std::unique_ptr<JsonNode> data)
    : name_(std::move(name)), marker_(std::move(marker))
{
    // Members are moved out of the given object, not cloned; a null node or a non-object leaves
    // the channel empty. Example: {"a":1,"b":{"unset":true}} stores only "a".
    JsonHash* object = data ? data->asHash() : nullptr;
    if (!object)
        return;
    // The keys are copied out first so that removing members does not disturb the walk over them.
    std::vector<std::string> keys;
    object->keys(keys);
    for (const std::string& key : keys) {
        std::unique_ptr<JsonNode> value(object->remove(key));
        if (value && !isRemoval(*value))
            data_[key] = std::move(value);
    }
}

M2ChannelMetadata::M2ChannelMetadata(const M2ChannelMetadata& other)
    : name_(other.name_), marker_(other.marker_), stale_(other.stale_)
{
    copyValues(other);
}

M2ChannelMetadata& M2ChannelMetadata::operator=(const M2ChannelMetadata& other)
{
    if (this != &other) {
        name_ = other.name_;
        marker_ = other.marker_;
        copyValues(other);
    }
    return *this;
}

void M2ChannelMetadata::copyValues(const M2ChannelMetadata& other)
{
    // Clearing first makes assignment a replacement: keys the target held that the source lacks do
    // not survive.
    data_.clear();
    for (const auto& [key, value] : other.data_)
        data_[key].reset(value->clone());
}

bool M2ChannelMetadata::operator==(const M2ChannelMetadata& other) const
{
    // With equal sizes, finding every key of this channel in the other with an equal value also
    // proves the other has no extra key, so one pass suffices.
    if (name_ != other.name_ || data_.size() != other.data_.size())
        return false;
    for (const auto& [key, value] : data_) {
        auto found = other.data_.find(key);
        if (found == other.data_.end() || !value->equals(*found->second))
            return false;
    }
    return true;
}

bool M2ChannelMetadata::isRemoval(const JsonNode& node)
{
    const JsonHash* object = node.asHash();
    return object && object->get("unset") != nullptr;
}

void M2ChannelMetadata::update(const std::string& key, std::unique_ptr<JsonNode> node)
{
    if (!node)
        return;
    if (isRemoval(*node)) {
        // An absent key makes the removal a silent no-op; the trace fires only when something was
        // erased.
        if (data_.erase(key) != 0)
            QVR_LOG_TRACE(logger(), "M2ChannelMetadata deleting entry").addParam("key", key);
        return;
    }
    data_[key] = std::move(node);
}

const JsonNode* M2ChannelMetadata::getNode(const std::string& key, const std::string& path) const
{
    auto found = data_.find(key);
    if (found == data_.end())
        return nullptr;
    const JsonNode* value = found->second.get();
    return path.empty() ? value : value->getPath(path);
}

const std::string& M2ChannelMetadata::getString(const std::string& key) const
{
    const JsonNode* node = getNode(key);
    const JsonString* text = node ? node->asString() : nullptr;
    // The reference points into the stored node and holds only while that value is neither
    // replaced nor erased; the fallback is the shared JsonNode::EMPTY_STRING.
    return text ? text->value() : JsonNode::EMPTY_STRING;
}

int32_t M2ChannelMetadata::getInt(const std::string& key) const
{
    // Parses the value's text in base 10: a stored 42 gives 42, an absent key gives "" and so 0,
    // and text that does not start with a number gives 0 too.
    return static_cast<int32_t>(std::strtol(getValueText(key).c_str(), nullptr, 10));
}

bool M2ChannelMetadata::getBool(const std::string& key) const
{
    const JsonNode* node = getNode(key);
    const JsonBool* flag = node ? node->asBool() : nullptr;
    // Only a JSON boolean true gives true; a number 1 or the string "true" gives false.
    return flag && flag->getValue();
}

const JsonArray* M2ChannelMetadata::getArray(const std::string& key) const
{
    const JsonNode* node = getNode(key);
    return node ? node->asArray() : nullptr;
}

const JsonHash* M2ChannelMetadata::getHash(const std::string& key) const
{
    const JsonNode* node = getNode(key);
    return node ? node->asHash() : nullptr;
}

std::string M2ChannelMetadata::getValueText(const std::string& key) const
{
    const JsonNode* node = getNode(key);
    return node ? node->toString() : std::string();
}

std::unique_ptr<JsonHash> M2ChannelMetadata::toJson(bool dataOnly, const std::vector<std::string>& excludedKeys) const
{
    auto values = std::make_unique<JsonHash>();
    for (const auto& [key, value] : data_)
        if (!excluded(excludedKeys, key))
            values->set(key, value->clone());
    if (dataOnly)
        return values;
    auto wrapped = std::make_unique<JsonHash>();
    wrapped->setString("channel", name_);
    wrapped->setString("marker", marker_);
    wrapped->set("data", values.release());
    return wrapped;
}

// Streams the shape toJson builds without building a tree, e.g. name "peer:7:attributes", marker
// "m1" and a=1 give {"channel":"peer:7:attributes","marker":"m1","data":{"a":1}}.
void M2ChannelMetadata::write(std::ostream& out, bool dataOnly, const std::vector<std::string>& excludedKeys) const
{
    if (!dataOnly) {
        out << "{\"channel\":";
        writeJsonString(out, name_);
        out << ",\"marker\":";
        writeJsonString(out, marker_);
        out << ",\"data\":";
    }
    out.put('{');
    bool first = true;
    for (const auto& [key, value] : data_) {
        if (excluded(excludedKeys, key))
            continue;
        if (!first)
            out.put(',');
        first = false;
        writeJsonString(out, key);
        out.put(':');
        value->write(out);
    }
    out.put('}');
    if (!dataOnly)
        out.put('}');
}

std::string M2ChannelMetadata::toString() const
{
    std::ostringstream out;
    write(out, false);
    return out.str();
}
