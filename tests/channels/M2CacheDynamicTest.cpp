/*
 * Checks which channels M2Cache wants subscribed, as calculateDynamicChannels derives them from
 * the cached channel data, and which channels isDynamicChannel and purgeDynamicChannels treat as
 * dynamic. Each test fills the cache through put, which parses a JSON object of channel name to
 * data and updates the cache one entry at a time. It then compares the wanted set with an expected
 * set built by set. Often it compares only what extra leaves after removing the four fixed
 * channels of a managed device with peer id 20. Table-driven tests clear the cache for each case,
 * and where logging matters they open a LogCapture just before the calculation and count one
 * specific trace or error line.
 */
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "channels/M2SubscriptionTracker.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "ChannelNames.h"
#include "M2ClientHooksFake.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"

namespace {

using Names = std::set<std::string>;

using testsupport::kHaPrimaryUid;

// SetUp fixes the device identity before reading the uid, so every name the tests build comes from
// the same uid_. tracker_ is declared before cache_, so at teardown the cache is destroyed first,
// while the tracker whose address it holds still exists.
class M2CacheDynamicTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceUtils::setDeviceIdentity("dev1");
        uid_ = DeviceUtils::getBHI_UID();
        cache_ = std::make_unique<M2::M2Cache>(&tracker_);
        cache_->reset();
    }

    // Every channel name, JSON text and expected set passes through testsupport::withUids with the
    // own uid before it reaches the cache or a comparison.
    std::string names(const std::string& text) const { return testsupport::withUids(text, uid_); }

    // Stores every member of {channel: data}.
    void put(const std::string& channels)
    {
        // An ASSERT failure here returns from put only, not from the calling test, so the caller's
        // later expectations still run against whatever was stored before the failure.
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(names(channels)));
        ASSERT_TRUE(parsed && parsed->asHash()) << channels;
        for (const auto& [name, data] : parsed->asHash()->entries()) {
            ASSERT_TRUE(data->asHash()) << name;
            // Each member becomes its own cache update, so a later put replaces only the channels
            // it names and leaves the others in place.
            cache_->update(name, *data->asHash(), "m");
        }
    }

    // The set starts empty, so the result holds only what calculateDynamicChannels adds.
    Names wanted()
    {
        Names out;
        cache_->calculateDynamicChannels(out);
        return out;
    }

    // The wanted channels beyond those every managed device with peer id 20
    // wants.
    Names extra()
    {
        // Erasing a name that is absent does nothing, so extra also works when the fixed channels
        // are not wanted. For example, a managed device with peer 20 and monitors [4] is wanted
        // five channels, and extra returns only monitor:4:attributes.
        Names out = wanted();
        for (const char* fixed :
             {"nodrik:<own>:devices", "nodrik:<own>:policy", "peer:20:attributes", "system::attributes"})
            out.erase(names(fixed));
        return out;
    }

    Names set(std::initializer_list<const char*> list) const
    {
        Names out;
        for (const char* name : list)
            out.insert(names(name));
        return out;
    }

    std::string uid_;
    testsupport::FakeM2Client client_;
    M2::M2SubscriptionTracker tracker_;
    std::unique_ptr<M2::M2Cache> cache_;
};

// The second put overwrites the own attributes on the same cache, so both peer id forms are
// checked against identical surroundings.
TEST_F(M2CacheDynamicTest, ManagedDeviceWantsItsPeerAndFixedChannels)
{
    put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20}})");
    EXPECT_EQ(set({"nodrik:<own>:devices", "nodrik:<own>:policy", "peer:20:attributes", "system::attributes"}),
              wanted());
    // A string peer id names the same channel.
    put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":"20"}})");
    EXPECT_EQ(set({"nodrik:<own>:devices", "nodrik:<own>:policy", "peer:20:attributes", "system::attributes"}),
              wanted());
}

