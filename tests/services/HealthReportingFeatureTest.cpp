// The health reporting feature: when a record is due, what a report carries,
// and the bounded store of records kept while no report can be sent.
#include "services/HealthReportingFeature.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "ReportRecorder.h"

namespace {

using testsupport::kSecond;

// Records a non-fatal failure naming the text when parsing yields null.
std::unique_ptr<JsonNode> json(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    EXPECT_TRUE(node) << text;
    return node;
}

// Reads a file into a vector of lines; used to inspect the store.
std::vector<std::string> lines(const std::string& path)
{
    std::vector<std::string> out;
    FileUtils::readLines(out, path);
    return out;
}

class HealthReportingFeatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Removes FACTORY_RESET_FILE, so a value set outside the test cannot reach it.
        unsetenv("FACTORY_RESET_FILE");
        // Points the feature's paths at the temporary directory, so the store and the
        // factory_reset file written by tests land there.
        paths.pointAt(dir.path());
        feature.reset();
    }
    void TearDown() override { feature.reset(); }

    // Builds the configuration from the interval; 600 gives {"enabled":true,"seconds":600}.
    void enable(int seconds)
    {
        feature.configureHealthReporting(
            *json(R"({"enabled":true,"seconds":)" + std::to_string(seconds) + "}")->asHash());
    }
    // Parses the record and passes force straight through as the out-of-schedule flag.
    void report(const std::string& record, bool force = false) { feature.reportHealthData(*json(record), force); }
    std::string store() const { return HealthReportingFeaturePluggableImpl::storePath(); }

    testsupport::TempDir dir;
    testsupport::PointedPaths paths;
    // Starts the fake clock at a fixed time; it moves only through advance.
    testsupport::FakeClock clock {1'700'000'000 * kSecond};
    testsupport::ReportRecorder recorder;
    HealthReportingFeaturePluggableImpl& feature = healthReportingFeature();
};

TEST_F(HealthReportingFeatureTest, ARecordIsDueUpToAMinuteBeforeTheInterval)
{
    enable(600);
    report(R"({"n":0})");
    ASSERT_EQ(1u, recorder.requests().size());

    // With a 600 s interval, 530 s is 70 s early, more than a minute, so record 1 is neither sent
    // nor stored.
    clock.advance(530 * kSecond);
    report(R"({"n":1})");
    EXPECT_EQ(1u, recorder.requests().size());
    EXPECT_FALSE(FileUtils::fileExists(store()));

    // At 550 s, 50 s early, within the minute, so record 2 is due and is sent as a one-element
    // array.
    clock.advance(20 * kSecond);
    report(R"({"n":2})");
    ASSERT_EQ(2u, recorder.requests().size());
    EXPECT_EQ("health_data", recorder.requests()[1].type);
    EXPECT_EQ(R"([{"n":2}])", recorder.requests()[1].json);
}

TEST_F(HealthReportingFeatureTest, IntervalSettings)
{
    enable(600);
    EXPECT_EQ(600, feature.getReportingInterval());
    // A negative or missing seconds value leaves the interval at 600. enabled given as a string
    // rather than true turns reporting off, which shows as interval 0.
    feature.configureHealthReporting(*json(R"({"enabled":true,"seconds":-5})")->asHash());
    EXPECT_EQ(600, feature.getReportingInterval());
    feature.configureHealthReporting(*json(R"({"enabled":true})")->asHash());
    EXPECT_EQ(600, feature.getReportingInterval());
    feature.configureHealthReporting(*json(R"({"enabled":"true","seconds":30})")->asHash());
    EXPECT_EQ(0, feature.getReportingInterval());

    // Off: every record is dropped unless forced.
    report(R"({"n":1})");
    EXPECT_TRUE(recorder.requests().empty());
    EXPECT_FALSE(FileUtils::fileExists(store()));
}

TEST_F(HealthReportingFeatureTest, AForcedRecordLeavesTheRegularScheduleAlone)
{
    enable(600);
    report(R"({"n":0})");
    // The forced report at 300 s is sent at once; the regular schedule still counts from 0 s.
    clock.advance(300 * kSecond);
    report(R"({"forced":1})", true);
    ASSERT_EQ(2u, recorder.requests().size());
    // Judged against the regular report 550 s ago, not the forced one.
    clock.advance(250 * kSecond);
    report(R"({"n":2})");
    EXPECT_EQ(3u, recorder.requests().size());
}

