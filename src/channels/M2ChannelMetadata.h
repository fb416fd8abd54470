#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/JsonNode.h"

// One cached channel: the server's marker and the channel's values by key.
// A value that is an object with an "unset" member is a removal request and
// is never stored. Lookups answer null, "", 0 or false for an absent key or a
// value of another type.
class M2ChannelMetadata {
public:
    using Values = std::map<std::string, std::unique_ptr<JsonNode>>;

    explicit M2ChannelMetadata(std::string name);
    // The members of an object node become the values (removal requests
    // dropped); any other node gives none.
    M2ChannelMetadata(std::string name, std::string marker, std::unique_ptr<JsonNode> data);
    M2ChannelMetadata(const M2ChannelMetadata& other);
    // Keeps its own stale flag.
    M2ChannelMetadata& operator=(const M2ChannelMetadata& other);
    virtual ~M2ChannelMetadata() = default;

    // Same name and the same values; marker and stale flag are not compared.
    bool operator==(const M2ChannelMetadata& other) const;

    // Stores the node under the key, or erases the key for a removal request.
    void update(const std::string& key, std::unique_ptr<JsonNode> node);

    const std::string& getName() const { return name_; }
    const Values& values() const { return data_; }
    // The value, or with a path the node at that path inside it.
    const JsonNode* getNode(const std::string& key, const std::string& path = std::string()) const;
    const std::string& getString(const std::string& key) const;
    int32_t getInt(const std::string& key) const;
    bool getBool(const std::string& key) const;
    const JsonArray* getArray(const std::string& key) const;
    const JsonHash* getHash(const std::string& key) const;
    std::string getValueText(const std::string& key) const;

    // Copies of the values without the excluded keys; unless dataOnly,
    // wrapped as {"channel":..,"marker":..,"data":{..}}.
    std::unique_ptr<JsonHash> toJson(bool dataOnly, const std::vector<std::string>& excludedKeys = {}) const;
    // The m2_cache line (without its line feed), or with dataOnly the object
    // of the values. Every string is JSON-escaped.
    void write(std::ostream& out, bool dataOnly, const std::vector<std::string>& excludedKeys = {}) const;
    std::string toString() const;

    bool isStale() const { return stale_; }
    void setStale(bool stale) { stale_ = stale; }
    const std::string& getMarker() const { return marker_; }
    void setMarker(const std::string& marker) { marker_ = marker; }
    bool isEmpty() const { return data_.empty(); }

    // An object with an "unset" member: a request to remove the key.
    static bool isRemoval(const JsonNode& node);

private:
    void copyValues(const M2ChannelMetadata& other);

    std::string name_;
    std::string marker_;
    Values data_;
    bool stale_ = true;
};

// A JSON string literal of the text, quotes included.
void writeJsonString(std::ostream& out, const std::string& text);
