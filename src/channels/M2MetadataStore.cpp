/*
 * Keeps the cached channels by name, each an M2ChannelMetadata, and persists them to the file at
 * path_: a first line {"instance_id":...}, then one wrapped channel line per channel in name
 * order. update merges server data into a channel and sets dirty_ when anything stored changes;
 * save rewrites the file only while dirty_ is set, and a full load clears it. Channels read from
 * the file start stale, the metadata default, until update touches them. Readers answer "", 0,
 * false, null or an empty object for an unknown channel.
 */
#include "channels/M2MetadataStore.h"

#include <fstream>
#include <sstream>

#include "chanmodel/M2Utils.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"

QVR_FILE_LOGGER("nkcommon")

namespace M2 {

namespace {

bool hasNul(const std::string& text)
{
    return text.find('\0') != std::string::npos;
}

// The parser takes a NUL byte inside a string but not the escape the writer
// makes of it, so such a text would turn m2_cache into a file that no longer
// loads.
bool holdsNul(const JsonNode& node)
{
    // Object keys are checked as well as values, since they are written out as strings too.
    if (const JsonString* text = node.asString())
        return hasNul(text->value());
    if (const JsonArray* array = node.asArray()) {
        for (const JsonNode* element : *array)
            if (holdsNul(*element))
                return true;
    } else if (const JsonHash* object = node.asHash()) {
        for (const auto& [key, value] : object->entries())
            if (hasNul(key) || holdsNul(*value))
                return true;
    }
    return false;
}

} // namespace

M2MetadataStore::M2MetadataStore(std::string path) : path_(std::move(path)) {}

// Each channel is copied into a new M2ChannelMetadata, so later changes to either store leave the
// other untouched.
M2MetadataStore::M2MetadataStore(const M2MetadataStore& other)
    : path_(other.path_), instanceId_(other.instanceId_), dirty_(other.dirty_)
{
    for (const auto& [name, channel] : other.channels_)
        channels_[name] = std::make_unique<M2ChannelMetadata>(*channel);
}

std::unique_ptr<M2MetadataStore> M2MetadataStore::clone() const
{
    return std::make_unique<M2MetadataStore>(*this);
}

void M2MetadataStore::clear()
{
    instanceId_.clear();
    channels_.clear();
}

bool M2MetadataStore::load()
{
    // When file_is_regular does not answer 1, load returns false without logging and leaves the
    // store as it was.
    if (file_is_regular(path_.c_str()) != 1)
        return false;
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        QVR_LOG_ERROR(logger(), "cannot load metadata store").addParam("file", path_);
        return false;
    }
    if (!loadLines(in))
        return false;
    dirty_ = false;
    return true;
}

bool M2MetadataStore::loadLines(std::istream& in)
{
    // The first line holds the instance id and every later line one channel; an empty line ends
    // the read early without error.
    bool first = true;
    std::string line;
    // A line without its line feed is the tail of an interrupted write: it is
    // not read.
    while (std::getline(in, line) && !in.eof() && !line.empty()) {
        // The writer escapes every control byte: a raw NUL is damage.
        std::unique_ptr<JsonNode> parsed(hasNul(line) ? nullptr : JsonUtil::parse(line));
        JsonHash* object = parsed ? parsed->asHash() : nullptr;
        if (!object) {
            QVR_LOG_ERROR(logger(), "M2MetadataStore::load(): metadata store is corrupt - cancelling load");
            // clear drops what this load put in, so a damaged file leaves an empty store rather
            // than a partial one.
            clear();
            return false;
        }
        if (first) {
            instanceId_ = object->getString("instance_id");
            first = false;
            continue;
        }
        const std::string& name = object->getString("channel");
        JsonNode* data = object->get("data");
        // A channel line without a name or whose data is not an object fails the load the same
        // way.
        if (name.empty() || !data || !data->asHash()) {
            QVR_LOG_ERROR(logger(), "M2MetadataStore::load(): empty metadata channel name or data - cancelling load");
            clear();
            return false;
        }
        // The first entry for a name wins: a later duplicate line, or a channel already in the
        // store, is skipped.
        if (channels_.count(name) != 0)
            continue;
        // data is taken out of the parsed line rather than copied; the channel constructor then
        // drops any removal requests in it.
        std::unique_ptr<JsonNode> values(object->remove("data"));
        channels_[name] = std::make_unique<M2ChannelMetadata>(name, object->getString("marker"), std::move(values));
    }
    return true;
}

