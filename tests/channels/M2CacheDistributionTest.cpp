/*
 * Tests how M2Cache hands out its cached channels: to the policy plug-in through
 * HipConfigMsgDirectWriter, to the overlay dispatcher through the receiver callback, and to a
 * saved file. The fixture points both outputs at recorders, stores channels with put, marks the
 * cache complete, and drives time with a fake clock and once-a-second doDelayed passes. A
 * scheduled update is either sent at once or after a delay that each new change restarts, and it
 * is sent only from a complete cache. Each output leaves out certain keys and channels, as
 * comparing kPolicy and kOverlay with kChannels shows. Later tests cover subscription resends,
 * initial configurations and rewriting for the HA primary and secondary roles.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/M2Cache.h"
#include "channels/M2ConfigReceiver.h"
#include "channels/M2SubscriptionTracker.h"
#include "common/JsonMessage.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "ChannelNames.h"
#include "M2ClientHooksFake.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/RecordingQueue.h"

namespace {

using testsupport::kSecond;

// Builds the exact text that either output receives: a config message of the given type wrapping
// the channel object, ending in a newline.
std::string envelope(const std::string& type, const std::string& config)
{
    return R"({ "msg": "config","type": ")" + type + R"(","config":)" + config + "}\n";
}

// Channels of every kind the exclusions name.
const char* kChannels = R"({
    "certificates::attributes":{"d":"pem"},
    "monitor:1:attributes":{"a":1},
    "nodrik:<own>:attributes":{"dhcp":1,"esp_encryption":1,"firewall":1,"managed":true,"monitors":[1],
        "peer_id":20,"port_stats":1,"routes":1,"wifi_configs":[2]},
    "peer:20:attributes":{"hit":"h","routes":"kept","wifi_configs":"kept"},
    "relay:5:attributes":{"relays":[20]},
    "wifi:2:attributes":{"ssid":"s"},
    "wireless::attributes":{"w":1}})";

// Holds the part of kChannels the policy output keeps: the own attributes reduced to managed and
// peer_id, plus the peer and relay channels, and no certificate, monitor, wifi or wireless
// channel.
const char* kPolicy = R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20},)"
                      R"("peer:20:attributes":{"hit":"h","routes":"kept","wifi_configs":"kept"},)"
                      R"("relay:5:attributes":{"relays":[20]}})";

// Holds the part the overlay output keeps: every own attribute key and the monitor, peer, wifi and
// wireless channels, but neither the certificates nor the relay channel.
const char* kOverlay = R"({"monitor:1:attributes":{"a":1},)"
                       R"("nodrik:<own>:attributes":{"dhcp":1,"esp_encryption":1,"firewall":1,"managed":true,)"
                       R"("monitors":[1],"peer_id":20,"port_stats":1,"routes":1,"wifi_configs":[2]},)"
                       R"("peer:20:attributes":{"hit":"h","routes":"kept","wifi_configs":"kept"},)"
                       R"("wifi:2:attributes":{"ssid":"s"},"wireless::attributes":{"w":1}})";

class M2CacheDistributionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A saved file left by an earlier test is removed so that existence checks see only this
        // test's writes. The cache is reset before any put.
        dir_ = testsupport::programPaths().path();
        DeviceUtils::setDeviceIdentity("dev1");
        std::filesystem::remove(savedPath());
        cache_ = std::make_unique<M2::M2Cache>(&tracker_);
        cache_->reset();
        HipConfigMsgDirectWriter::setHandler(&plugin_);
        // The callback appends every pushed text, so tests can compare the whole sequence of
        // pushes.
        setM2ConfigReceiver([this](const std::string& text) { dispatcher_.push_back(text); });
    }

    // Both outputs are unregistered so that nothing outside this test keeps pointing at its
    // recorders once they are destroyed.
    void TearDown() override
    {
        HipConfigMsgDirectWriter::setHandler(nullptr);
        setM2ConfigReceiver(nullptr);
    }

    std::string names(const std::string& text) const { return testsupport::withUids(text, DeviceUtils::getBHI_UID()); }
    std::string savedPath() const { return dir_ + "/m2_cache"; }

    // Each top-level entry is stored as its own channel with source m. Values are used through
    // asHash, so each one must be a JSON object.
    void put(const std::string& channels)
    {
        std::unique_ptr<JsonNode> parsed(JsonUtil::parse(names(channels)));
        ASSERT_TRUE(parsed && parsed->asHash()) << channels;
        for (const auto& [name, data] : parsed->asHash()->entries())
            cache_->update(name, *data->asHash(), "m");
    }

    void complete(const std::string& channels = kChannels)
    {
        // Marking the cache complete is what every delayed or instant send waits for.
        put(channels);
        cache_->setState(M2::CACHE_COMPLETE);
    }

    // Once-a-second passes until `seconds` have gone by.
    void passes(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            // The clock moves before each doDelayed call, so each pass sees one more second
            // elapsed.
            clock_.advance(kSecond);
            cache_->doDelayed();
        }
    }

    std::string dir_;
    testsupport::FakeClock clock_;
    testsupport::FakeM2Client client_;
    // tracker_ is declared before cache_, so it is built before, and destroyed after, the cache
    // that holds its address.
    M2::M2SubscriptionTracker tracker_;
    std::unique_ptr<M2::M2Cache> cache_;
    testsupport::RecordingQueue plugin_;
    std::vector<std::string> dispatcher_;
};

TEST_F(M2CacheDistributionTest, ChangesCoalesceIntoOneUpdateTwoSecondsAfterTheLast)
{
    // Three changes a second apart accumulate their flags. Each change restarts the wait, so at
    // two seconds after the first nothing has been sent or saved. The single combined update
    // follows two seconds after the last change and clears the dirty flag.
    complete();
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY, false);
    passes(1);
    cache_->scheduleConfigUpdate(M2::UPDATE_OVERLAY, false);
    passes(1);
    cache_->scheduleConfigUpdate(M2::UPDATE_SAVE, false);
    // A pass at the same instant as the change sends nothing.
    cache_->doDelayed();
    passes(1);
    EXPECT_TRUE(plugin_.texts.empty());
    EXPECT_TRUE(dispatcher_.empty());
    EXPECT_FALSE(std::filesystem::exists(savedPath()));

    passes(1);
    EXPECT_EQ(std::vector<std::string> {envelope("full", names(kPolicy))}, plugin_.texts);
    EXPECT_EQ(std::vector<std::string> {envelope("full", names(kOverlay))}, dispatcher_);
    EXPECT_TRUE(std::filesystem::exists(savedPath()));
    EXPECT_FALSE(cache_->isDirty());
    // Performed once.
    passes(5);
    EXPECT_EQ(1u, plugin_.texts.size());
    EXPECT_EQ(1u, dispatcher_.size());
}

TEST_F(M2CacheDistributionTest, ExclusionsLeaveOutOnlyTheOwnAttributesKeys)
{
    // Keys of the excluded names stay in other channels, and in another
    // device's attributes.
    complete(R"({"nodrik:<pri>:attributes":{"routes":1,"port_stats":2},"wifi":{"a":1},"monitors::x":{"b":2},)"
             R"("nodrik:<own>:attributes":{"routes":1,"dhcpx":3}})");
    // An instant update with both flags sends to both outputs at once, because the cache is
    // complete.
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
    EXPECT_EQ(std::vector<std::string> {envelope(
                  "full", names(R"({"monitors::x":{"b":2},"nodrik:<own>:attributes":{"dhcpx":3},)"
                                R"("nodrik:<pri>:attributes":{"port_stats":2,"routes":1},"wifi":{"a":1}})"))},
              plugin_.texts);
    EXPECT_EQ(1u, dispatcher_.size());
}

TEST_F(M2CacheDistributionTest, EmptyCompleteCacheGivesEmptyObjects)
{
    // A complete cache with no channels still sends, as an empty object to each output.
    cache_->setState(M2::CACHE_COMPLETE);
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
    EXPECT_EQ(std::vector<std::string> {envelope("full", "{}")}, plugin_.texts);
    EXPECT_EQ(std::vector<std::string> {envelope("full", "{}")}, dispatcher_);
}

TEST_F(M2CacheDistributionTest, DueUpdateWaitsForACompleteCacheWithItsFlags)
{
    // While the cache is incomplete the due update is held, not dropped. Its flags survive, so
    // once the cache is complete the next pass sends it.
    put(kChannels);
    testsupport::LogCapture capture;
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY, false);
    passes(7);
    // Due at 2 s, then again every 2 s.
    EXPECT_EQ(3, capture.count("WARNING", "can't send delayed config update because cache is incomplete"));
    EXPECT_TRUE(plugin_.texts.empty());

    cache_->setState(M2::CACHE_COMPLETE);
    passes(1);
    EXPECT_EQ(std::vector<std::string> {envelope("full", names(kPolicy))}, plugin_.texts);
}

TEST_F(M2CacheDistributionTest, ClockSteppingBackRestartsTheDelay)
{
    complete();
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY, false);
    // The first pass sees the wall clock an hour back and restarts the two-second wait from there.
    // The update therefore goes out on the third pass instead of the second, and not an hour
    // later.
    clock_.shiftWall(-3600 * kSecond);
    passes(1);
    passes(1);
    EXPECT_TRUE(plugin_.texts.empty());
    passes(1);
    EXPECT_EQ(1u, plugin_.texts.size());
}

TEST_F(M2CacheDistributionTest, InstantUpdates)
{
    put(kChannels);
    // Incomplete: the save is written at once, and again with the delayed update.
    cache_->scheduleConfigUpdate(M2::UPDATE_SAVE | M2::UPDATE_POLICY, true);
    EXPECT_TRUE(std::filesystem::exists(savedPath()));
    EXPECT_TRUE(plugin_.texts.empty());
    std::filesystem::remove(savedPath());
    put(R"({"x::y":{"a":1}})");
    cache_->setState(M2::CACHE_COMPLETE);
    // Two passes suffice because the held update was scheduled at time zero.
    passes(2);
    EXPECT_TRUE(std::filesystem::exists(savedPath()));
    EXPECT_EQ(1u, plugin_.texts.size());

    // Complete: at once, nothing left pending.
    cache_->scheduleConfigUpdate(M2::UPDATE_OVERLAY, true);
    EXPECT_EQ(1u, dispatcher_.size());
    passes(5);
    EXPECT_EQ(1u, dispatcher_.size());
    EXPECT_EQ(1u, plugin_.texts.size());
}

TEST_F(M2CacheDistributionTest, WifiConfiguration)
{
    complete(R"({"nodrik:<own>:attributes":{"peer_id":20}})");
    testsupport::LogCapture capture(BasicLog::TRACE);
    // The first request finds no wifi_configs in the own attributes and sends nothing.
    cache_->scheduleConfigUpdate(M2::UPDATE_WIFI, true);
    EXPECT_TRUE(dispatcher_.empty());
    EXPECT_EQ(std::vector<std::string> {"TRACE scheduleConfigUpdate instant update: type=16"}, capture.lines());

    put(R"({"nodrik:<own>:attributes":{"wifi_configs":[2,"x"]}})");
    cache_->scheduleConfigUpdate(M2::UPDATE_WIFI, true);
    put(R"({"wifi:2:attributes":{"ssid":"s"},"wifi:9:other":{"k":1},"wireless::attributes":{"w":1}})");
    cache_->scheduleConfigUpdate(M2::UPDATE_WIFI, true);
    // Each wifi message holds wifi_configs, with the non-numeric entry kept, and every channel
    // whose name starts with wifi:, whatever its id or suffix. The wireless channel is left out.
    // Only the dispatcher receives wifi messages.
    EXPECT_EQ((std::vector<std::string> {envelope("wifi", R"({"wifi_configs":[2,"x"]})"),
                                         envelope("wifi", R"({"wifi:2:attributes":{"ssid":"s"},)"
                                                          R"("wifi:9:other":{"k":1},"wifi_configs":[2,"x"]})")}),
              dispatcher_);
}

TEST_F(M2CacheDistributionTest, FailedSubscriptionsResentWhileIncomplete)
{
    // A NotAllowed subscription is resent on the first pass, and not again until more than ten
    // seconds later.
    tracker_.setState("peer:30:attributes", M2::NotAllowed);
    cache_->doDelayed();
    EXPECT_EQ(1u, client_.subscribes().size()) << "the first pass resends at once";
    tracker_.setState("peer:30:attributes", M2::NotAllowed);
    passes(10);
    EXPECT_EQ(1u, client_.subscribes().size());
    passes(1);
    EXPECT_EQ(2u, client_.subscribes().size()) << "more than 10 s later";
    EXPECT_EQ(0, client_.reconnects());

    // A fourth failure: the tracker gives up and the client reconnects.
    for (int i = 0; i < 2; ++i)
        tracker_.setState("peer:30:attributes", M2::NotAllowed);
    passes(11);
    EXPECT_EQ(1, client_.reconnects());

    // Once the cache is complete, passes neither resend nor reconnect.
    cache_->setState(M2::CACHE_COMPLETE);
    const size_t sent = client_.subscribes().size();
    passes(30);
    EXPECT_EQ(sent, client_.subscribes().size());
    EXPECT_EQ(1, client_.reconnects());
}

TEST_F(M2CacheDistributionTest, ResendAfterTheClockSteppedBack)
{
    tracker_.setState("peer:30:attributes", M2::NotAllowed);
    cache_->doDelayed();
    tracker_.setState("peer:30:attributes", M2::NotAllowed);
    // The resend interval restarts at the first pass after the hour-long step back, so the resend
    // comes one pass later than without the step, not an hour later.
    clock_.shiftWall(-3600 * kSecond);
    passes(11);
    EXPECT_EQ(1u, client_.subscribes().size());
    passes(1);
    EXPECT_EQ(2u, client_.subscribes().size());
}

TEST_F(M2CacheDistributionTest, InitialPolicyFromTheSavedCopyWhileIncomplete)
{
    testsupport::LogCapture capture;
    // With no saved file, the incomplete cache warns, tries the saved copy, warns that loading
    // failed, and sends nothing.
    cache_->initializePolicyConfig();
    EXPECT_EQ((std::vector<std::string> {
                  "WARNING M2Cache::initializePolicyConfig(): configuration is incomplete",
                  "INFO M2Cache::initializePolicyConfig(): loading saved policy config",
                  "WARNING M2Cache::initializePolicyConfig(): failed to load saved M2 cache",
              }),
              capture.lines());
    EXPECT_TRUE(plugin_.texts.empty());

    put(kChannels);
    // After an instant save and clear, the same call sends the saved channels as type initial,
    // reduced as for the policy output.
    cache_->scheduleConfigUpdate(M2::UPDATE_SAVE, true);
    cache_->clear();
    cache_->initializePolicyConfig();
    EXPECT_EQ(std::vector<std::string> {envelope("initial", names(kPolicy))}, plugin_.texts);
}

// A push made before the plug-in's queue registered is lost; the plug-in's
// hello on start asks for the initial configuration, which carries it.
TEST_F(M2CacheDistributionTest, PluginThatStartsLateGetsTheCompleteConfiguration)
{
    HipConfigMsgDirectWriter::setHandler(nullptr);
    complete();
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY, true);
    HipConfigMsgDirectWriter::setHandler(&plugin_);
    EXPECT_TRUE(plugin_.texts.empty());
    cache_->initializePolicyConfig();
    EXPECT_EQ(std::vector<std::string> {envelope("initial", names(kPolicy))}, plugin_.texts);
}

TEST_F(M2CacheDistributionTest, InitialOverlay)
{
    put(kChannels);
    testsupport::LogCapture capture;
    cache_->initializeOverlayConfig();
    // Incomplete: one error, no push and no overlay tree.
    EXPECT_EQ(1, capture.count("ERROR", "M2Cache::initializeOverlayConfig(): configuration is incomplete - will "
                                        "not send initial config"));
    EXPECT_TRUE(dispatcher_.empty());
    EXPECT_EQ(nullptr, cache_->getOverlayConfig());
    EXPECT_EQ(1, capture.count("WARNING", "cache is incomplete - overlay not sent"));

    // Complete: an initial overlay message, then a wifi message built from the cache.
    // getOverlayConfig returns a non-raw tree whose JSON equals the overlay text.
    cache_->setState(M2::CACHE_COMPLETE);
    cache_->initializeOverlayConfig();
    EXPECT_EQ((std::vector<std::string> {envelope("initial", names(kOverlay)),
                                         envelope("wifi", R"({"wifi:2:attributes":{"ssid":"s"},"wifi_configs":[2]})")}),
              dispatcher_);
    std::unique_ptr<JsonHash> tree = cache_->getOverlayConfig();
    ASSERT_NE(nullptr, tree);
    EXPECT_FALSE(tree->isRaw());
    EXPECT_EQ(names(kOverlay), tree->toJson());
}

TEST_F(M2CacheDistributionTest, PostWithoutDispatcherIsLoggedAndDropped)
{
    setM2ConfigReceiver(nullptr);
    complete();
    testsupport::LogCapture capture;
    cache_->scheduleConfigUpdate(M2::UPDATE_OVERLAY, true);
    // Without a registered receiver, the overlay push is logged and dropped.
    EXPECT_EQ(1, capture.count("WARNING", "no dispatcher for the configuration - dropped"));
}

// On the HA secondary the configurations are trees rewritten for the role;
// the policy's own attributes carry the primary's keys that the exclusions
// took from the own channel.
TEST_F(M2CacheDistributionTest, SecondaryPushesTheRewrittenConfiguration)
{
    complete(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":20,"hit":"own","routes":"X"},)"
             R"("nodrik:<own>:ha":{"primary":"<pri>","secondary":"<own>","primary_peer_id":17},)"
             R"("nodrik:<pri>:attributes":{"peer_id":17,"hit":"pri","routes":"Y","firewall":"Z"},)"
             R"("relay:5:attributes":{"relays":[17,30],"group1":[17],"group2":[40]}})");
    // calculateDynamicChannels runs before the update, and afterwards the cache reports 17 as the
    // primary's peer id.
    std::set<std::string> wanted;
    cache_->calculateDynamicChannels(wanted);
    ASSERT_EQ("17", cache_->getHaPrimaryPeerId());
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
    // The own attributes keep their own hit and peer_id but take routes and firewall from the
    // primary's attributes. The primary's own channel is not sent.
    const std::string head = R"({"nodrik:<own>:attributes":{"firewall":"Z","hit":"own","peer_id":20,"routes":"Y"},)"
                             R"("nodrik:<own>:ha":{"primary":"<pri>","primary_peer_id":17,"secondary":"<own>"})";
    // In the relay channel, the primary's peer id 17 becomes the own 20 in group1 and relays; the
    // other ids stay. The dispatcher gets the same head without the relay channel.
    EXPECT_EQ((std::vector<std::string> {envelope(
                  "full", names(head + R"(,"relay:5:attributes":{"group1":[20],"group2":[40],"relays":[20,30]}})"))}),
              plugin_.texts);
    EXPECT_EQ(std::vector<std::string> {envelope("full", names(head + "}"))}, dispatcher_);
    // The saved copy's initial configuration is rewritten the same way.
    cache_->scheduleConfigUpdate(M2::UPDATE_SAVE, true);
    // With the state set back to pending, initializePolicyConfig uses the saved copy, and its
    // config part must match the live push.
    cache_->setState(M2::CACHE_PENDING);
    cache_->initializePolicyConfig();
    ASSERT_EQ(2u, plugin_.texts.size());
    EXPECT_EQ(plugin_.texts[0].substr(plugin_.texts[0].find("\"config\":")),
              plugin_.texts[1].substr(plugin_.texts[1].find("\"config\":")));
}

TEST_F(M2CacheDistributionTest, PrimaryNeverPushesTheSecondarysPeer)
{
    // On the primary, the secondary's peer channel 20 is left out of both outputs while the own
    // peer 17 stays. transformHADeltaUpdate returns false for channel 20 and true for channel 17.
    complete(R"({"nodrik:<own>:attributes":{"managed":true,"peer_id":17},)"
             R"("nodrik:<own>:ha":{"primary":"<own>","secondary":"<pri>","secondary_peer_id":20},)"
             R"("peer:17:attributes":{"a":1},"peer:20:attributes":{"b":2}})");
    std::set<std::string> wanted;
    cache_->calculateDynamicChannels(wanted);
    cache_->scheduleConfigUpdate(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY, true);
    ASSERT_EQ(1u, plugin_.texts.size());
    EXPECT_EQ(std::string::npos, plugin_.texts[0].find("peer:20:attributes"));
    EXPECT_NE(std::string::npos, plugin_.texts[0].find("peer:17:attributes"));
    ASSERT_EQ(1u, dispatcher_.size());
    EXPECT_EQ(std::string::npos, dispatcher_[0].find("peer:20:attributes"));
    JsonHash delta;
    EXPECT_FALSE(cache_->transformHADeltaUpdate(delta, "peer:20:attributes"));
    EXPECT_TRUE(cache_->transformHADeltaUpdate(delta, "peer:17:attributes"));
}

} // namespace
