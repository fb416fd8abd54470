#pragma once

// The names the host network manager gives a link's port group. The index n
// is used when above 0; otherwise the link's ordinal among the links of its
// role and port type.
//
// Inline: the link monitors name a multi-interface link by its bridge without
// linking the host network library, which the daemon takes whole.

#include <string>
#include <vector>

#include "device/PlatformConfig.h"

namespace portgroupnames {

constexpr const char* kOverlayStem = "ovl";
constexpr const char* kBridgeStem = "hipbr";
constexpr const char* kTapStem = "hip";

inline int index(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return n > 0 ? n : link.getOrdinal(platform);
}

inline std::string indexed(const char* stem, const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return stem + std::to_string(index(platform, link, n));
}

// The index of a port-group namespace name ("ovl" and a decimal from 1,
// written as the rules write it); 0 for any other name.
inline int overlayIndexOf(const std::string& name)
{
    const std::string stem = kOverlayStem;
    const std::string digits = name.substr(0, stem.size()) == stem ? name.substr(stem.size()) : std::string();
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoi(digits);
}

} // namespace portgroupnames

// "underlay" (index below 2) or "underlay<i>" for a "shared" link of several
// interfaces, "hipbr<i>" for a "device" link, else "".
inline std::string getBridgeName(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    if (link.getRole() == "shared") {
        std::vector<std::string> interfaces;
        link.getInterfaceNames(interfaces);
        if (interfaces.size() < 2)
            return std::string();
        int i = portgroupnames::index(platform, link, n);
        return i < 2 ? std::string("underlay") : "underlay" + std::to_string(i);
    }
    return link.getRole() == "device" ? portgroupnames::indexed(portgroupnames::kBridgeStem, platform, link, n)
                                      : std::string();
}

// "ovl<i>" for a "device" link, else "".
inline std::string getOverlayIfName(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return link.getRole() == "device" ? portgroupnames::indexed(portgroupnames::kOverlayStem, platform, link, n)
                                      : std::string();
}

// "hip<i>" for a "device" link, else "".
inline std::string getHipIfName(const PlatformConfig& platform, const PlatformLink& link, int n)
{
    return link.getRole() == "device" ? portgroupnames::indexed(portgroupnames::kTapStem, platform, link, n)
                                      : std::string();
}