std::string M2MetadataStore::contentText() const
{
    std::ostringstream out;
    // The instance id line is written even with no channels, so a saved file always starts with
    // the line load reads as the id.
    out << "{\"instance_id\":";
    writeJsonString(out, instanceId_);
    out << "}\n";
    for (const auto& [name, channel] : channels_) {
        channel->write(out, false);
        out.put('\n');
    }
    return out.str();
}

void M2MetadataStore::save()
{
    // A failed write below keeps dirty_ set, so the next save tries again.
    if (!dirty_)
        return;
    QVR_LOG_TRACE(logger(), "M2MetadataStore::save()");
    // Replaced whole through a flushed temporary file: a crash in the middle
    // leaves the previous copy, never a truncated one.
    FileResult result = FileUtils::writeFileAtomic(path_, contentText());
    if (!result.isOk()) {
        QVR_LOG_ERROR(logger(), "cannot save metadata").addParam("file", path_).addLong("status", result.code);
        return;
    }
    dirty_ = false;
}

bool M2MetadataStore::update(const std::string& channel, const JsonHash& data, const std::string& marker)
{
    // A NUL anywhere refuses the whole update: nothing is stored, the marker is kept and the stale
    // flag is left as it was.
    if (hasNul(channel) || hasNul(marker) || holdsNul(data)) {
        QVR_LOG_ERROR(logger(), "M2MetadataStore ignoring channel data that holds a NUL byte")
            .addParam("name", channel);
        return false;
    }
    bool changed = false;
    auto found = channels_.find(channel);
    if (found != channels_.end()) {
        M2ChannelMetadata& stored = *found->second;
        // Only members that differ from the stored value are applied, and members absent from data
        // stay as stored. Example: stored {"a":1,"b":2} with data {"a":1,"b":3} applies only b.
        for (const auto& [key, value] : data.entries()) {
            const JsonNode* current = stored.getNode(key);
            if (current && current->equals(*value))
                continue;
            stored.update(key, std::unique_ptr<JsonNode>(value->clone()));
            changed = true;
            dirty_ = true;
        }
        if (changed)
            QVR_LOG_DEBUG(logger(), "M2MetadataStore updating channel").addParam("name", channel);
        // A new marker alone sets dirty_ so it gets saved, but does not make update return true.
        if (stored.getMarker() != marker) {
            stored.setMarker(marker);
            dirty_ = true;
        }
        stored.setStale(false);
        return changed;
    }
    QVR_LOG_DEBUG(logger(), "M2MetadataStore adding new channel").addParam("name", channel);
    // Built from a clone, so the constructor can take the members out without touching the
    // caller's data.
    auto added = std::make_unique<M2ChannelMetadata>(channel, marker, std::unique_ptr<JsonNode>(data.clone()));
    added->setStale(false);
    channels_[channel] = std::move(added);
    dirty_ = true;
    return true;
}

void M2MetadataStore::remove(const std::string& channel)
{
    if (channels_.erase(channel) != 0)
        dirty_ = true;
}

const M2ChannelMetadata* M2MetadataStore::find(const std::string& channel) const
{
    auto found = channels_.find(channel);
    return found == channels_.end() ? nullptr : found->second.get();
}

void M2MetadataStore::markStale(const std::string& channel)
{
    if (channel.empty()) {
        for (auto& entry : channels_)
            entry.second->setStale(true);
        return;
    }
    auto found = channels_.find(channel);
    if (found != channels_.end())
        found->second->setStale(true);
}

bool M2MetadataStore::isStale(const std::string& channel) const
{
    const M2ChannelMetadata* found = find(channel);
    // An unknown channel counts as not stale, while isEmpty counts it as empty.
    return found && found->isStale();
}

bool M2MetadataStore::isEmpty(const std::string& channel) const
{
    const M2ChannelMetadata* found = find(channel);
    return !found || found->isEmpty();
}

void M2MetadataStore::setInstanceId(const std::string& id)
{
    if (id == instanceId_)
        return;
    instanceId_ = id;
    dirty_ = true;
}

const JsonNode* M2MetadataStore::getNode(const std::string& channel, const std::string& key,
                                         const std::string& path) const
{
    const M2ChannelMetadata* found = find(channel);
    return found ? found->getNode(key, path) : nullptr;
}