TEST_F(HealthReportingFeatureTest, WithoutASessionTheStoreKeepsTheNewestRecordsUpToTheMaximum)
{
    recorder.session = false;
    KeyValueMap config;
    feature.initialize(config, nullptr);
    enable(600);
    // 290 records a second apart with no session: the store keeps the newest 288, so n:0 and n:1
    // are dropped.
    for (int i = 0; i < 290; ++i) {
        report(R"({"n":)" + std::to_string(i) + "}");
        clock.advance(kSecond);
    }
    EXPECT_TRUE(recorder.requests().empty());
    const std::vector<std::string> kept = lines(store());
    ASSERT_EQ(288u, kept.size());
    EXPECT_EQ(R"({"n":2})", kept.front());
    EXPECT_EQ(R"({"n":289})", kept.back());
    EXPECT_EQ(288, feature.storedRecords());
}

TEST_F(HealthReportingFeatureTest, ARecordIsStoredByteForByte)
{
    recorder.session = false;
    enable(600);
    // Shell metacharacters inside the text must reach the store unchanged, as one line with a
    // newline added.
    report(R"({"note":"it's $(touch x) `id`; rm -rf /"})");
    EXPECT_EQ("{\"note\":\"it's $(touch x) `id`; rm -rf /\"}\n", testsupport::readFile(store()));
}

TEST_F(HealthReportingFeatureTest, AReportCarriesTheStoredRecordsAndRemovesTheStore)
{
    recorder.session = false;
    enable(600);
    report(R"({"n":1})");
    report(R"([{"n":2},{"n":3}])");
    report(R"({"n":4})");
    // Appends a line that is not JSON, which the report below leaves out. The stored array
    // contributes its two elements separately.
    FileUtils::writeTextFile(store(), testsupport::readFile(store()) + "not json\n", false);

    recorder.session = true;
    report(R"({"n":5})");
    ASSERT_EQ(1u, recorder.requests().size());
    EXPECT_EQ(R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])", recorder.requests()[0].json);
    EXPECT_FALSE(FileUtils::fileExists(store()));
    EXPECT_EQ(0, feature.storedRecords());
}

TEST_F(HealthReportingFeatureTest, AFailedSendStoresTheRecordAndKeepsTheStore)
{
    recorder.session = false;
    enable(600);
    report(R"({"n":1})");
    recorder.session = true;
    // When the send fails, the new record is appended after the stored one and the store is kept.
    recorder.sendSucceeds = false;
    report(R"({"n":2})");
    EXPECT_EQ((std::vector<std::string> {R"({"n":1})", R"({"n":2})"}), lines(store()));
}

TEST_F(HealthReportingFeatureTest, NothingIsSentOrStoredWhenUnmanagedOrAfterAFactoryReset)
{
    enable(600);
    // Unmanaged means nothing is sent or stored. Next, a factory_reset file, even an empty one,
    // stops storing too.
    recorder.managed = false;
    report(R"({"n":1})");
    EXPECT_TRUE(recorder.requests().empty());
    EXPECT_FALSE(FileUtils::fileExists(store()));

    recorder.session = false;
    dir.write("factory_reset", "");
    report(R"({"n":2})");
    EXPECT_FALSE(FileUtils::fileExists(store()));
}

TEST_F(HealthReportingFeatureTest, MaximumFromTheConfiguration)
{
    struct Case {
        const char* value;
        int64_t maximum;
        int warnings;
    };
    // Only a plain positive integer in range is taken. Letters, a sign, a leading space, zero or
    // an overflowing value fall back to 288 with exactly one warning.
    for (const Case& c : {Case {"100", 100, 0}, Case {"abc", 288, 1}, Case {"-5", 288, 1}, Case {" 7", 288, 1},
                          Case {"0", 288, 1}, Case {"99999999999999999999", 288, 1}}) {
        testsupport::LogCapture log;
        KeyValueMap config {{"max_health_data", c.value}};
        feature.initialize(config, nullptr);
        EXPECT_EQ(c.maximum, feature.maxRecords()) << c.value;
        int warnings = 0;
        for (const auto& record : log.messages())
            warnings += record.level == "WARNING";
        EXPECT_EQ(c.warnings, warnings) << c.value;
    }
}

TEST(HealthReportText, EveryStoredShapeGivesOneArray)
{
    const std::unique_ptr<JsonNode> record(JsonUtil::parse(R"({"r":1})"));
    const std::unique_ptr<JsonNode> empty(JsonUtil::parse("[]"));
    EXPECT_EQ(R"([{"r":1}])", healthReportText({}, *record));
    EXPECT_EQ(R"([{}])", healthReportText({}, *empty));
    // Stored strings that are not complete JSON ("{" and "") are skipped. The rest keep their
    // order, the new record comes last, and an empty-array record becomes one empty object.
    EXPECT_EQ(R"([5,"s",{"a":1},{"r":1}])", healthReportText({"5", "\"s\"", "{\"a\":1}", "{", ""}, *record));
}

} // namespace
