#include "channels/M2ChannelIntake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/JsonUtil.h"
#include "support/LogCapture.h"

namespace {

using M2::M2ChannelIntake;

// This device: its id, its peer id 1, and the default LSI prefix.
const M2ChannelIntake::Device kThis {"BHI@32473#4711", "1", "1.0.0.0"};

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
        // A device id the server removes stays: the rest is taken.
        {"peer:2:attributes",
         R"({"nodrik_uid":{"unset":true},"enabled":true})",
         true,
         R"({"enabled":true})",
         {"WARNING refusing a configuration member: channel=peer:2:attributes member=nodrik_uid reason=removal "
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
        EXPECT_EQ(c.accepted, M2ChannelIntake::check(c.channel, *parsed->asHash(), kThis));
        if (c.left) {
            EXPECT_EQ(c.left, parsed->toJson());
        }
        EXPECT_EQ(c.warnings, capture.lines());
    }
}

// Values of the right type pass only in a form the plug-in and the policy
// model can use; each row is one member, refused with its reason or passed,
// in the form its readers compare.
TEST(M2ChannelIntakeTest, MembersOfAnUnusableFormAreRefused)
{
    const M2ChannelIntake::Device tenNet {kThis.uid, kThis.peerId, "10.0.0.0"};
    struct Row {
        const char* channel;
        const char* data; // one member
        const char* reason; // null: passes
        const char* expected = nullptr;
        const M2ChannelIntake::Device* device = &kThis;
        const char* passed = nullptr; // what passes when it is not the data as sent
    };
    const char* const hitForm = "IPv6 address in 2001:10::/28";
    const char* const lsiForm = "IPv4 address in the LSI prefix";
    const char* const peerIdForm = "digits 0..2147483647, a number or a string";
    const char* const underlayForm = "array of objects with an ip address";
    const char* const haForm = "object whose hit and lsi are a HIT and an LSI";
    const char* const peer = "peer:2:attributes";
    const char* const own = "nodrik:BHI@32473#4711:attributes";
    const Row rows[] = {
        {peer, R"({"hit":"2001:10::2"})", nullptr},
        {peer, R"({"hit":"2001:1f:ffff::1"})", nullptr},
        {peer, R"({"hit":""})", nullptr}, // none: the certificate gives it
        {peer, R"({"hit":"2001:0010:0:0::4712:ABCD"})", nullptr, nullptr, &kThis, R"({"hit":"2001:10::4712:abcd"})"},
        {peer, R"({"hit":"zzzz"})", "not a HIT", hitForm},
        {peer, R"({"hit":"2001:20::1"})", "not a HIT", hitForm},
        {peer, R"({"hit":"fe80::1"})", "not a HIT", hitForm},
        {peer, R"({"hit":"1.0.0.2"})", "not a HIT", hitForm},
        {peer, R"({"lsi":"1.0.0.2"})", nullptr},
        {peer, R"({"lsi":""})", nullptr}, // none: the HIT gives it
        {peer, R"({"lsi":"10.0.0.2"})", nullptr, nullptr, &tenNet},
        {peer, R"({"lsi":"10.0.0.2"})", "not an LSI", lsiForm},
        {peer, R"({"lsi":"1.0.0.2"})", "not an LSI", lsiForm, &tenNet},
        {peer, R"({"lsi":"1.0.2"})", "not an LSI", lsiForm},
        {peer, R"({"lsi":"2001:10::2"})", "not an LSI", lsiForm},
        // The HA pair's HIT and LSI stand for the device's own.
        {peer, R"({"ha":{"hit":"2001:10::5","ip":"192.0.2.5","lsi":"1.0.0.5"}})", nullptr},
        {peer, R"({"ha":{"hit":"2001:10::5:A"}})", nullptr, nullptr, &kThis, R"({"ha":{"hit":"2001:10::5:a"}})"},
        {peer, R"({"ha":{"hit":"zzzz"}})", "hit not a HIT", haForm},
        {peer, R"({"ha":{"hit":5,"lsi":"1.0.0.5"}})", "hit not a HIT", haForm},
        {peer, R"({"ha":{"hit":"2001:10::5","lsi":"10.0.0.5"}})", "lsi not an LSI", haForm},
        {peer, R"({"underlay_ips":[]})", nullptr},
        {peer, R"({"underlay_ips":[{"if":"eth0","ip":"192.0.2.1"},{"ip":"2001:db8::1"}]})", nullptr},
        {peer, R"({"underlay_ips":[{"ip":"192.0.2.1"},"192.0.2.2"]})", "element without an address", underlayForm},
        {peer, R"({"underlay_ips":[{"ip":5}]})", "element without an address", underlayForm},
        // An element without an address is skipped as the plug-in skips it.
        {peer, R"({"underlay_ips":[{"ip":""},{"ip":"192.0.2.1"}]})", nullptr, nullptr, &kThis,
         R"({"underlay_ips":[{"ip":"192.0.2.1"}]})"},
        {peer, R"({"underlay_ips":[{"ip":""}]})", nullptr, nullptr, &kThis, R"({"underlay_ips":[]})"},
        {peer, R"({"underlay_ips":[{}]})", "element without an address", underlayForm},
        {peer, R"({"underlay_ips":[{"ip":""},{"ip":"192.0.2.300"}]})", "element without an address", underlayForm},
        {peer, R"({"underlay_ips":[{"ip":"gw.example"}]})", "element without an address", underlayForm},
        // The own peer id by the rule every other record's follows.
        {own, R"({"peer_id":0})", nullptr},
        {own, R"({"peer_id":2147483647})", nullptr},
        {own, R"({"peer_id":"1"})", nullptr},
        {own, R"({"peer_id":"2147483647"})", nullptr},
        {own, R"({"peer_id":-0})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":"-0"})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":+2})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":"+2"})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":" 2"})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":"2 "})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":"02"})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":""})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":2.5})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":1e3})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":-1})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":2147483648})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":true})", "not a peer id", peerIdForm},
        {own, R"({"peer_id":{"unset":true}})", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.channel) + " " + row.data + " prefix " + row.device->lsiPrefix);
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(row.data));
        ASSERT_TRUE(parsed && parsed->asHash() && parsed->asHash()->size() == 1);
        const std::string member = parsed->asHash()->entries().begin()->first;
        testsupport::LogCapture capture;
        EXPECT_TRUE(M2ChannelIntake::check(row.channel, *parsed->asHash(), *row.device));
        if (row.reason == nullptr) {
            EXPECT_EQ(row.passed ? row.passed : row.data, parsed->toJson());
            EXPECT_TRUE(capture.lines().empty());
            continue;
        }
        EXPECT_EQ("{}", parsed->toJson());
        EXPECT_EQ(std::vector<std::string> {std::string("WARNING refusing a configuration member: channel=") +
                                            row.channel + " member=" + member + " reason=" + row.reason +
                                            " expected=" + row.expected},
                  capture.lines());
    }
}

