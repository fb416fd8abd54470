#pragma once

#include "common/JsonNode.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class MapServerInfo;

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

    // The one rule for a peer id, wherever it is read (the device's own
    // included): decimal digits without sign, blank or leading zero, from 0
    // to 2147483647 (the HA rewriting reads it as a 32-bit signed number).
    // Its text names the peer channel, so no other spelling of the same
    // number may pass: "-0", "+2", " 2" and "02" would name no peer.
    static constexpr int64_t kMaxPeerId = 2147483647;
    static bool parsePeerId(std::string_view text, int64_t& out);
    // A peer id as the server sends it, a JSON integer or a string of those
    // digits, as its text; "" for any other value or none.
    static std::string peerIdText(const JsonNode* value);
    // The peer id of a channel name ("peer:<id>:attributes"); false when the
    // id field is none.
    static bool peerIdOfChannel(const std::string& name, int64_t& out);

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

    // ---- Server discovery and the peer certificate store (library qvr_channels) ----

    // Appends the servers to try, in order: "mapconfig.static" (when it is not
    // empty) or else DNS SRV records of the search domains, then
    // "mapconfig.cached".
    static void getMapServers(std::vector<MapServerInfo>& servers);
    // Appends "domain_name" (when not empty) and the "domain"/"search" words
    // of the resolver file, each once.
    static void getDefaultDomains(std::vector<std::string>& domains, const std::string& path);
    static void loadServerConfig(const std::string& path, std::vector<MapServerInfo>& servers);
    // A key that loadServerConfig reads: a server address key (by its
    // prefix) or one of the client identity settings.
    static bool isServerConfigKey(const std::string& key);
    // One SRV answer line; inserted after the servers of lower or equal priority.
    static void parseSrvRecord(const std::string& line, std::vector<MapServerInfo>& servers);
    // The answer section of dig's output, each line through parseSrvRecord.
    static void parseDigOutput(const std::string& output, std::vector<MapServerInfo>& servers);
    // The file becomes the one line "map_uri=<uri>".
    static void saveConfig(const std::string& path, const std::string& uri);
    // "peer_certs/<name>" of the configuration directory, for a name of
    // exactly 40 lower-case hexadecimal digits (a certificate digest); "" for
    // any other name, which could lead out of the store.
    static std::string peerCertPath(const std::string& name);
    // SHA-1 of the file's bytes, 40 lower-case hexadecimal digits; "" when the
    // file cannot be read.
    static std::string getFingerprint(const std::string& path);
};
