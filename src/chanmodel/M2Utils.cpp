/*
 * Builds and takes apart channel names of the form "<kind>:<id>:<suffix>", selects the channels of
 * a JSON object by prefix, id and suffix, and checks peer ids. peerIdText and peerIdOfChannel both
 * go through parsePeerId, so ids read from values and from channel names meet one rule.
 */
#include "chanmodel/M2Utils.h"

#include <charconv>

#include "device/DeviceUtils.h"

std::string M2Utils::makeChannel(const std::string& kind, const std::string& id, const std::string& suffix)
{
    return kind + ":" + id + ":" + suffix;
}

std::string M2Utils::deviceChannel(const std::string& suffix, const std::string& id)
{
    // An empty id gives the own device channel, e.g. deviceChannel("attributes") is "nodrik:<own
    // uid>:attributes".
    return makeChannel("nodrik", id.empty() ? DeviceUtils::getBHI_UID() : id, suffix);
}

std::string M2Utils::peerChannel(const std::string& id)
{
    return makeChannel("peer", id, "attributes");
}

std::string M2Utils::overlayChannel(const std::string& id)
{
    return makeChannel("overlay", id, "attributes");
}

bool M2Utils::parsePeerId(std::string_view text, int64_t& out)
{
    // The digit check turns away signs and blanks before from_chars sees them; "0" passes alone,
    // "07" does not.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos ||
        (text[0] == '0' && text.size() > 1))
        return false;
    int64_t value = 0;
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An over-long digit run fails in from_chars as out of range, and a fitting one above
    // kMaxPeerId, such as 2147483648, fails the bound; out is only written on success.
    if (error != std::errc() || stop != text.data() + text.size() || value > kMaxPeerId)
        return false;
    out = value;
    return true;
}

std::string M2Utils::peerIdText(const JsonNode* value)
{
    const JsonString* string = value ? value->asString() : nullptr;
    const JsonNum* number = value ? value->asNum() : nullptr;
    // The text is returned as given, not re-spelt from the number, which is why parsePeerId admits
    // one spelling per number.
    const std::string text = string ? string->value() : number ? number->text() : std::string();
    int64_t id = 0;
    return parsePeerId(text, id) ? text : std::string();
}

bool M2Utils::peerIdOfChannel(const std::string& name, int64_t& out)
{
    return parsePeerId(channelId(name), out);
}

std::string M2Utils::channelId(const std::string& name)
{
    size_t first = name.find(':');
    if (first == std::string::npos)
        return std::string();
    size_t second = name.find(':', first + 1);
    // Without a second colon the rest is the id: "peer:12" gives "12", while "system::attributes"
    // gives "".
    if (second == std::string::npos)
        return name.substr(first + 1);
    return name.substr(first + 1, second - first - 1);
}

bool M2Utils::parseChannel(const std::string& name, std::string& kind, std::string& id, std::string& suffix)
{
    size_t first = name.find(':');
    if (first == std::string::npos)
        return false;
    kind = name.substr(0, first);
    // "a:" fails here with kind already set to "a".
    if (first + 1 >= name.size())
        return false;
    size_t second = name.find(':', first + 1);
    if (second == std::string::npos)
        return false;
    id = name.substr(first + 1, second - first - 1);
    suffix = name.substr(second + 1);
    return true;
}

bool M2Utils::matchChannel(const std::string& name, const std::string& prefix, const std::string& id,
                           const std::string& suffix)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    if (suffix.size() > name.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    // Searching for ":id:" keeps id "1" from matching inside "peer:12:attributes".
    return id.empty() || name.find(":" + id + ":") != std::string::npos;
}

JsonNode::ConstSelection M2Utils::queryChannels(const JsonNode& channels, const std::string& prefix,
                                                const std::string& id, const std::string& suffix)
{
    // Only an object has named members to select.
    if (channels.type() != JSON_HASH)
        return {};
    return channels.select([&](const std::string& name) { return matchChannel(name, prefix, id, suffix); });
}

JsonNode::Selection M2Utils::queryChannels(JsonNode& channels, const std::string& prefix, const std::string& id,
                                           const std::string& suffix)
{
    if (channels.type() != JSON_HASH)
        return {};
    return channels.select([&](const std::string& name) { return matchChannel(name, prefix, id, suffix); });
}
