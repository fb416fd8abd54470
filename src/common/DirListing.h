#pragma once

#include <cstdint>
#include <string>

#include "common/FileResult.h"
#include "common/StringArg.h"

// The entries of one directory by kind, in the order the directory yields
// them, without "." and "..". A link whose text cannot be read is left out;
// a link to a missing target, or to anything but a file or directory, goes to
// `others`. Relative link texts are resolved against the listed directory.
class DirListing {
public:
    explicit DirListing(const StringArg& path);

    bool isOk() const { return isSuccessCode(status); }

    std::string path;
    uint32_t status = FileStatus::Success;
    StringList dirs;
    StringList files;
    StringList symDirs;
    StringList symFiles;
    StringList others;
};