// The traced column shows the order of checks. With managed false, or managed given as the text
// "true", nothing is logged. Every case that is managed but has an unusable or stale peer id logs
// the trace exactly once. 4294967316 is 2^32 + 20, so a value cut to 32 bits would wrongly name
// peer 20.
TEST_F(M2CacheDynamicTest, NothingWantedWithoutAManagedOwnPeerId)
{
    const struct {
        const char* what;
        const char* attributes;
        bool stale;
        bool traced;
    } cases[] = {
        {"managed false", R"({"managed":false,"peer_id":20})", false, false},
        {"managed as text", R"({"managed":"true","peer_id":20})", false, false},
        {"no peer id", R"({"managed":true})", false, true},
        {"peer id not a number", R"({"managed":true,"peer_id":"x:y"})", false, true},
        {"peer id a boolean", R"({"managed":true,"peer_id":true})", false, true},
        {"peer id an object", R"({"managed":true,"peer_id":{"a":20}})", false, true},
        {"peer id beyond 32 bits", R"({"managed":true,"peer_id":4294967316})", false, true},
        {"stale own attributes", R"({"managed":true,"peer_id":20})", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_->clear();
        put(std::string(R"({"nodrik:<own>:attributes":)") + c.attributes + "}");
        // Invalidating after the put leaves the own attributes cached but stale, and the case
        // expects that to count as having no peer id.
        if (c.stale)
            cache_->invalidateAll();
        // The capture starts after the put and the invalidation, so only lines logged by the
        // calculation itself are counted.
        testsupport::LogCapture capture(BasicLog::TRACE);
        EXPECT_EQ(Names(), wanted());
        EXPECT_EQ(c.traced ? 1 : 0,
                  capture.count("TRACE", "M2Cache::calculateDynamicChannels() no local peer ID available yet"));
    }
}

TEST_F(M2CacheDynamicTest, MonitorRelayAndWifiIds)
{
    const struct {
        const char* what;
        const char* attributes;
        Names extra;
    } cases[] = {
        {"numbers and strings name the same channels", R"({"monitors":[4,"4","5"],"wifi_configs":[1]})",
         set({"monitor:4:attributes", "monitor:5:attributes", "wifi:1:attributes"})},
        {"relays", R"({"relays":[8,"9"]})", set({"relay:8:attributes", "relay:9:attributes"})},
        {"not arrays", R"({"monitors":4,"relays":"8","wifi_configs":{"1":1}})", {}},
        {"elements that name no channel", R"({"monitors":[true,null,{},[],"","a:b","7\n8",1.5],"relays":[[8]]})",
         set({"monitor:1.5:attributes"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_->clear();
        std::string attributes = c.attributes;
        // Inserting at position 1, right after the opening brace, gives every case managed true
        // and peer 20 ahead of its own keys. For example, {"relays":[8,"9"]} becomes
        // {"managed":true,"peer_id":20,"relays":[8,"9"]}.
        attributes.insert(1, R"("managed":true,"peer_id":20,)");
        put(R"({"nodrik:<own>:attributes":)" + attributes + "}");
        // In the last case only 1.5 still names a channel. Booleans, null, containers, the empty
        // string, text with a colon or newline, and the nested relay list [8] are all dropped.
        EXPECT_EQ(c.extra, extra());
    }
}

// The own devices channel lists dev-a, and device group 7 holds dev-a, so group 7 is local. A
// policy joining a local group adds the overlay channel, both group channels and the peers of the
// other group. When both groups are local, the peers of both are added; peer 20 is removed by
// extra. Without a devices or policy channel, not even the overlay is wanted.
TEST_F(M2CacheDynamicTest, PolicyGroups)
{
    const char* ownDevices = R"("nodrik:<own>:devices":{"dev-a":{}},)";
    const char* groups = R"("device_group:7:attributes":{"dev-a":{"peer_id":20},"dev-b":{"peer_id":21}},)"
                         R"("device_group:9:attributes":{"dev-c":{"peer_id":30},"dev-d":{"peer_id":"31"}},)";
    const struct {
        const char* what;
        std::string channels;
        Names extra;
        int missingGroupTraces;
    } cases[] = {
        {"group 7 local: group 9's peers only",
         std::string(ownDevices) + groups + R"("nodrik:<own>:policy":{"p1":{"overlay":3,"device_groups":[7,9]}})",
         set({"overlay:3:attributes", "device_group:7:attributes", "device_group:9:attributes", "peer:30:attributes",
              "peer:31:attributes"}),
         0},
        {"both local: both groups' peers",
         std::string(R"("nodrik:<own>:devices":{"dev-a":{},"dev-c":{}},)") + groups +
             R"("nodrik:<own>:policy":{"p1":{"overlay":3,"device_groups":[7,9]}})",
         set({"overlay:3:attributes", "device_group:7:attributes", "device_group:9:attributes", "peer:21:attributes",
              "peer:30:attributes", "peer:31:attributes"}),
         0},
        {"two members leading to a missing group 9: looked up once",
         std::string(ownDevices) + R"("device_group:7:attributes":{"dev-a":{"peer_id":20}},)" +
             R"("nodrik:<own>:policy":{"p1":{"overlay":3,"device_groups":[7,9]},"p2":{"overlay":4,"device_groups":[9,7]}})",
         set({"overlay:3:attributes", "overlay:4:attributes", "device_group:7:attributes",
              "device_group:9:attributes"}),
         1},
        {"device_groups that join no two groups",
         std::string(ownDevices) + groups +
             R"("nodrik:<own>:policy":{"a":{"device_groups":[7]},"b":{"device_groups":["7","9"]},)"
             R"("c":{"device_groups":[7,9.5]},"d":{"device_groups":"7,9"},"e":{"device_groups":[7,null]},)"
             R"("f":{"device_groups":[{},9]},"g":{"overlay":5}})",
         set({"overlay:5:attributes"}), 0},
        {"members and values of the wrong kind",
         std::string(ownDevices) +
             R"("device_group:7:attributes":{"dev-a":"x","dev-b":{"peer_id":"a:b"},"dev-c":{"peer_id":[1]}},)"
             R"("device_group:9:attributes":{"dev-e":{"peer_id":7.5},"dev-f":{"peer_id":32}},)"
             R"("nodrik:<own>:policy":{"a":[7,9],"b":"c","d":{"overlay":{"id":3},"device_groups":[9,7]}})",
         set({"device_group:7:attributes", "device_group:9:attributes", "peer:32:attributes"}), 0},
        {"no devices channel", std::string(groups) + R"("nodrik:<own>:policy":{"p1":{"overlay":3}})", {}, 0},
        {"no policy channel", std::string(ownDevices) + groups, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_->clear();
        // The managed own attributes with peer 20 come first in every case, so extra can strip the
        // fixed channels and leave only what the policies add.
        put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20},)" + c.channels + "}");
        testsupport::LogCapture capture(BasicLog::TRACE);
        EXPECT_EQ(c.extra, extra());
        // The third case has two policies leading to the missing group 9, yet it expects a single
        // trace, so a missing group is looked up once per calculation.
        EXPECT_EQ(c.missingGroupTraces,
                  capture.count("TRACE", "M2Cache::calculatePeerPolicyChannels - missing device group channel"));
    }
}

TEST_F(M2CacheDynamicTest, StaleGroupsAndPolicyCountAsMissing)
{
    put(R"({"nodrik:<own>:devices":{"dev-a":{}},"device_group:7:attributes":{"dev-a":{"peer_id":20}},)"
        R"("device_group:9:attributes":{"dev-c":{"peer_id":30}},)"
        R"("nodrik:<own>:policy":{"p1":{"device_groups":[7,9]}}})");
    // Only the first put's channels are made stale. The second put refreshes the own attributes,
    // devices and policy but not the groups. Stale group 7 then cannot make a group local, and
    // neither group's peers are added.
    cache_->invalidateAll();
    put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20},"nodrik:<own>:devices":{"dev-a":{}},)"
        R"("nodrik:<own>:policy":{"p1":{"device_groups":[7,9]}}})");
    // Group 7 is stale, so no group is local: the groups only.
    EXPECT_EQ(set({"device_group:7:attributes", "device_group:9:attributes"}), extra());
}

