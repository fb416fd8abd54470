// A managed daemon of the firmware kind, which runs every feature of the
// appliance list (the monitor manager and its workers, the link manager, the
// network monitor's thread), stopped again and again once it holds its
// configuration: each stop ends with status 0, and the harness finds no
// ERROR in its log and no sanitizer report in its error output.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

class ManagedStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
    }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
};

TEST_F(ManagedStop, FirmwareKindStopsCleanlyTwentyTimesInARow)
{
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    OverlayNode& node = pair.b();
    node.addEnvironment("QVR_SERVICE_KIND=firmware");
    for (int round = 1; round <= 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(node.start());
        ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(node); }, 60)) << managed.logs();
        ASSERT_EQ(0, node.stop()) << node.stderrText();
    }
}

} // namespace
