#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "device/DeviceUtils.h"
#include "support/TempDir.h"

namespace {

// The platform code finds a port's bus through the link texts of sysfs, which
// are relative and often dangling outside the real tree.
TEST(DeviceUtilsReadLinkTest, GivesTheLinkTextAsItIsWithoutFollowingIt)
{
    testsupport::TempDir dir;
    const std::string link = dir.file("eth0");
    ASSERT_EQ(0, symlink("../../devices/pci0000:00/0000:00:03.0/net/eth0", link.c_str()));

    std::string target = "old";
    EXPECT_TRUE(DeviceUtils::readLink(link, target));
    EXPECT_EQ("../../devices/pci0000:00/0000:00:03.0/net/eth0", target);
}

TEST(DeviceUtilsReadLinkTest, LeavesTheTextAloneWhenThereIsNoLink)
{
    testsupport::TempDir dir;
    const std::string file = dir.write("plain", "x");
    for (const std::string& path : {file, dir.file("missing"), std::string()}) {
        std::string target = "old";
        EXPECT_FALSE(DeviceUtils::readLink(path, target)) << path;
        EXPECT_EQ("old", target) << path;
    }
}

} // namespace
