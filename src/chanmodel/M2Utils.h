#pragma once

#include "common/JsonNode.h"

#include <string>

// Channel names: "<kind>:<id>:<suffix>". The id is empty for system-wide
// channels ("system::attributes"); the suffix is everything after the second
// colon, so it may hold further colons. Stateless: never instantiated.
class M2Utils {
public:
    virtual ~M2Utils() = default;

    static std::string makeChannel(const std::string& kind, const std::string& id, const std::string& suffix);
    // Kind "nodrik"; an empty id stands for the device's own uid.
    static std::string deviceChannel(const std::string& suffix, const std::string& id = std::string());
    static std::string peerChannel(const std::string& id);
    static std::string overlayChannel(const std::string& id);

    // The text between the first and second colon (to the end without a
    // second colon); empty without a colon.
    static std::string channelId(const std::string& name);
    // False, with nothing assigned, without a colon; false, with only kind
    // assigned, when no second colon follows the first.
    static bool parseChannel(const std::string& name, std::string& kind, std::string& id, std::string& suffix);
    // Empty prefix and suffix always hold; a non-empty id must appear as ":id:".
    static bool matchChannel(const std::string& name, const std::string& prefix, const std::string& id,
                             const std::string& suffix);
    // The members of an object whose names match, sorted by name; empty for
    // any other node. The nodes stay owned by `channels`.
    static JsonNode::ConstSelection queryChannels(const JsonNode& channels, const std::string& prefix,
                                                  const std::string& id, const std::string& suffix);
    static JsonNode::Selection queryChannels(JsonNode& channels, const std::string& prefix, const std::string& id,
                                             const std::string& suffix);
};
