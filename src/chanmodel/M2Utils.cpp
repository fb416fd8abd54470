#include "chanmodel/M2Utils.h"

#include "device/DeviceUtils.h"

std::string M2Utils::makeChannel(const std::string& kind, const std::string& id, const std::string& suffix)
{
    return kind + ":" + id + ":" + suffix;
}

std::string M2Utils::deviceChannel(const std::string& suffix, const std::string& id)
{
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

std::string M2Utils::channelId(const std::string& name)
{
    size_t first = name.find(':');
    if (first == std::string::npos)
        return std::string();
    size_t second = name.find(':', first + 1);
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
    return id.empty() || name.find(":" + id + ":") != std::string::npos;
}

JsonNode::ConstSelection M2Utils::queryChannels(const JsonNode& channels, const std::string& prefix,
                                                const std::string& id, const std::string& suffix)
{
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