// Own peer is 20. Being in a relay channel's relays list adds the peers of group1 and group2.
// Being in a group adds the relay's other relays. A non-relay device adds every relay of each
// listed channel. Relays are handled in list order: a missing or mis-typed group stops the step at
// that relay, so relay 4 blocks relay 5's peers, while relay 5 before relay 8 keeps them.
TEST_F(M2CacheDynamicTest, RelayPolicy)
{
    const char* relays = R"("relay:5:attributes":{"relays":[20,22],"group1":[30,31],"group2":[40]},)"
                         R"("relay:6:attributes":{"relays":[23],"group1":[20],"group2":[41]},)"
                         R"("relay:7:attributes":{"relays":[20,24],"group1":[32],"group2":[20,42]},)";
    const struct {
        const char* what;
        std::string attributes;
        std::string relayChannels;
        Names extra;
        bool badGroups;
    } cases[] = {
        {"listed relay: both groups' peers", R"("relay":true,"relays":[5])", relays,
         set({"relay:5:attributes", "peer:30:attributes", "peer:31:attributes", "peer:40:attributes"}), false},
        {"group member: the other relays", R"("relay":true,"relays":[6])", relays,
         set({"relay:6:attributes", "peer:23:attributes"}), false},
        {"both", R"("relay":true,"relays":[7])", relays,
         set({"relay:7:attributes", "peer:24:attributes", "peer:32:attributes", "peer:42:attributes"}), false},
        {"not a relay: every relay of its channels", R"("relay":false,"relays":[5,6])", relays,
         set({"relay:5:attributes", "relay:6:attributes", "peer:22:attributes", "peer:23:attributes"}), false},
        {"relay flag of the wrong kind: step skipped", R"("relay":"true","relays":[5])", relays,
         set({"relay:5:attributes"}), false},
        {"no group1 stops the step", R"("relay":true,"relays":[4,5])",
         std::string(R"("relay:4:attributes":{"relays":[20],"group2":[40]},)") + relays,
         set({"relay:4:attributes", "relay:5:attributes"}), true},
        {"group2 of the wrong kind stops the step", R"("relay":true,"relays":[5,8])",
         std::string(relays) + R"("relay:8:attributes":{"relays":[20],"group1":[50],"group2":{"a":51}},)",
         set({"relay:5:attributes", "relay:8:attributes", "peer:30:attributes", "peer:31:attributes",
              "peer:40:attributes"}),
         true},
        {"elements that are no peer ids", R"("relay":true,"relays":[9])",
         R"("relay:9:attributes":{"relays":[20,"x:y",true,"022"],"group1":[1.5,{},"33"],"group2":[]},)",
         set({"relay:9:attributes", "peer:33:attributes"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_->clear();
        // The trailing "x::y" channel closes the JSON, because every relay channel text ends with
        // a comma.
        put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20,)" + c.attributes + "}," + c.relayChannels +
            R"("x::y":{}})");
        // The default capture level is enough here, because only ERROR lines are counted.
        testsupport::LogCapture capture;
        EXPECT_EQ(c.extra, extra());
        EXPECT_EQ(c.badGroups ? 1 : 0,
                  capture.count("ERROR", "M2Cache::calculateRelayPolicyChannels - bad relay group data"));
    }
}