std::unique_ptr<JsonHash> M2MetadataStore::getChannelData(const std::string& channel) const
{
    const M2ChannelMetadata* found = find(channel);
    return found ? found->toJson(true) : std::make_unique<JsonHash>();
}

std::string M2MetadataStore::getString(const std::string& channel, const std::string& key) const
{
    const M2ChannelMetadata* found = find(channel);
    return found ? found->getString(key) : std::string();
}

int32_t M2MetadataStore::getInt(const std::string& channel, const std::string& key) const
{
    const M2ChannelMetadata* found = find(channel);
    return found ? found->getInt(key) : 0;
}

bool M2MetadataStore::getBool(const std::string& channel, const std::string& key) const
{
    const M2ChannelMetadata* found = find(channel);
    return found && found->getBool(key);
}

std::string M2MetadataStore::getValueText(const std::string& channel, const std::string& key) const
{
    const M2ChannelMetadata* found = find(channel);
    return found ? found->getValueText(key) : std::string();
}

std::string M2MetadataStore::getMarker(const std::string& channel) const
{
    const M2ChannelMetadata* found = find(channel);
    return found ? found->getMarker() : std::string();
}

// Each exclusion reads "<channel pattern>/<key>": the part before the first slash is split by
// M2Utils::parseChannel and matched against the channel, the rest is a key to leave out. A
// matching "*" drops the whole channel; patterns without a slash are ignored. Keys from several
// matching patterns accumulate.
bool M2MetadataStore::applyExclusions(const std::string& channel, const std::vector<std::string>& exclusions,
                                      std::vector<std::string>& keys)
{
    for (const std::string& pattern : exclusions) {
        size_t slash = pattern.find('/');
        if (slash == std::string::npos)
            continue;
        std::string kind, id, suffix;
        M2Utils::parseChannel(pattern.substr(0, slash), kind, id, suffix);
        if (!M2Utils::matchChannel(channel, kind, id, suffix))
            continue;
        std::string key = pattern.substr(slash + 1);
        if (key == "*")
            return false;
        keys.push_back(key);
    }
    return true;
}

std::unique_ptr<JsonHash> M2MetadataStore::buildConfig(const std::vector<std::string>& exclusions) const
{
    auto config = std::make_unique<JsonHash>();
    // keys is fresh for each channel, so one channel's exclusions never reach the next.
    for (const auto& [name, channel] : channels_) {
        std::vector<std::string> keys;
        if (applyExclusions(name, exclusions, keys))
            config->set(name, channel->toJson(true, keys).release());
    }
    return config;
}

std::string M2MetadataStore::writeConfig(const std::vector<std::string>& exclusions) const
{
    std::ostringstream out;
    out.put('{');
    bool first = true;
    // Same selection and exclusions as buildConfig, written straight to text without building a
    // tree.
    for (const auto& [name, channel] : channels_) {
        std::vector<std::string> keys;
        if (!applyExclusions(name, exclusions, keys))
            continue;
        if (!first)
            out.put(',');
        first = false;
        writeJsonString(out, name);
        out.put(':');
        channel->write(out, true, keys);
    }
    out.put('}');
    return out.str();
}

std::unique_ptr<JsonHash> M2MetadataStore::collectData(const std::string& prefix, const std::string& suffix) const
{
    auto collected = std::make_unique<JsonHash>();
    for (const auto& [name, channel] : channels_)
        if (M2Utils::matchChannel(name, prefix, "", suffix))
            collected->set(name, channel->toJson(true).release());
    return collected;
}

void M2MetadataStore::selectKeys(const std::string& prefix, const std::string& suffix,
                                 const std::set<std::string>& keys,
                                 std::map<std::string, std::unique_ptr<JsonHash>>& out) const
{
    for (const auto& [name, channel] : channels_) {
        if (!M2Utils::matchChannel(name, prefix, "", suffix))
            continue;
        auto selected = std::make_unique<JsonHash>();
        // A matching channel holding none of the keys still appears with an empty object, and
        // replaces any entry already in out under its name.
        for (const std::string& key : keys)
            if (const JsonNode* value = channel->getNode(key))
                selected->set(key, value->clone());
        out[name] = std::move(selected);
    }
}

void M2MetadataStore::collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                                    std::set<std::string>& out) const
{
    // A channel without the key adds "", and equal texts from several channels appear once.
    for (const auto& [name, channel] : channels_)
        if (M2Utils::matchChannel(name, prefix, "", suffix))
            out.insert(channel->getValueText(key));
}

} // namespace M2
