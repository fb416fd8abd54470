#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceDirectory.h"
#include "device/DeviceUtils.h"
#include "device/HAConfig.h"
#include "support/TempDir.h"

namespace {

const std::string kSelf = "BHI@32473#self";

// The lock directory is fixed on first use; it lives outside the device
// directory, which every test empties.
const testsupport::TempDir& lockDirectory()
{
    static testsupport::TempDir dir;
    static const bool pointed = [] { return setenv("QVR_LOCK_DIR", (dir.path() + "/").c_str(), 1) == 0; }();
    (void)pointed;
    return dir;
}

std::unique_ptr<JsonHash> parse(const std::string& text)
{
    auto object = std::make_unique<JsonHash>();
    EXPECT_TRUE(JsonUtil::parseInto(text, *object)) << text;
    return object;
}

class HAConfigTest : public devicetest::DeviceDirectoryTest {
protected:
    void SetUp() override
    {
        lockDirectory();
        DeviceDirectoryTest::SetUp();
        dir().write("device_id", "self\n");
        DeviceUtils::reloadIdentity();
        ASSERT_EQ(DeviceUtils::getBHI_UID(), kSelf);
    }
};

TEST_F(HAConfigTest, RoleDecidesInChargeAndPortGroupIds)
{
    struct Case {
        const char* members;
        bool inCharge;
        int pgId;
    };
    const Case cases[] = {
        {R"("primary_bhiuid":"BHI@32473#self")", true, 11},
        {R"("primary_bhiuid":"BHI@32473#other")", false, 22},
        {R"("primary_bhiuid":"BHI@32473#other","in_charge":true)", true, 22},
        {R"("primary_bhiuid":"BHI@32473#self","in_charge":"yes")", false, 11},
    };
    for (const Case& c : cases) {
        HAConfig config(*parse(std::string("{") + c.members +
                               R"(,"ip_data":[{"ip":"10.0.0.1/24","primary_pg_id":11,"secondary_pg_id":22},)"
                               R"({"ip":"10.0.0.2/24"}]})"));
        EXPECT_EQ(config.getInCharge(), c.inCharge) << c.members;
        ASSERT_EQ(config.getIpData().size(), 2u);
        EXPECT_EQ(config.getIpData()[0].pgId, c.pgId) << c.members;
        EXPECT_EQ(config.getIpData()[1].pgId, -1) << c.members;
    }
}

TEST_F(HAConfigTest, AddressWithoutLengthIsAHostPrefix)
{
    HAConfig config(*parse(R"({"ip_data":[{"ip":"10.1.2.3"},{"ip":"2001:db8::1"}]})"));
    ASSERT_EQ(config.getIpData().size(), 2u);
    EXPECT_EQ(config.getIpData()[0].ip.toString(), "10.1.2.3/32");
    EXPECT_EQ(config.getIpData()[1].ip.toString(), "2001:db8::1/128");
}

TEST_F(HAConfigTest, ValidOnlyWithPairIdAndBothMembers)
{
    EXPECT_TRUE(HAConfig(*parse(R"({"ha_id":"p","primary_bhiuid":"a","secondary_bhiuid":"b"})")).isValid());
    EXPECT_FALSE(HAConfig(*parse(R"({"ha_id":"p","primary_bhiuid":"a"})")).isValid());
    EXPECT_FALSE(HAConfig(*parse(R"({"primary_bhiuid":"a","secondary_bhiuid":"b"})")).isValid());
}

TEST_F(HAConfigTest, EqualMemberIdsKeepTheSecondaryCertificate)
{
    HAConfig config(*parse(R"({"primary_bhiuid":"a","secondary_bhiuid":"a","primary_cert":"P","secondary_cert":"S"})"));
    EXPECT_EQ(config.getCert("a"), "S");
    EXPECT_EQ(config.getCert("b"), "");
}

TEST_F(HAConfigTest, LoadsTheFileAndTakesTheKeyFileOnlyWhenTheKeyIsEmpty)
{
    EXPECT_EQ(HAConfig::loadHAConfig(), nullptr);

    dir().write("ha.pubkey", "FILEKEY");
    dir().write("ha.conf", R"({"ha_id":"pair","primary_bhiuid":"a","secondary_bhiuid":"b"})");
    auto fromFile = HAConfig::loadHAConfig();
    ASSERT_NE(fromFile, nullptr);
    EXPECT_EQ(fromFile->getHaId(), "pair");
    EXPECT_EQ(fromFile->getPubkey(), "FILEKEY");

    dir().write("ha.conf", R"({"ha_id":"pair","pubkey":"OWNKEY"})");
    auto own = HAConfig::loadHAConfig();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->getPubkey(), "OWNKEY");
}

TEST_F(HAConfigTest, TextThatIsNotJsonGivesNoneAndKeepsTheLockFile)
{
    dir().write("ha.conf", "ha_id=pair\n");
    EXPECT_EQ(HAConfig::loadHAConfig(), nullptr);
    EXPECT_TRUE(FileUtils::isRegularFile(FileUtils::lockPath("ha.conf")));
}

TEST_F(HAConfigTest, WriteJsonTruncatesLongKeysAndEscapesEveryText)
{
    std::string key(100, 'K');
    auto object = parse(R"({"ha_id":"pa\"ir","primary_bhiuid":"BHI@32473#self","secondary_bhiuid":"b\\c",)"
                        R"("ip_data":[{"ip":"10.0.0.1/24","primary_pg_id":3}],"primary_cert":"line1\nline2"})");
    object->setString("pubkey", key);
    HAConfig config(*object);

    auto written = parse(config.toString());
    EXPECT_EQ(written->getString("pubkey"), std::string(64, 'K') + "[..]");
    EXPECT_EQ(written->getString("ha_id"), "pa\"ir");
    EXPECT_EQ(written->getString("secondary_bhiuid"), "b\\c");
    EXPECT_EQ(written->getString("primary_cert"), "line1\nline2");
    EXPECT_TRUE(written->getBool("in_charge"));
    EXPECT_EQ(written->getPathValue("ip_data[0]/ip"), "10.0.0.1/24");
    EXPECT_EQ(written->getPathValue("ip_data[0]/primary_pg_id"), "3");

    std::ostringstream full;
    config.writeJson(full, false, false);
    auto untruncated = parse(full.str());
    EXPECT_EQ(untruncated->getString("pubkey"), key);
    EXPECT_EQ(untruncated->get("primary_cert"), nullptr);
}

} // namespace
