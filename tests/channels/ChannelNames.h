#pragma once

// Channel names in test texts: "<own>" stands for the device's uid and
// "<pri>" for its HA primary's, so that the cases read as the names do.

#include <string>
#include <utility>

namespace testsupport {

inline const std::string kHaPrimaryUid = "BHI@32473#dev9";

inline std::string withUids(std::string text, const std::string& ownUid)
{
    for (const auto& [mark, uid] : {std::pair<std::string, std::string> {"<own>", ownUid}, {"<pri>", kHaPrimaryUid}})
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
            text.replace(at, mark.size(), uid);
    return text;
}

} // namespace testsupport
