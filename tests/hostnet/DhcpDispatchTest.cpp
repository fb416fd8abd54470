// The DHCP and overlay firewall features behind the real dispatcher: a delta
// configuration's "dhcp_settings" (or "dhcp" without it) and "firewall"
// reach them, and the local message "flush_caches" stops every port group.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeOverlayHost.h"
#include "PortGroupTable.h"
#include "hostnet/DhcpFeature.h"
#include "hostnet/OverlayFirewallFeature.h"
#include "mgmt/M2ClientTestPeer.h"
#include "mgmt/M2MsgHandler.h"
#include "support/ChannelConfig.h"

namespace {

using hostnettest::kDeviceConfig;
using testsupport::with;
using Ids = std::vector<int32_t>;

// A single table for the whole program records the port group ids that are looked up, which is
// every configure of a port group by the global dhcp feature.
hostnettest::PortGroupTable table;
// Registered as "Dhcp" and "OverlayFirewall" for the whole program.
DhcpFeaturePluggableImpl dhcp;

// Records each firewall setting's JSON instead of applying it. As a global it is the instance
// registered for the program.
class RecordingFirewall : public OverlayFirewallFeaturePluggableImpl {
public:
    void updateFirewallConfig(const JsonHash& setting) override { settings.push_back(setting.toJson()); }
    std::vector<std::string> settings;
};
RecordingFirewall firewall;

class DhcpDispatchTest : public mgmttest::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        testsupport::programPaths();
        dispatcher = std::make_unique<M2MsgHandler>(*client);
        dhcp.setEnabled(true);
        firewall.setEnabled(true);
        // Discards lookups left over from earlier tests.
        table.takeLookups();
    }
    void TearDown() override
    {
        // Stops every port group before disabling, so no DHCP state reaches the next test.
        dhcp.deconfigureAll();
        dhcp.setEnabled(false);
        firewall.setEnabled(false);
        dispatcher.reset();
        ClientFixture::TearDown();
    }

    // The attributes replace the "peer_id" fragment of kDeviceConfig, so they must carry peer_id
    // and a trailing comma themselves. handle() runs the message at once, so the effects can be
    // checked right after the call returns.
    void delta(const std::string& attributes)
    {
        auto parsed = testsupport::channelConfig(with(kDeviceConfig, R"("peer_id": 1,)", attributes));
        JsonMessage message(R"({"msg":"config","type":"delta","config":)" + parsed->toJson() + "}");
        dispatcher->handle(&message);
    }

    std::unique_ptr<M2MsgHandler> dispatcher;
};

const std::string kServer2 = R"({"pg_id":2,"range_begin":"192.168.10.100","range_end":"192.168.10.200",)"
                             R"("netmask":"255.255.255.0","lease_time":"12h"})";

TEST_F(DhcpDispatchTest, SettingsAndFirewallReachTheFeaturesAndFlushCachesStopsAll)
{
    delta(R"("peer_id": 1, "dhcp_settings": [)" + kServer2 + R"(], "firewall": {"enabled": true},)");
    EXPECT_EQ((Ids {2}), table.takeLookups());
    EXPECT_EQ((std::vector<std::string> {R"({"enabled":true})"}), firewall.settings);

    // "dhcp" stands in when "dhcp_settings" is absent.
    delta(R"("peer_id": 1, "dhcp": )" + with(kServer2, "\"pg_id\":2", "\"pg_id\":3") + ",");
    // Port group 3 is set up first. Port group 2 is absent from this push, so it is stopped after
    // that.
    EXPECT_EQ((Ids {3, 2}), table.takeLookups());

    JsonMessage flush(R"({"msg":"flush_caches"})");
    dispatcher->handle(&flush);
    // Only port group 3 was still configured, so the flush stops only 3.
    EXPECT_EQ((Ids {3}), table.takeLookups());
}

} // namespace
