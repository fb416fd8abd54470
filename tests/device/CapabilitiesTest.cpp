/*
 * Checks the process-wide set of device capability names kept by DeviceUtils: its default contents
 * and their sorted JSON form, the trace log written while loading, adding and removing names,
 * prefix and substring queries, and reloading once the set is empty. The fixture empties the set
 * before each test, so each test starts from a fresh load. The last test feeds
 * addCapabilitiesFromFile a temporary file and then a missing one.
 */
#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "device/Capabilities.h"
#include "device/DeviceUtils.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// The 22 names the application edition loads, in the ascending order the JSON array must list
// them.
const char* const kAllCapabilities =
    "[\"block\",\"check_online\",\"devices_basic\",\"dg_aware\",\"diag\",\"diag_check_sas\","
    "\"diag_pcap\",\"diag_ping\",\"diag_ping_peers\",\"diag_report\",\"esp_encryption\",\"esp_gcm\","
    "\"eth\",\"hipopt.port\",\"lsi_prefix\",\"m2\",\"net_devices\",\"port_stats\",\"reboot\","
    "\"relay_probes\",\"revoke\",\"support_bundle\"]";

class Capabilities : public ::testing::Test {
protected:
    // The set is process-wide: emptying it makes the next operation reload it.
    void SetUp() override { DeviceUtils::removeCapabilitiesWithPrefix(""); }
};

TEST_F(Capabilities, ApplicationEditionAnnouncesItsNamesInAscendingOrder)
{
    EXPECT_EQ(DeviceUtils::getCapabilitiesJson()->toJson(), kAllCapabilities);
}

TEST_F(Capabilities, LoadingLogsEveryNameInLoadOrder)
{
    testsupport::LogCapture capture(BasicLog::TRACE);
    DeviceUtils::loadCapabilities();
    std::vector<std::string> lines = capture.lines();
    // One trace line per loaded name, 22 as in kAllCapabilities; load order differs from the
    // sorted JSON order, starting at check_online and ending at block.
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines.front(), "TRACE loadCapabilities adding item: name=check_online");
    EXPECT_EQ(lines.back(), "TRACE loadCapabilities adding item: name=block");
    EXPECT_EQ(capture.messages().front().logger, "nkcommon");
}

TEST_F(Capabilities, PrefixRemovalErasesTheWholeFamilyOnce)
{
    // Removes the six names that start with diag; the repeat finds none and returns false, and
    // because 16 names remain the set is not reloaded.
    EXPECT_TRUE(DeviceUtils::removeCapabilitiesWithPrefix("diag"));
    EXPECT_FALSE(DeviceUtils::removeCapabilitiesWithPrefix("diag"));
    EXPECT_EQ(DeviceUtils::getCapabilitiesJson()->toJson(),
              "[\"block\",\"check_online\",\"devices_basic\",\"dg_aware\",\"esp_encryption\",\"esp_gcm\","
              "\"eth\",\"hipopt.port\",\"lsi_prefix\",\"m2\",\"net_devices\",\"port_stats\",\"reboot\","
              "\"relay_probes\",\"revoke\",\"support_bundle\"]");
}

TEST_F(Capabilities, AddAndRemoveReportWhetherTheSetChanged)
{
    // Adding a name already present reports false, since the set does not change.
    EXPECT_FALSE(DeviceUtils::addCapability("eth"));
    EXPECT_TRUE(DeviceUtils::addCapability("wifi"));
    EXPECT_TRUE(DeviceUtils::hasCapability("wifi"));
    EXPECT_TRUE(DeviceUtils::removeCapability("wifi"));
    EXPECT_FALSE(DeviceUtils::removeCapability("wifi"));
    EXPECT_FALSE(DeviceUtils::hasCapability("wifi"));
    EXPECT_EQ(DeviceUtils::getCapabilitiesJson()->toJson(), kAllCapabilities);

    // Substring match, not prefix: ping_p lies inside diag_ping_peers.
    EXPECT_TRUE(DeviceUtils::hasCapabilityContaining("ping_p"));
    EXPECT_FALSE(DeviceUtils::hasCapabilityContaining("wifi"));
}

TEST_F(Capabilities, EmptiedSetIsReloadedByTheNextOperation)
{
    // Names come from a copy taken up front, so removing them does not disturb the loop.
    std::unique_ptr<JsonArray> all = DeviceUtils::getCapabilitiesJson();
    for (const JsonNode* name : *all)
        ASSERT_TRUE(DeviceUtils::removeCapability(name->stringValue()));
    // The last removal left the set empty, so this query reloads it and block is present again.
    EXPECT_TRUE(DeviceUtils::hasCapability("block"));
    EXPECT_EQ(DeviceUtils::getCapabilitiesJson()->toJson(), kAllCapabilities);
}

TEST(CapabilitiesFile, TrimmedNonEmptyLinesAreAdded)
{
    testsupport::TempDir dir;
    std::string path = dir.write("capabilities", "  wifi \n\n\tlte\nwifi\n   \n");
    std::set<std::string> names = {"eth"};
    // Each line is trimmed and blank ones are skipped; the repeated wifi adds nothing, and eth,
    // already present, stays.
    addCapabilitiesFromFile(names, path, "no Tessaro capabilities file found");
    EXPECT_EQ(names, (std::set<std::string> {"eth", "lte", "wifi"}));

    testsupport::LogCapture capture;
    // A missing file leaves the set unchanged and logs the given message as a warning with the
    // path.
    addCapabilitiesFromFile(names, dir.file("capabilities-common"), "no common capabilities files found");
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(capture.lines(), std::vector<std::string> {"WARNING no common capabilities files found: file=" +
                                                         dir.file("capabilities-common")});
}

} // namespace