TEST_F(M2CacheDynamicTest, NonRelayWithoutRelayListLogsAndGoesOn)
{
    put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20,"relay":false,"relays":[5,6]},)"
        R"("relay:5:attributes":{"group1":[1]},"relay:6:attributes":{"relays":[23]}})");
    testsupport::LogCapture capture;
    // Relay 5 lacks a relays list, so an error is logged, yet relay 6 is still handled and its
    // peer 23 is wanted.
    EXPECT_EQ(set({"relay:5:attributes", "relay:6:attributes", "peer:23:attributes"}), extra());
    EXPECT_EQ(1, capture.count("ERROR", "missing relay list in relay ID"));
}

TEST_F(M2CacheDynamicTest, HASecondaryDerivesFromThePrimary)
{
    put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20,"monitors":[1],"wifi_configs":[2]},)"
        R"("nodrik:<own>:ha":{"primary":"<pri>","secondary":"<own>","primary_peer_id":17},)"
        R"("nodrik:<pri>:attributes":{"peer_id":17,"monitors":[3],"relays":[5],"relay":false},)"
        R"("nodrik:<pri>:devices":{"dev-p":{}},"device_group:7:attributes":{"dev-p":{"peer_id":17}},)"
        R"("device_group:9:attributes":{"dev-q":{"peer_id":30}},)"
        R"("nodrik:<pri>:policy":{"p":{"overlay":3,"device_groups":[7,9]}},)"
        R"("relay:5:attributes":{"relays":[25]}})");
    // With this device as secondary, monitors, relays and policy come from the primary's channels:
    // monitor 3, not own monitor 1. Wifi stays own (2). Group 7 holds the primary's device dev-p,
    // so group 9's peer 30 is added. The primary's own channels and peer 17 are wanted as well.
    EXPECT_EQ(set({"monitor:3:attributes", "wifi:2:attributes", "relay:5:attributes", "peer:25:attributes",
                   "overlay:3:attributes", "device_group:7:attributes", "device_group:9:attributes",
                   "peer:30:attributes", "nodrik:<pri>:attributes", "nodrik:<pri>:devices", "nodrik:<pri>:policy",
                   "nodrik:<pri>:monitors", "peer:17:attributes"}),
              extra());
    EXPECT_EQ(kHaPrimaryUid, cache_->getHaPrimaryUid());
    // The peer id is stored as the number 17 but is returned as text.
    EXPECT_EQ("17", cache_->getHaPrimaryPeerId());
}

