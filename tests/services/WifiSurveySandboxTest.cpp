// A site survey of an interface that is no radio (a veth of the sandbox):
// the scan fails for real, and the server still gets an answer holding only
// the survey's time.
#include "services/WifiFeature.h"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "features/JobQueue.h"
#include "support/VethNamespace.h"
#include "ReportRecorder.h"

namespace {

TEST(WifiSurveySandbox, AScanOfAVethPublishesOnlyTheTimestamp)
{
    static const bool started = (JobQueue::getInstance().start(), true);
    (void)started;
    testsupport::VethNamespace veth("ws");
    testsupport::ReportRecorder recorder;
    recorder.fakeSurvey = false;

    wifiFeature().wifiScanAsync(veth.localName());
    const std::vector<std::string> published = recorder.publications(1);
    ASSERT_EQ(1u, published.size());
    const std::string prefix = "oru_publish ";
    ASSERT_EQ(0u, published[0].rfind(prefix, 0)) << published[0];
    JsonHash survey;
    ASSERT_TRUE(JsonUtil::parseInto(published[0].substr(prefix.size()), survey)) << published[0];
    const JsonNode* scan = survey.getPath("wireless_site_survey/scan");
    ASSERT_NE(nullptr, scan) << published[0];
    ASSERT_NE(nullptr, scan->asHash());
    EXPECT_EQ(1u, scan->asHash()->size()) << published[0];
    EXPECT_TRUE(std::regex_match(scan->getString("timestamp"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})")))
        << published[0];
}

} // namespace
