/*
 * Tests M2SubscriptionTracker with a fake management client installed for each fixture. It covers
 * the per-name subscription state and the retry counting in resendFailed, which resends refused or
 * failed names with an empty marker and gives up once a name has failed four times. It also checks
 * the status file written by externalize, how reconcile matches the tracked names against a wanted
 * set, and the pending-update flags. One of these tests takes the flags while another thread sets
 * them. A last test runs with no hooks installed and checks what the default answers do.
 */
#include "channels/M2SubscriptionTracker.h"

#include <atomic>
#include <bit>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chanmodel/M2Utils.h"
#include "channels/M2Cache.h"
#include "device/DeviceUtils.h"
#include "M2ClientHooksFake.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"

namespace {

using Subscribes = std::vector<std::pair<std::string, std::string>>;

class M2SubscriptionTrackerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::programPaths().path();
        // Removed first, so an existing file afterwards proves that externalize wrote it.
        std::filesystem::remove(statusFile());
    }
    std::string statusFile() const { return dir_ + "/m2_subscriptions"; }

    std::string dir_;
    // Declared before tracker_, so the fake hooks are installed for the whole life of the tracker
    // and removed only after it is destroyed.
    testsupport::FakeM2Client client_;
    M2::M2SubscriptionTracker tracker_;
};

TEST_F(M2SubscriptionTrackerTest, EmptyTracker)
{
    EXPECT_FALSE(tracker_.havePendingSubscriptions());
    EXPECT_TRUE(tracker_.resendFailed());
    EXPECT_TRUE(client_.subscribes().empty());
    EXPECT_EQ(M2::Unsubscribed, tracker_.getState("x"));
    EXPECT_FALSE(tracker_.contains("x"));
    tracker_.remove("x");
    tracker_.externalize();
    ASSERT_TRUE(std::filesystem::exists(statusFile()));
    EXPECT_EQ("", testsupport::readFile(statusFile()));
}

TEST_F(M2SubscriptionTrackerTest, FourthFailureGivesUpAndForgetsRetries)
{
    // Four failures push the count to 4, past the limit. resendFailed returns false, logs the
    // warning and leaves the state, and it clears the retry table so the next call returns true.
    for (int i = 0; i < 4; ++i)
        tracker_.setState("x", M2::SendError);
    testsupport::LogCapture capture;
    EXPECT_FALSE(tracker_.resendFailed());
    EXPECT_EQ((std::vector<std::string> {"WARNING subscription failed - reconnecting to server: name=x retries=4"}),
              capture.lines());
    EXPECT_EQ(M2::SendError, tracker_.getState("x"));
    // The retry table is empty: nothing is resent and nothing gives up.
    EXPECT_TRUE(tracker_.resendFailed());
    EXPECT_TRUE(client_.subscribes().empty());
}

TEST_F(M2SubscriptionTrackerTest, RefusedChannelIsResentWithoutMarker)
{
    tracker_.setState("x", M2::NotAllowed);
    {
        testsupport::LogCapture capture(BasicLog::DEBUG);
        // This is the first resend, and the log calls it attempt 2.
        EXPECT_TRUE(tracker_.resendFailed());
        EXPECT_EQ(1, capture.count("DEBUG", "M2SubscriptionTracker resubscribing"));
        EXPECT_EQ((std::vector<std::string> {"DEBUG M2SubscriptionTracker resubscribing: id=x attempt=2"}),
                  capture.lines());
    }
    EXPECT_EQ(M2::SubscribeSent, tracker_.getState("x"));
    EXPECT_EQ((Subscribes {{"x", ""}}), client_.subscribes());
    // The resend kept the count: the next refusal is the second.
    tracker_.setState("x", M2::NotAllowed);
    testsupport::LogCapture capture(BasicLog::DEBUG);
    EXPECT_TRUE(tracker_.resendFailed());
    EXPECT_EQ((std::vector<std::string> {"DEBUG M2SubscriptionTracker resubscribing: id=x attempt=3"}),
              capture.lines());
}

