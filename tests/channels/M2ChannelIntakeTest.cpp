#include "channels/M2ChannelIntake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/JsonUtil.h"
#include "support/LogCapture.h"

namespace {

using M2::M2ChannelIntake;

// What the check leaves of a document on a channel, and what it logs.
struct Case {
    const char* channel;
    const char* data;
    bool accepted;
    const char* left; // the document after the check
    std::vector<std::string> warnings;
};

TEST(M2ChannelIntakeTest, RefusedMembersAreTakenOutAndNamedOnce)
{
    const Case cases[] = {
        // The update of a hostile run: every member of the wrong type.
        {"peer:2:attributes",
         R"({"underlay_ip":5,"hit":[],"enabled":"yes","cert_digest":{}})",
         true,
         "{}",
         {"WARNING refusing a configuration member: channel=peer:2:attributes member=enabled reason=wrong type "
          "expected=bool",
          "WARNING refusing a configuration member: channel=peer:2:attributes member=underlay_ip reason=wrong type "
          "expected=string",
          "WARNING refusing a configuration member: channel=peer:2:attributes member=hit reason=wrong type "
          "expected=string",
          "WARNING refusing a configuration member: channel=peer:2:attributes member=cert_digest reason=wrong type "
          "expected=string"}},
        // Good members pass, a removal passes whatever it replaces, unknown
        // members are not looked at.
        {"peer:2:attributes",
         R"({"nodrik_uid":"BHI@32473#4712","enabled":true,"hit":{"unset":true},"underlay_ips":[{"ip":"192.0.2.1"}],)"
         R"("ha":{},"user_auth":{"enabled":false},"ip_nat":"","lsi":"1.2.3.4","other":5})",
         true,
         R"({"enabled":true,"ha":{},"hit":{"unset":true},"ip_nat":"","lsi":"1.2.3.4","nodrik_uid":"BHI@32473#4712",)"
         R"("other":5,"underlay_ips":[{"ip":"192.0.2.1"}],"user_auth":{"enabled":false}})",
         {}},
        // A control character in a text is refused like a wrong type.
        {"peer:2:attributes",
         "{\"ip_nat\":\"198.51.100.1\\nx=1\",\"enabled\":false}",
         true,
         R"({"enabled":false})",
         {"WARNING refusing a configuration member: channel=peer:2:attributes member=ip_nat reason=control character "
          "expected=string"}},
        // A device id that is not one refuses the whole record, whatever
        // else it holds.
        {"peer:2:attributes",
         "{\"nodrik_uid\":\"BHI@32473#4712\\npeer9.ul_ip=6.6.6.6\",\"enabled\":true}",
         false,
         nullptr,
         {"WARNING refusing a peer record with an unusable device id: channel=peer:2:attributes member=nodrik_uid "
          "reason=control character"}},
        {"peer:2:attributes",
         R"({"nodrik_uid":42,"enabled":true})",
         false,
         nullptr,
         {"WARNING refusing a peer record with an unusable device id: channel=peer:2:attributes member=nodrik_uid "
          "reason=wrong type"}},
        {"overlay:7:attributes",
         R"({"name":7,"enabled":true,"members":"BHI@a","vlan_policy":[]})",
         true,
         R"({"enabled":true})",
         {"WARNING refusing a configuration member: channel=overlay:7:attributes member=name reason=wrong type "
          "expected=string",
          "WARNING refusing a configuration member: channel=overlay:7:attributes member=members reason=wrong type "
          "expected=array",
          "WARNING refusing a configuration member: channel=overlay:7:attributes member=vlan_policy reason=wrong "
          "type expected=object"}},
        {"nodrik:BHI@32473#4711:attributes",
         R"({"device_auto_detect":"true","esp_encryption":null,"peer_id":20})",
         true,
         R"({"peer_id":20})",
         {"WARNING refusing a configuration member: channel=nodrik:BHI@32473#4711:attributes "
          "member=esp_encryption reason=wrong type expected=string",
          "WARNING refusing a configuration member: channel=nodrik:BHI@32473#4711:attributes "
          "member=device_auto_detect reason=wrong type expected=bool"}},
        // Other channels are the features' business.
        {"system::attributes", R"({"enabled":"yes"})", true, R"({"enabled":"yes"})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.channel) + " " + c.data);
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(c.data));
        ASSERT_TRUE(parsed && parsed->asHash());
        testsupport::LogCapture capture;
        EXPECT_EQ(c.accepted, M2ChannelIntake::check(c.channel, *parsed->asHash()));
        if (c.left) {
            EXPECT_EQ(c.left, parsed->toJson());
        }
        EXPECT_EQ(c.warnings, capture.lines());
    }
}

} // namespace
