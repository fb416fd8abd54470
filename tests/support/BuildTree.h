#pragma once

#include <string>

namespace testsupport {

// The build tree the running test program belongs to, for tests that start
// its other programs: QVR_BUILD_DIR when set (CTest sets it), else the
// nearest folder above the program that holds CMakeCache.txt. "" when there
// is none.
std::string buildDir();

// The source tree of that build, for files the tests read from it (scripts,
// golden texts): QVR_SOURCE_DIR when set, else the one the build's
// CMakeCache.txt names. "" when there is none.
std::string sourceDir();

} // namespace testsupport
