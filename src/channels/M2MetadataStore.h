#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "channels/M2ChannelMetadata.h"

namespace M2 {

// The device's replica of the server's channels, saved in m2_cache: a first
// line {"instance_id":..} and one line {"channel":..,"marker":..,"data":{..}}
// per channel in name order. No lock of its own: its owner serialises access.
//
// Exclusion patterns ("<kind>:<id>:<suffix>/<key>") leave keys out of the
// configuration views; a key part "*" leaves the whole channel out, an empty
// kind, id or suffix matches any.
class M2MetadataStore {
public:
    using Channels = std::map<std::string, std::unique_ptr<M2ChannelMetadata>>;

    explicit M2MetadataStore(std::string path);
    M2MetadataStore(const M2MetadataStore& other);
    M2MetadataStore& operator=(const M2MetadataStore&) = delete;
    virtual ~M2MetadataStore() = default;

    std::unique_ptr<M2MetadataStore> clone() const;

    // Empties instance id and channels; the dirty flag stays as it was.
    void clear();
    // Adds the file's channels to the store (an existing channel keeps its
    // values). A file that is not one JSON object per line empties the store.
    bool load();
    // Replaces the file whole when dirty; on any failure the store stays dirty.
    void save();

    // True when a value changed or the channel is new; a marker change alone
    // only makes the store dirty. The channel is no longer stale afterwards.
    bool update(const std::string& channel, const JsonHash& data, const std::string& marker);
    void remove(const std::string& channel);
    const M2ChannelMetadata* find(const std::string& channel) const;
    // An empty name marks every channel.
    void markStale(const std::string& channel);
    bool isStale(const std::string& channel) const;
    bool isEmpty(const std::string& channel) const;

    const std::string& getPath() const { return path_; }
    const std::string& getInstanceId() const { return instanceId_; }
    void setInstanceId(const std::string& id);
    bool isDirty() const { return dirty_; }
    const Channels& channels() const { return channels_; }

    const JsonNode* getNode(const std::string& channel, const std::string& key,
                            const std::string& path = std::string()) const;
    std::unique_ptr<JsonHash> getChannelData(const std::string& channel) const;
    std::string getString(const std::string& channel, const std::string& key) const;
    int32_t getInt(const std::string& channel, const std::string& key) const;
    bool getBool(const std::string& channel, const std::string& key) const;
    std::string getValueText(const std::string& channel, const std::string& key) const;
    std::string getMarker(const std::string& channel) const;

    std::unique_ptr<JsonHash> buildConfig(const std::vector<std::string>& exclusions) const;
    // buildConfig's content as compact JSON text.
    std::string writeConfig(const std::vector<std::string>& exclusions) const;
    // Copies of the values of every channel matching kind prefix and suffix.
    std::unique_ptr<JsonHash> collectData(const std::string& prefix, const std::string& suffix) const;
    void selectKeys(const std::string& prefix, const std::string& suffix, const std::set<std::string>& keys,
                    std::map<std::string, std::unique_ptr<JsonHash>>& out) const;
    // getValueText of the key in every matching channel, "" included.
    void collectValues(const std::string& prefix, const std::string& suffix, const std::string& key,
                       std::set<std::string>& out) const;

private:
    // False when a "*" pattern leaves the channel out; otherwise the keys
    // to leave out in `keys`.
    static bool applyExclusions(const std::string& channel, const std::vector<std::string>& exclusions,
                                std::vector<std::string>& keys);
    std::string contentText() const;
    bool loadLines(std::istream& in);

    const std::string path_;
    std::string instanceId_;
    Channels channels_;
    bool dirty_ = false;
};

} // namespace M2
