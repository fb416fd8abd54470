// The wireless library's lines reach the system log under their own tag,
// beside the route-netlink library's.
#include "netlink/iwnl.h"

#include <cerrno>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/FakeSystemLog.h"

namespace {

TEST(IwnlLogSandboxTest, WirelessLinesAreTaggedWirelessAndRouteLinesRouteMonitor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    auto result = testsupport::runInChild([] {
        testsupport::FakeSystemLog log;
        rtnl_log(LOG_ERR, "route line");
        // The rebuild logs that it cannot read the interface table.
        iwnl_set_interface_source("/nonexistent/net/dev", nullptr);
        iwnl_build_interface_list();
        rtnl_log(LOG_INFO, "route again");
        log.printEntries();
    });
    EXPECT_EQ(0, result.exitStatus) << result.err;
    const std::string program = program_invocation_short_name;
    EXPECT_EQ("<11>" + program + ": route_monitor: route line\n" + "<11>" + program +
                  ": wireless: can not open /proc/net/dev\n" + "<14>" + program + ": route_monitor: route again\n",
              result.out);
}

} // namespace
