// Facts the device reports about itself, read from its configuration directory.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "device/DeviceUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "device/DeviceDirectory.h"
#include "support/PrivateLockDir.h"

namespace {

using DeviceDescription = devicetest::DeviceDirectoryTest;

// Lines are trimmed and blank ones dropped; the second hf-2 collapses into the set, which keeps
// the names sorted.
TEST_F(DeviceDescription, HotfixListHoldsTrimmedDistinctNames)
{
    dir().write("qvr_hotfix_list", "  hf-2 \n\nhf-1\n\thf-2\n   \n");
    EXPECT_EQ(DeviceUtils::loadHotfixList(), (std::set<std::string> {"hf-1", "hf-2"}));
    EXPECT_EQ(DeviceUtils::getHotfixListJson()->toJson(), "[\"hf-1\",\"hf-2\"]");
}

TEST_F(DeviceDescription, MissingHotfixListIsEmpty)
{
    // TRACE level is needed to see that a missing list logs exactly one line, with the expected
    // path.
    testsupport::LogCapture capture(BasicLog::TRACE);
    EXPECT_TRUE(DeviceUtils::loadHotfixList().empty());
    EXPECT_EQ(capture.lines(),
              std::vector<std::string> {"TRACE no hotfix list file found: path=" + dir().file("qvr_hotfix_list")});
    EXPECT_EQ(DeviceUtils::getHotfixListJson()->toJson(), "[]");
}

TEST_F(DeviceDescription, InstallDateIsSoughtUntilFoundThenKept)
{
    // The date is cached for the process once found, so this runs in a child.
    auto result = testsupport::runInChild([this] {
        testsupport::LogCapture capture;
        std::string record = dir().file("firmware_install_record");
        // Each result is bracketed on stdout so the parent can see empty values; captured log
        // lines are printed after all the calls.
        std::printf("[%s]\n", DeviceUtils::getFirmwareInstallDate().c_str());
        // Neither line yields a date, so this call and the next each log an error and return
        // empty, which shows a miss is not cached.
        dir().write("firmware_install_record", "no date here\n2021-03-03=x\n");
        std::printf("[%s]\n", DeviceUtils::getFirmwareInstallDate().c_str());
        std::printf("[%s]\n", DeviceUtils::getFirmwareInstallDate().c_str());
        // This line yields 2021-03-03, which is logged once at INFO and then kept.
        dir().write("firmware_install_record", "2021-03-03=KTR-4.2=extra\n");
        std::printf("[%s]\n", DeviceUtils::getFirmwareInstallDate().c_str());
        // The cached date wins, so this newer record has no effect.
        dir().write("firmware_install_record", "2022-01-01=KTR-4.3\n");
        std::printf("[%s]\n", DeviceUtils::getFirmwareInstallDate().c_str());
        for (const std::string& line : capture.lines())
            std::printf("%s\n", line.c_str());
    });
    std::string record = "file=" + dir().file("firmware_install_record");
    EXPECT_EQ(result.out, "[]\n[]\n[]\n[2021-03-03]\n[2021-03-03]\n"
                          "INFO Unable to read firmware install record: " +
                              record +
                              "\n"
                              "ERROR no installation date found in firmware install record: " +
                              record +
                              "\n"
                              "ERROR no installation date found in firmware install record: " +
                              record +
                              "\n"
                              "INFO DeviceUtils: firmware installation date: date=2021-03-03\n");
}

TEST_F(DeviceDescription, FirmwareFilesCanBeNamedByTheEnvironment)
{
    // Both files lie outside the configuration directory and are reachable only through the
    // environment variables set in the child.
    std::string record = dir().write("elsewhere/install", "2020-12-24=r1\n");
    std::string revision = dir().write("elsewhere/rev", "4.2.0-17\n");
    // setenv runs in the child, so the variables and any cached values stay out of the parent
    // process and later tests.
    auto result = testsupport::runInChild([&record, &revision] {
        setenv("FIRMWARE_INSTALL_FILE", record.c_str(), 1);
        setenv("FIRMWARE_REV_FILE", revision.c_str(), 1);
        std::printf("%s %s\n", DeviceUtils::getFirmwareInstallDate().c_str(), DeviceUtils::getFirmwareRev().c_str());
    });
    EXPECT_EQ(result.out, "2020-12-24 4.2.0-17\n");
}

TEST_F(DeviceDescription, FirmwareRevisionIsTheWholeFile)
{
    auto result = testsupport::runInChild([this] {
        testsupport::LogCapture capture;
        std::printf("[%s]\n", DeviceUtils::getFirmwareRev().c_str());
        // Absent is the application edition's normal case; present but
        // unreadable is an error.
        std::filesystem::create_directory(dir().file("firmware_revision"));
        // A directory where the file should be makes the read fail, which is logged as an error
        // rather than the INFO an absent file gets.
        std::printf("[%s]\n", DeviceUtils::getFirmwareRev().c_str());
        std::filesystem::remove(dir().file("firmware_revision"));
        dir().write("firmware_revision", "KTR-4.2\nbuild 17\n");
        // The whole content comes back, with the inner newline kept and only the final newline
        // dropped.
        std::printf("[%s]\n", DeviceUtils::getFirmwareRev().c_str());
        for (const std::string& line : capture.lines())
            std::printf("%s\n", line.c_str());
    });
    EXPECT_EQ(result.out, "[]\n[]\n[KTR-4.2\nbuild 17]\n"
                          "INFO Unable to read firmware revision file: filename=" +
                              dir().file("firmware_revision") +
                              "\nERROR Unable to read firmware revision file: filename=" +
                              dir().file("firmware_revision") + "\nINFO firmware revision: : rev=KTR-4.2\nbuild 17\n");
}

TEST_F(DeviceDescription, VersionIsReadOnEveryCall)
{
    // With no version file the version is empty and no comparison succeeds, even against 0.0.0.
    EXPECT_EQ(DeviceUtils::getVersion(), "");
    EXPECT_FALSE(DeviceUtils::firmwareVersionAtLeast("0.0.0"));
    // The file is written after the first call and seen by the next, so the version is not cached.
    dir().write("version", "2.4.1\n");
    EXPECT_EQ(DeviceUtils::getVersion(), "2.4.1");
    EXPECT_TRUE(DeviceUtils::firmwareVersionAtLeast("2.4.0"));
    EXPECT_FALSE(DeviceUtils::firmwareVersionAtLeast("2.5.0"));
}

TEST_F(DeviceDescription, HipOptionsComeFromHipConf)
{
    struct Case {
        const char* hipConf; // nullptr: no file
        const char* options;
    };
    // Defaults are 60 and 0, and unrelated keys such as udp_port are ignored. Leading digits are
    // taken, so 20s gives 20; empty, non-numeric or out-of-range values fall back to the default,
    // as 99999999999 does to 0.
    const Case cases[] = {
        {nullptr, "{\"peer_autoconnect_interval\":60,\"relay_probe_interval\":0}"},
        {"udp_port=10500\n", "{\"peer_autoconnect_interval\":60,\"relay_probe_interval\":0}"},
        {"peer_autoconnect_interval=30\nrelay_probe_interval=15\n",
         "{\"peer_autoconnect_interval\":30,\"relay_probe_interval\":15}"},
        {"peer_autoconnect_interval=\nrelay_probe_interval=20s\n",
         "{\"peer_autoconnect_interval\":60,\"relay_probe_interval\":20}"},
        {"peer_autoconnect_interval=soon\nrelay_probe_interval=99999999999\n",
         "{\"peer_autoconnect_interval\":60,\"relay_probe_interval\":0}"},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir().file("hip.conf"));
        if (c.hipConf != nullptr)
            dir().write("hip.conf", c.hipConf);
        JsonHash object;
        object.setInt("hip_options", 1);
        object.setString("model", "APPkv");
        // Replaces the integer hip_options member with an object and leaves the other members; the
        // output lists keys in sorted order.
        DeviceUtils::getHipOptions(object);
        EXPECT_EQ(object.toJson(), std::string("{\"hip_options\":") + c.options + ",\"model\":\"APPkv\"}")
            << (c.hipConf ? c.hipConf : "(no file)");
    }
}

TEST_F(DeviceDescription, CloudAttributesBecomeAJsonObject)
{
    std::string json = "untouched";
    // With no file the call returns false and leaves json as it was.
    EXPECT_FALSE(DeviceUtils::getCloudAttributes(json));
    EXPECT_EQ(json, "untouched");

    dir().write("cloud_attributes", "a=b\n");
    ASSERT_TRUE(DeviceUtils::getCloudAttributes(json));
    EXPECT_EQ(json, "{\"a\":\"b\"}");

    // Keys come out sorted, and the quotes and the backslash in the value are escaped for JSON;
    // the value holds a literal backslash before now, not a line break.
    dir().write("cloud_attributes", "zone=eu-1\nlabel=say \"hi\"\\now\n");
    ASSERT_TRUE(DeviceUtils::getCloudAttributes(json));
    EXPECT_EQ(json, "{\"label\":\"say \\\"hi\\\"\\\\now\",\"zone\":\"eu-1\"}");
}

} // namespace