TEST_F(M2SubscriptionTrackerTest, RetryCountsAcrossStates)
{
    // x: a request that cannot be queued changes nothing.
    client_.acceptSubscribe = false;
    // The client refuses to queue the request, so the state stays SendError and the count is 1.
    tracker_.setState("x", M2::SendError);
    EXPECT_TRUE(tracker_.resendFailed());
    EXPECT_EQ(M2::SendError, tracker_.getState("x"));
    // SubscribeSent leaves the count, Subscribed forgets it: three more
    // failures after a success stay within the limit.
    tracker_.setState("x", M2::SendError);
    tracker_.setState("x", M2::SubscribeSent);
    tracker_.setState("x", M2::SendError);
    tracker_.setState("x", M2::Subscribed);
    for (int i = 0; i < 3; ++i)
        tracker_.setState("x", M2::SendError);
    EXPECT_TRUE(tracker_.resendFailed());
    tracker_.setState("x", M2::SubscribeSent);
    tracker_.setState("x", M2::NotAllowed);
    // After Subscribed reset the count, the three SendErrors reach 3 and the NotAllowed makes 4,
    // which is over the limit.
    EXPECT_FALSE(tracker_.resendFailed());
}

TEST_F(M2SubscriptionTrackerTest, ResendStopsAtTheNameOverTheLimit)
{
    tracker_.setState("a", M2::NotAllowed);
    for (int i = 0; i < 4; ++i)
        tracker_.setState("b", M2::SendError);
    tracker_.setState("c", M2::NotAllowed);
    // Names are visited in order: a is resent, b stops the walk, and c is never touched.
    EXPECT_FALSE(tracker_.resendFailed());
    EXPECT_EQ((Subscribes {{"a", ""}}), client_.subscribes());
    EXPECT_EQ(M2::NotAllowed, tracker_.getState("c"));
}

TEST_F(M2SubscriptionTrackerTest, StatusFileInNameOrder)
{
    tracker_.setState("b", M2::Subscribed);
    tracker_.setState("a", M2::SendError);
    tracker_.externalize();
    // One "name State" line per name, sorted by name.
    EXPECT_EQ("a SendError\nb Subscribed\n", testsupport::readFile(statusFile()));
}

TEST_F(M2SubscriptionTrackerTest, PendingAndSubscribedNames)
{
    const std::string fetch = "certificates::attributes/0123456789abcdef0123456789abcdef01234567";
    tracker_.setState("peer:1:attributes", M2::Subscribed);
    tracker_.setState(fetch, M2::SubscribeSent);
    testsupport::LogCapture capture(BasicLog::TRACE);
    // The SubscribeSent fetch channel is the only pending name and is logged once at TRACE.
    EXPECT_TRUE(tracker_.havePendingSubscriptions());
    EXPECT_EQ(1, capture.count("TRACE", "pending subscription"));
    tracker_.remove(fetch);
    EXPECT_FALSE(tracker_.havePendingSubscriptions());
    std::set<std::string> subscribed = {"kept"};
    tracker_.setState("peer:2:attributes", M2::NotAllowed);
    // getSubscribed adds to the set without clearing it and skips NotAllowed names.
    tracker_.getSubscribed(subscribed);
    EXPECT_EQ((std::set<std::string> {"kept", "peer:1:attributes"}), subscribed);
}

TEST_F(M2SubscriptionTrackerTest, ReconcileForgetsUnwantedDynamicChannels)
{
    DeviceUtils::setDeviceIdentity("dev1");
    M2::M2Cache cache(&tracker_);
    cache.reset();
    const std::string own = M2Utils::deviceChannel("attributes");
    const std::string devices = M2Utils::deviceChannel("devices");
    const std::string other = M2Utils::deviceChannel("attributes", "BHI@32473#dev9");
    const std::vector<std::string> tracked = {own, devices, other, "peer:1:attributes", "system::attributes"};
    for (const std::string& name : tracked)
        tracker_.setState(name, M2::Subscribed);

    std::set<std::string> wanted(tracked.begin(), tracked.end());
    // reconcile takes out of wanted every name already tracked, leaving the names still to
    // subscribe.
    tracker_.reconcile(wanted);
    EXPECT_TRUE(wanted.empty());
    for (const std::string& name : tracked)
        EXPECT_TRUE(tracker_.contains(name)) << name;

    wanted = {own, "peer:2:attributes"};
    // Tracked names that are not wanted are forgotten, including the other device's attributes.
    // The devices and system channels stay while the device is managed.
    tracker_.reconcile(wanted);
    EXPECT_EQ((std::set<std::string> {"peer:2:attributes"}), wanted);
    EXPECT_FALSE(tracker_.contains(other));
    EXPECT_FALSE(tracker_.contains("peer:1:attributes"));
    EXPECT_TRUE(tracker_.contains(devices));
    EXPECT_TRUE(tracker_.contains("system::attributes"));

    // Unmanaged, the fixed subscriptions may go too.
    client_.managed = false;
    wanted = {own};
    tracker_.reconcile(wanted);
    EXPECT_FALSE(tracker_.contains(devices));
    EXPECT_FALSE(tracker_.contains("system::attributes"));
    EXPECT_TRUE(tracker_.contains(own));
}