TEST_F(M2CacheDynamicTest, HAPeerIdsThatAreNoIntegersAddNoPeer)
{
    put(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20},)"
        R"("nodrik:<own>:ha":{"primary":"<own>","secondary":"x","secondary_peer_id":"18a"}})");
    EXPECT_EQ(Names(), extra());
    // Only the ha channel is replaced, so the managed own attributes from the first put still
    // apply.
    put(R"({"nodrik:<own>:ha":{"primary":"<own>","secondary":"x","secondary_peer_id":18}})");
    EXPECT_EQ(set({"peer:18:attributes"}), extra());
}

TEST_F(M2CacheDynamicTest, IsDynamicChannel)
{
    const struct {
        const char* name;
        bool managed;
        bool dynamic;
    } cases[] = {
        {"peer:20:attributes", true, true},        {"peer:x", true, true},
        {"nodrik:<pri>:attributes", true, true},   {"nodrik:<own>:attributes", true, false},
        {"nodrik:<own>:devices", false, true},     {"system::attributes", false, true},
        {"system::attributes", true, false},       {"certificates::attributes", false, false},
        {"device_group:7:attributes", true, true}, {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.managed ? " managed" : " unmanaged"));
        // The managed flag changes the answer for some names: system::attributes counts as dynamic
        // only when unmanaged, and the own attributes channel is not dynamic when managed.
        EXPECT_EQ(c.dynamic, M2::M2Cache::isDynamicChannel(names(c.name), c.managed));
    }
}

TEST_F(M2CacheDynamicTest, PurgeKeepsWantedOwnAndCertificateChannels)
{
    const char* channels = R"({"nodrik:<own>:attributes":{"a":1},"nodrik:<own>:policy":{"a":1},)"
                           R"("certificates::attributes":{"a":1},"system::attributes":{"a":1},)"
                           R"("peer:20:attributes":{"a":1},"peer:21:attributes":{"a":1},)"
                           R"("nodrik:<pri>:devices":{"a":1},"monitor:1:attributes":{"a":1}})";
    auto cached = [this] {
        Names out;
        std::map<std::string, std::unique_ptr<JsonNode>> found;
        // The test relies on collectChannels with two empty strings reporting every cached
        // channel.
        cache_->collectChannels("", "", found);
        for (const auto& [name, data] : found)
            out.insert(name);
        return out;
    };
    put(channels);
    cache_->setManaged(true);
    // Managed, the purge keeps the own, certificate and system channels plus the passed wanted
    // set. Here peer 20, the other device's devices and monitor 1 go.
    cache_->purgeDynamicChannels(set({"peer:21:attributes"}));
    EXPECT_EQ(set({"nodrik:<own>:attributes", "nodrik:<own>:policy", "certificates::attributes", "system::attributes",
                   "peer:21:attributes"}),
              cached());
    EXPECT_TRUE(cache_->isDirty());
    // Unmanaged, the fixed subscriptions go too.
    put(channels);
    cache_->setManaged(false);
    cache_->purgeDynamicChannels({});
    EXPECT_EQ(set({"nodrik:<own>:attributes", "certificates::attributes"}), cached());
}

} // namespace
