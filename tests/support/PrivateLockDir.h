#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "support/TempDir.h"

// Include in one file of a test program that takes file locks: the program
// then locks in a temporary directory of its own instead of the host's
// "/tmp/lock", which a running daemon shares. The lock directory is fixed on
// its first use, so it is chosen while the program starts, before any test.
namespace testsupport {

inline const std::string& privateLockDir()
{
    static TempDir dir;
    return dir.path();
}

inline const bool privateLockDirChosen = (setenv("QVR_LOCK_DIR", privateLockDir().c_str(), 1), true);

} // namespace testsupport

TEST(PrivateLockDir, LocksStayInTheProgramsOwnDirectory)
{
    EXPECT_EQ(FileUtils::lockDir(), testsupport::privateLockDir() + "/");
}
