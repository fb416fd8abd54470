#pragma once

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/DirListing.h"

// Helpers of the log-file tests.
namespace logtest {

// Names of the files and directories in a directory, sorted.
inline std::vector<std::string> entriesOf(const std::string& dir)
{
    DirListing listing(dir);
    std::vector<std::string> names;
    for (const StringList* list : {&listing.files, &listing.dirs})
        for (int i = 0; i < list->size(); ++i)
            names.push_back(list->at(i));
    std::sort(names.begin(), names.end());
    return names;
}

// Log lines with their time stamp replaced by "T": "[INFO T] text".
inline std::string withoutTimes(const std::string& text)
{
    static const std::regex stamp(R"(\[(\w+) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\])");
    return std::regex_replace(text, stamp, "[$1 T]");
}

} // namespace logtest
