// Two daemons configured by the management server stand-in (ManagedOverlay),
// left to run for two minutes as a healthy pair does: sessions renewed (A
// every 5 s), SAs rekeyed (every 20 s), keep-alives and traffic now and then.
// Neither log may hold an ERROR, nor a WARNING once the tunnel is up: what a
// healthy pair logs there must not read as an alarm.
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

class ManagedHealthyLogSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
        ManagedOverlay::addSetting(pair.a(), "map_renew_interval=5");
    }

    std::string logs() const { return managed.logs(); }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    const NodeIdentity& a = managed.a();
    const NodeIdentity& b = managed.b();
};

TEST_F(ManagedHealthyLogSandbox, NoErrorAndNoWarningInTwoMinutes)
{
    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        const std::string conf = node->profileDir() + "hip.conf";
        writeFile(conf, readFile(conf) + "sa_lifetime=20\n");
    }
    std::unique_ptr<ManagementServerStandin> server = managed.startServer();
    ASSERT_EQ("", managed.startBoth());
    ASSERT_EQ(5, ManagedOverlay::pingsBack(pair.a(), b, 5)) << logs();
    const size_t upA = pair.a().log().size();
    const size_t upB = pair.b().log().size();

    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int sent = 0, back = 0;
    while (std::chrono::steady_clock::now() < end) {
        back += ManagedOverlay::pingsBack(pair.a(), b, 3);
        back += ManagedOverlay::pingsBack(pair.b(), a, 3);
        sent += 6;
        std::this_thread::sleep_for(std::chrono::seconds(10));
    }
    EXPECT_EQ(sent, back) << logs();
    // Sessions were renewed and SAs rekeyed meanwhile.
    size_t renewals = 0;
    for (const std::string& event : server->lineEvents())
        renewals += event.find("renew_session ") != std::string::npos;
    EXPECT_GE(renewals, 10u);
    const std::string tail = pair.a().log().substr(upA) + pair.b().log().substr(upB);
    const size_t rekeys = countOf(tail, "SPIs in = ");
    // Keep-alives go as UPDATEs, or as NOTIFYs after one crossed a rekey.
    const size_t keepalives = countOf(tail, "(keepalive)") + countOf(tail, "Keep-alive]");
    std::cout << "two minutes: " << renewals << " renewals, " << rekeys << " rekeys, " << keepalives << " keep-alives, "
              << back << " of " << sent << " pings back\n";
    EXPECT_GE(rekeys, 4u);
    EXPECT_GE(keepalives, 4u);

    for (OverlayNode* node : {&pair.a(), &pair.b()}) {
        SCOPED_TRACE(node->name());
        const std::string log = node->log();
        EXPECT_EQ(std::vector<std::string> {}, linesOfLevel(log, "ERROR")) << node->stderrText();
        EXPECT_EQ(std::vector<std::string> {}, linesOfLevel(log, "FATAL"));
        EXPECT_EQ(std::vector<std::string> {},
                  linesOfLevel(log, "WARNING", node == &pair.a() ? upA : upB));
        EXPECT_EQ("", node->stderrText());
    }
}

} // namespace
