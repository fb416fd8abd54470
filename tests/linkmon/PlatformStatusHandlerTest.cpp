// The status handler of a full platform report: an unanswered or cut-off
// report is owed again. Its own program, so that the process's one network
// monitor feature is the one the handler's feature call finds.
#include <gtest/gtest.h>

#include "linkmon/NetworkMonitorFeature.h"

namespace {

TEST(PlatformStatusHandlerTest, TimeoutAndDisconnectAskTheMonitorForANewReport)
{
    auto* monitor =
        dynamic_cast<NetworkMonitorFeaturePluggableImpl*>(findFeature(NetworkMonitorFeatureInterface::featureName()));
    ASSERT_NE(nullptr, monitor);
    monitor->setEnabled(true);
    PlatformStatusHandler handler;
    // An unanswered report also fails the session.
    EXPECT_TRUE(handler.closesConnectionOnTimeout());
    for (void (PlatformStatusHandler::*event)() :
         {&PlatformStatusHandler::onTimeout, &PlatformStatusHandler::onDisconnect}) {
        // Without a session the request leaves the report owed; connecting
        // settles it (there is no server to publish to).
        monitor->connected();
        ASSERT_FALSE(monitor->isFullStatusPending());
        (handler.*event)();
        EXPECT_TRUE(monitor->isFullStatusPending());
    }
    monitor->setEnabled(false);
}

} // namespace
