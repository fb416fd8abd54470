#include <gtest/gtest.h>

#include "device/DeviceUtils.h"

namespace {

struct VersionCase {
    const char* version;
    const char* minimum;
    bool atLeast;
};

TEST(DeviceUtilsVersion, VersionAtLeastNeedsThreeNumbersEach)
{
    const VersionCase cases[] = {
        {"2.1.0", "2.1.0", true},    {"2.0.9", "2.1.0", false},    {"3.0.0", "2.9.9", true},
        {"2.1.10", "2.1.9", true},   {"2.1", "2.1.0", false},      {"2.1.0", "2.1", false},
        {"2.1.0.1", "2.1.0", false}, {"2.1.0-rc1", "2.1.0", true}, {"", "0.0.0", false},
    };
    for (const VersionCase& c : cases)
        EXPECT_EQ(DeviceUtils::versionAtLeast(c.version, c.minimum), c.atLeast) << c.version << " >= " << c.minimum;
}

TEST(DeviceUtilsVersion, CompareVersionsPadsShorterWithZeros)
{
    struct Case {
        const char* a;
        const char* b;
        int result;
    };
    const Case cases[] = {
        {"1.2", "1.2.0", 0},   {"1.10", "1.9", 1}, {"1.9", "1.10", -1},
        {"1.2.0.1", "1.2", 1}, {"", "0", 0},       {"2", "10", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceUtils::compareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

TEST(DeviceUtilsVersion, BytesToHexWritesUpperCasePairsJoinedByDash)
{
    const uint8_t three[] = {0x0a, 0xff, 0x00};
    const uint8_t one[] = {0x05};
    EXPECT_EQ(DeviceUtils::bytesToHex(three, 3), "0A-FF-00");
    EXPECT_EQ(DeviceUtils::bytesToHex(one, 1), "05");
    EXPECT_EQ(DeviceUtils::bytesToHex(one, 0), "");
}

TEST(DeviceUtilsVersion, HexToBytesReadsPairsAndSkipsInvalidOnes)
{
    uint8_t out[8] = {};
    ASSERT_EQ(DeviceUtils::hexToBytes("0x0aFF10", out, 3), 3);
    EXPECT_EQ(out[0], 0x0a);
    EXPECT_EQ(out[1], 0xff);
    EXPECT_EQ(out[2], 0x10);

    // "zz" is skipped without writing a byte.
    uint8_t skipped[8] = {};
    ASSERT_EQ(DeviceUtils::hexToBytes("01zz02", skipped, 3), 2);
    EXPECT_EQ(skipped[0], 0x01);
    EXPECT_EQ(skipped[1], 0x02);

    // Stops at the maximum.
    uint8_t limited[8] = {};
    EXPECT_EQ(DeviceUtils::hexToBytes("010203", limited, 2), 2);
    EXPECT_EQ(limited[2], 0);
}

TEST(DeviceUtilsVersion, HexToBytesRejectsShortOrOddInput)
{
    uint8_t out[8] = {};
    EXPECT_EQ(DeviceUtils::hexToBytes(nullptr, out, 1), -1);
    EXPECT_EQ(DeviceUtils::hexToBytes("01", nullptr, 1), -1);
    EXPECT_EQ(DeviceUtils::hexToBytes("01", out, 4), -1); // fewer characters than the maximum
    EXPECT_EQ(DeviceUtils::hexToBytes("01020", out, 5), -1); // ends inside a pair
}

} // namespace
