// The overlay ping with the real ping program, towards a peer namespace behind
// a veth pair: an address that answers is reported, one that does not is
// left out, and a shell word after the address runs nothing.
#include "services/SupportFeature.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "support/TempDir.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"

namespace {

class SupportPingSandbox : public ::testing::Test {
protected:
    void SetUp() override { peer.setUp({"10.9.0.1/24"}, {"10.9.0.2/24"}, 1500); }
    void TearDown() override
    {
        testsupport::waitFor([&] {
            feature.doPeriodic();
            return !feature.hasTask("ping_ovl");
        });
    }

    // The replies of one overlay ping to the address; the ping's wait ends
    // after 10 s at most, so the limit leaves room.
    std::vector<std::string> pingOverlay(const std::string& address)
    {
        testsupport::SupportRecorder recorder(0, true);
        JsonHash options;
        options.setString("ip_address", address);
        feature.pingOverlay("k", &options);
        std::vector<std::string> replies = recorder.replies(3);
        testsupport::waitFor([&] {
            feature.doPeriodic();
            return !feature.hasTask("ping_ovl");
        });
        return replies;
    }

    testsupport::VethNamespace peer {"sp"};
    testsupport::TempDir dir;
    SupportFeaturePluggableImpl& feature = supportFeature();
};

TEST_F(SupportPingSandbox, ReachablePeerIsReportedOthersAndShellWordsAreNot)
{
    EXPECT_EQ((std::vector<std::string> {R"(k {"status":"started"})", R"(k {"replies":["10.9.0.2"],"status":"update"})",
                                         R"(k {"status":"done"})"}),
              pingOverlay("10.9.0.2"));
    EXPECT_EQ(R"(k {"replies":[],"status":"update"})", pingOverlay("10.9.0.99").at(1));

    const std::string marker = dir.file("p");
    EXPECT_EQ(R"(k {"replies":[],"status":"update"})", pingOverlay("10.9.0.2; touch " + marker).at(1));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