// In a device group a record that is no object, or whose peer id names no
// peer channel, goes alone; the others stay, one without a peer id too (the
// policy model waits for its peer). A peer id is read as text, so decimal
// digits in a string name the same channel as the number.
TEST(M2ChannelIntakeTest, DeviceRecordsWithoutAUsablePeerIdGoAlone)
{
    std::unique_ptr<JsonNode> parsed(
        JsonUtil::parse(R"({"d2":{"peer_id":2,"ip":"1.0.0.2/32"},"d3":5,"d4":{"peer_id":"2","ip":"192.0.2.0/24"},)"
                        R"("d5":{"unset":true},"d6":{"ip":"192.0.2.6"},"d7":{"peer_id":3,"ip":"192.0.2.7"},)"
                        R"("d9":{"ip":"192.168.77.0/24","peer_id":2.5},"e1":{"peer_id":"2.5"},"e2":{"peer_id":"x"},)"
                        R"("e3":{"peer_id":"-1"},"e4":{"peer_id":-1},"e5":{"peer_id":""},"e6":{"peer_id":"02"},)"
                        R"("e7":{"peer_id":"2147483648"},"e8":{"peer_id":"2147483647"},"e9":{"peer_id":-0},)"
                        R"("f1":{"peer_id":"-0"},"f2":{"peer_id":"+2"},"f3":{"peer_id":" 2"}})"));
    testsupport::LogCapture capture;
    EXPECT_TRUE(M2ChannelIntake::check("device_group:2:attributes", *parsed->asHash(), kThis));
    EXPECT_EQ(R"({"d2":{"ip":"1.0.0.2/32","peer_id":2},"d4":{"ip":"192.0.2.0/24","peer_id":"2"},"d5":{"unset":true},)"
              R"("d6":{"ip":"192.0.2.6"},"d7":{"ip":"192.0.2.7","peer_id":3},"e8":{"peer_id":"2147483647"}})",
              parsed->toJson());
    const std::string head = "WARNING refusing a configuration member: channel=device_group:2:attributes member=";
    const std::string badPeerId =
        " reason=peer_id not a peer id expected=digits 0..2147483647, a number or a string";
    std::vector<std::string> expected {head + "d3 reason=wrong type expected=object", head + "d9" + badPeerId};
    for (const char* key : {"e1", "e2", "e3", "e4", "e5", "e6", "e7", "e9", "f1", "f2", "f3"})
        expected.push_back(head + key + badPeerId);
    EXPECT_EQ(expected, capture.lines());
}

// The own device id belongs on the own peer channel, that channel to the own
// id alone, and an empty id on none: otherwise the whole record is refused,
// whatever else it holds.
TEST(M2ChannelIntakeTest, PeerRecordsUnderTheOwnOrAnEmptyIdAreRefused)
{
    const M2ChannelIntake::Device peerIdUnknown {kThis.uid, "", kThis.lsiPrefix};
    struct Row {
        const char* channel;
        std::string uid;
        const M2ChannelIntake::Device& device;
        const char* reason; // null: accepted
    };
    const Row rows[] = {
        {"peer:1:attributes", kThis.uid, kThis, nullptr},
        {"peer:2:attributes", "BHI@32473#4712", kThis, nullptr},
        {"peer:2:attributes", kThis.uid, kThis, "own device id"},
        {"peer:1:attributes", kThis.uid, peerIdUnknown, "own device id"},
        {"peer:1:attributes", "BHI@32473#4712", kThis, "another device's id on the own channel"},
        {"peer:2:attributes", "", kThis, "empty"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.channel) + " " + row.uid + " own peer id " + row.device.peerId);
        std::unique_ptr<JsonNode> parsed(
            JsonUtil::parse(R"({"nodrik_uid":")" + row.uid + R"(","hit":"2001:10::2","enabled":true})"));
        const std::string sent = parsed->toJson();
        testsupport::LogCapture capture;
        EXPECT_EQ(row.reason == nullptr, M2ChannelIntake::check(row.channel, *parsed->asHash(), row.device));
        EXPECT_EQ(sent, parsed->toJson());
        if (row.reason == nullptr) {
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_EQ(
                std::vector<std::string> {std::string("WARNING refusing a peer record with an unusable device id: "
                                                      "channel=") +
                                          row.channel + " member=nodrik_uid reason=" + row.reason},
                capture.lines());
        }
    }
}

} // namespace