TEST_F(M2SubscriptionTrackerTest, PendingUpdateFlags)
{
    tracker_.addPendingUpdate(M2::UPDATE_POLICY, false);
    tracker_.addPendingUpdate(M2::UPDATE_OVERLAY, true);
    tracker_.addPendingUpdate(M2::UPDATE_SAVE, false);
    // Flags OR together, and the full mark is kept if any add asked for it.
    EXPECT_EQ(M2::UPDATE_POLICY | M2::UPDATE_OVERLAY | M2::UPDATE_SAVE, tracker_.getPendingUpdateFlags());
    EXPECT_TRUE(tracker_.isFullUpdatePending());
    tracker_.clearPendingUpdate();
    EXPECT_EQ(0u, tracker_.getPendingUpdateFlags());
    EXPECT_FALSE(tracker_.isFullUpdatePending());
    tracker_.addPendingUpdate(M2::UPDATE_WIFI, true);
    tracker_.setState("x", M2::SendError);
    // reset clears the flags, the full mark, the states and the retry table.
    tracker_.reset();
    EXPECT_EQ(0u, tracker_.getPendingUpdateFlags());
    EXPECT_FALSE(tracker_.isFullUpdatePending());
    EXPECT_FALSE(tracker_.contains("x"));
    EXPECT_TRUE(tracker_.resendFailed());
    // A take hands over what was held back and leaves nothing.
    tracker_.addPendingUpdate(M2::UPDATE_POLICY, true);
    const M2::PendingUpdate taken = tracker_.takePendingUpdate();
    EXPECT_EQ(M2::UPDATE_POLICY, taken.flags);
    EXPECT_TRUE(taken.full);
    EXPECT_EQ(0u, tracker_.getPendingUpdateFlags());
    EXPECT_FALSE(tracker_.isFullUpdatePending());
}

// The connection thread holds flags back while another thread takes them up
// for a full update: each set is taken exactly once and with its full-update
// mark, none lost between a take's read and its clear.
TEST_F(M2SubscriptionTrackerTest, EveryPendingFlagIsTakenOnce)
{
    constexpr int64_t kSets = 100000;
    std::atomic<bool> setting {true};
    std::thread setter([&] {
        for (int64_t i = 0; i < kSets; ++i) {
            // The bits cycle through positions 0 to 31, and only bit 0 is added with the full
            // mark. A take that holds bit 0 must therefore be full, and any other take must not
            // be.
            const M2::UpdateFlags bit = M2::UpdateFlags(1) << (i % 32);
            // A bit still held back would merge two sets into one take.
            while (tracker_.getPendingUpdateFlags() & bit)
                std::this_thread::yield();
            tracker_.addPendingUpdate(bit, bit == 1);
        }
        setting = false;
    });
    int64_t taken = 0;
    int64_t unmarked = 0;
    auto take = [&] {
        const M2::PendingUpdate pending = tracker_.takePendingUpdate();
        // Each bit is held at most once at a time, so the popcount equals the number of sets
        // taken.
        taken += std::popcount(pending.flags);
        unmarked += ((pending.flags & 1) != 0) != pending.full;
    };
    while (setting)
        take();
    setter.join();
    // One last take after the join collects what the setter left behind.
    take();
    EXPECT_EQ(kSets, taken);
    EXPECT_EQ(0, unmarked);
}

} // namespace

namespace {

// Before the management client installs its hooks nothing is subscribed, no
// capability is announced and the device counts as unmanaged.
TEST(M2ClientHooks, AnswersSafelyWhenNoneInstalled)
{
    // This test is outside the fixture, so no fake client is installed and every hook gives its
    // default answer.
    EXPECT_FALSE(m2ClientSubscribe("x", ""));
    EXPECT_FALSE(m2ClientHasServerCapability("oru_publish/underlay_ips"));
    EXPECT_FALSE(m2ClientIsManaged());
    M2::M2SubscriptionTracker tracker;
    tracker.setState("x", M2::NotAllowed);
    // The resend cannot be queued, so nothing gives up and the state stays NotAllowed.
    EXPECT_TRUE(tracker.resendFailed());
    EXPECT_EQ(M2::NotAllowed, tracker.getState("x"));
}

} // namespace
