// Channel documents from the server: updates, subscription answers and the
// cache's state machine, on a connection without a socket.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "M2ClientTestPeer.h"
#include "common/FileUtils.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using M2::CACHE_COMPLETE;
using mgmttest::ClientFixture;

using testsupport::kSecond;

class M2ClientBaseTest : public ClientFixture {
protected:
    // The own channels subscribed and answered for an unmanaged device.
    void completeUnmanaged()
    {
        client->subscribeAll();
        std::vector<std::string> sent = client->takeSent();
        answer(sent, own("attributes"), R"({"devices_basic":1,"managed":false})");
        answer(sent, own("notify"), "{}");
        answer(sent, own("publish"), "{}");
    }
    int fullConfigs() const
    {
        int count = 0;
        for (const std::string& text : dispatcher)
            count += text.find(R"("type": "full")") != std::string::npos;
        for (const std::string& text : plugin.texts)
            count += text.find(R"("type": "full")") != std::string::npos;
        return count;
    }
    bool stored(const std::string& channel) const { return !client->getCache().getChannelData(channel)->isEmpty(); }
    // Answers every subscribe among `sent` ({} unless named).
    void answerAll(const std::vector<std::string>& sent, const std::map<std::string, std::string>& data)
    {
        for (const std::string& line : sent) {
            const size_t at = line.find(R"("channel":")");
            if (line.rfind("subscribe ", 0) != 0 || at == std::string::npos)
                continue;
            const std::string channel = line.substr(at + 11, line.find('"', at + 11) - at - 11);
            auto found = data.find(channel);
            answer(sent, channel, found == data.end() ? "{}" : found->second);
        }
    }
    void passes(int seconds)
    {
        for (int i = 0; i < seconds; ++i) {
            clock.advance(kSecond);
            client->doDelayed();
        }
    }

    testsupport::FakeClock clock;
};

TEST_F(M2ClientBaseTest, MalformedOrUnsubscribedUpdatesAreRefused)
{
    client->subscribeAll();
    client->takeSent();
    struct Case {
        std::string body;
        std::string line;
    };
    const std::string channel = own("attributes");
    const std::vector<Case> cases = {
        {R"({"channel":")" + channel + R"(","marker":"","data":{"a":1}})",
         "ERROR missing data in update message: channel=" + channel + R"( marker= data={"a":1})"},
        {R"({"channel":")" + channel + R"(","marker":"m","data":[1]})",
         "ERROR missing data in update message: channel=" + channel + " marker=m data=NULL"},
        {R"({"marker":"m","data":{}})", "ERROR missing data in update message: channel= marker=m data={}"},
        {R"({"channel":"peer:9:attributes","marker":"m","data":{"a":1}})",
         "WARNING dropping data for unsubscribed channel: channel=peer:9:attributes"},
    };
    for (const Case& c : cases) {
        testsupport::LogCapture capture;
        update(c.body);
        EXPECT_EQ(std::vector<std::string> {c.line}, capture.lines()) << c.body;
    }
    EXPECT_FALSE(stored(channel));
    EXPECT_TRUE(client->takeSent().empty());
}

TEST_F(M2ClientBaseTest, OwnPublishChannelGoesToTheFeaturesAndClearsItsMarker)
{
    completeUnmanaged();
    client->takeSent();
    dispatcher.clear();
    update(R"({"channel":")" + own("publish") + R"(","marker":"m5","data":{"reboot":true}})");

    EXPECT_FALSE(stored(own("publish")));
    ASSERT_EQ(1u, dispatcher.size());
    EXPECT_EQ(R"({ "msg": "config","type": "delta","config":{")" + own("publish") +
                  R"(":{"reboot":true}}})"
                  "\n",
              dispatcher[0]);
    std::vector<std::string> sent = client->takeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(R"( S1 {"channel":")" + own("publish") + R"(","marker":"m5"})", sent[0].substr(sent[0].find(' ', 13)));
    EXPECT_EQ(0u, sent[0].rfind("clear_marker ", 0));
}

TEST_F(M2ClientBaseTest, SubscriptionErrorsOtherThanNotAllowedReconnect)
{
    struct Case {
        std::string reply;
        bool reconnect;
        std::string log;
    };
    const std::vector<Case> cases = {
        {R"({"status":"error","error_code":"not_allowed"})", false, "ignoring channel - not allowd"},
        {R"({"status":"error","error_code":"bad_request"})", true, "got M2 subscription error status"},
        {R"({"status":"error","error_code":"whatever"})", true, "got M2 subscription error status"},
        // An answer for a channel other than the one asked for fills nothing.
        {R"({"status":"success","channel":"peer:1:attributes","marker":"m","data":{"a":1}})", true,
         "subscription answer for another channel"},
    };
    for (const Case& c : cases) {
        client->subscribeAll();
        std::vector<std::string> sent = client->takeSent();
        testsupport::LogCapture capture;
        client->receive("status " + idOf(sent, own("notify")) + " S1 " + c.reply);
        EXPECT_EQ(c.reconnect, client->takeReconnect()) << c.reply;
        EXPECT_EQ(1, capture.count(c.reconnect ? "ERROR" : "WARNING", c.log)) << c.reply;
        EXPECT_EQ(c.reconnect ? M2::SubscribeSent : M2::NotAllowed, client->tracker.getState(own("notify")));
        EXPECT_FALSE(stored("peer:1:attributes"));
        EXPECT_TRUE(client->hasSession());
    }
}

TEST_F(M2ClientBaseTest, ReconnectWithNothingChangedSkipsTheFullUpdate)
{
    completeUnmanaged();
    EXPECT_EQ(CACHE_COMPLETE, client->getCache().getState());
    passes(3);
    EXPECT_EQ(2, fullConfigs());

    // The same documents again after a new session.
    client->getCache().invalidateAll();
    testsupport::LogCapture capture(BasicLog::DEBUG);
    completeUnmanaged();
    EXPECT_EQ(1, capture.count("DEBUG", "No cache changes detected - will skip config update"));
    passes(3);
    EXPECT_EQ(2, fullConfigs());
}

TEST_F(M2ClientBaseTest, NoFullUpdateWhileASubscriptionIsUnanswered)
{
    client->subscribeAll();
    std::vector<std::string> sent = client->takeSent();
    answer(sent, own("attributes"), R"({"devices_basic":1,"managed":false})");
    answer(sent, own("publish"), "{}");
    passes(5);
    EXPECT_EQ(0, fullConfigs());
    EXPECT_NE(CACHE_COMPLETE, client->getCache().getState());

    // The last answer completes the cache with the flags held back.
    answer(sent, own("notify"), "{}");
    EXPECT_EQ(CACHE_COMPLETE, client->getCache().getState());
    passes(3);
    EXPECT_EQ(2, fullConfigs());
}

TEST_F(M2ClientBaseTest, OnlyTheFirstConnectionAfterAnUnknownRebootWaits)
{
    ASSERT_TRUE(FileUtils::writeTextFile(dir + "/lastboot", "reboot=unknown_event", true).isOk());
    EXPECT_FALSE(client->skipConnectDelay());
    EXPECT_TRUE(client->skipConnectDelay());

    std::filesystem::remove(dir + "/skip_map_delay");
    ASSERT_TRUE(FileUtils::writeTextFile(dir + "/lastboot", "reboot=user", true).isOk());
    EXPECT_TRUE(client->skipConnectDelay());
}

// Members of the wrong type never reach the cache or the plug-in: the last
// good values stay. A record under an unusable device id changes nothing.
TEST_F(M2ClientBaseTest, RefusedMembersKeepTheLastGoodValues)
{
    // The device's own peer channel (peer id 2), answered with good values.
    const std::string peer = "peer:2:attributes";
    client->subscribeAll();
    std::vector<std::string> sent = client->takeSent();
    answer(sent, own("attributes"), R"({"managed":true,"peer_id":2})");
    answer(sent, own("notify"), "{}");
    answer(sent, own("publish"), "{}");
    sent = client->takeSent();
    const std::string good = R"({"enabled":true,"hit":"2001:10::2","nodrik_uid":")" + uid() +
                             R"(",)"
                             R"("underlay_ip":"192.0.2.2"})";
    answer(sent, peer, good);
    ASSERT_EQ(good, client->getCache().getChannelData(peer)->toJson());

    testsupport::LogCapture capture;
    plugin.texts.clear();
    update(R"({"channel":")" + peer +
           R"(","marker":"m2","data":{"underlay_ip":5,"hit":[],"enabled":"yes","cert_digest":{}}})");
    EXPECT_EQ(4, capture.count("WARNING", "refusing a configuration member"));
    update(R"({"channel":")" + peer + R"(","marker":"m3","data":{"nodrik_uid":")" + uid() +
           R"(\npeer9.ul_ip=6.6.6.6"}})");
    EXPECT_EQ(1, capture.count("WARNING", "refusing a peer record with an unusable device id"));
    EXPECT_EQ(5u, capture.lines().size());
    for (const std::string& line : capture.lines())
        EXPECT_NE(std::string::npos, line.find("channel=" + peer)) << line;
    EXPECT_EQ(good, client->getCache().getChannelData(peer)->toJson());
    for (const std::string& text : plugin.texts)
        EXPECT_EQ(std::string::npos, text.find("peer9")) << text;
}

// The intake knows this device: its own id is refused on another peer's
// channel and taken on its own, and its peer id stays one by the rule.
TEST_F(M2ClientBaseTest, TheOwnIdentityStaysWithTheOwnChannels)
{
    client->subscribeAll();
    std::vector<std::string> sent = client->takeSent();
    answer(sent, own("attributes"), R"({"managed":true,"peer_id":2})");
    client->tracker.setState("peer:3:attributes", M2::Subscribed);

    testsupport::LogCapture capture;
    update(R"({"channel":"peer:3:attributes","marker":"m1","data":{"nodrik_uid":")" + uid() +
           R"(","hit":"2001:10::3"}})");
    EXPECT_FALSE(stored("peer:3:attributes"));
    EXPECT_EQ(1, capture.count("WARNING", "refusing a peer record with an unusable device id"));
    update(R"({"channel":")" + own("attributes") + R"(","marker":"m2","data":{"peer_id":"-0"}})");
    EXPECT_EQ("2", client->getCache().getValueText(own("attributes"), "peer_id"));
    EXPECT_EQ(2u, capture.lines().size());

    sent = client->takeSent();
    answer(sent, "peer:2:attributes", R"({"hit":"2001:10::2","nodrik_uid":")" + uid() + R"("})");
    EXPECT_TRUE(stored("peer:2:attributes"));
    EXPECT_EQ(2u, capture.lines().size());
}

// The server renumbers this device (peer id 1 -> 5). The new own peer
// channel is subscribed; the dispatcher, on its own thread, then clears the
// cache and subscribes again, and the answer for the new channel may come in
// between. The own record is taken under the new id, and the cache completes
// with it, without a new session.
TEST_F(M2ClientBaseTest, TheOwnPeerIdMayBeRenumbered)
{
    const std::string record = R"({"hit":"2001:10::1","nodrik_uid":")" + uid() + R"("})";
    // What the dispatcher does with "managed": true; a cache that is not
    // managed needs no peer record to be complete.
    client->getCache().setManaged(true);
    client->subscribeAll();
    answerAll(client->takeSent(), {{own("attributes"), R"({"managed":true,"peer_id":1})"}});
    answerAll(client->takeSent(), {{"peer:1:attributes", record}});
    ASSERT_EQ(CACHE_COMPLETE, client->getCache().getState());

    testsupport::LogCapture capture;
    update(R"({"channel":")" + own("attributes") + R"(","marker":"m2","data":{"peer_id":5}})");
    const std::vector<std::string> renumbered = client->takeSent();
    ASSERT_FALSE(idOf(renumbered, R"("channel":"peer:5:attributes")").empty());
    client->resubscribe("");
    client->getCache().setManaged(true);
    const std::vector<std::string> again = client->takeSent();
    answer(renumbered, "peer:5:attributes", record);
    EXPECT_TRUE(stored("peer:5:attributes"));
    answerAll(again, {{own("attributes"), R"({"managed":true,"peer_id":5})"}});
    answerAll(client->takeSent(), {});
    EXPECT_EQ(CACHE_COMPLETE, client->getCache().getState());
    EXPECT_EQ(0, capture.count("WARNING", "refusing a peer record with an unusable device id"));
}

// A renumbered own peer id resubscribes on the dispatcher's thread while the
// connection thread takes in answers. Each round races the resubscription
// against the answer that completes the cache, then against a server that
// answers each request the moment it is queued. Whichever runs first, the
// cache is never complete while own channels wait for answers, and once all
// are answered it is complete and owes a full update.
TEST_F(M2ClientBaseTest, AResubscriptionOnAnotherThreadNeverInterleavesWithAnAnswer)
{
    const std::string attributes = R"({"devices_basic":1,"managed":false})";
    // Answers each subscribe by its own id: two requests for one channel
    // may be queued at once.
    auto answerEach = [&](const std::vector<std::string>& sent) {
        for (const std::string& line : sent) {
            const size_t at = line.find(R"("channel":")");
            if (line.rfind("subscribe ", 0) != 0 || at == std::string::npos)
                continue;
            const std::string channel = line.substr(at + 11, line.find('"', at + 11) - at - 11);
            const std::string id = line.substr(10, line.find(' ', 10) - 10);
            client->receive("status " + id + R"( S1 {"channel":")" + channel +
                            R"(","data":)" + (channel == own("attributes") ? attributes : "{}") +
                            R"(,"marker":"m1","status":"success"})");
        }
    };
    // The resubscription on its own thread, started after a delay that moves
    // it across the answer's steps from round to round.
    auto resubscribeLater = [&](int round, std::atomic<bool>& done) {
        return std::thread([&, round] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round % 50 * 4);
            while (std::chrono::steady_clock::now() < until) {
            }
            client->resubscribe("");
            done = true;
        });
    };
    constexpr int kRounds = 1000;
    for (int round = 0; round < kRounds; ++round) {
        client->resubscribe("");
        const std::vector<std::string> sent = client->takeSent();
        answer(sent, own("attributes"), attributes);
        answer(sent, own("publish"), "{}");

        std::atomic<bool> done {false};
        std::thread dispatcher = resubscribeLater(round, done);
        answer(sent, own("notify"), "{}");
        dispatcher.join();
        ASSERT_TRUE(client->tracker.havePendingSubscriptions()) << "round " << round;
        ASSERT_NE(CACHE_COMPLETE, client->getCache().getState()) << "round " << round;

        const int before = fullConfigs();
        done = false;
        dispatcher = resubscribeLater(round, done);
        while (!done)
            answerEach(client->takeSent());
        dispatcher.join();
        answerEach(client->takeSent());
        ASSERT_FALSE(client->tracker.havePendingSubscriptions()) << "round " << round;
        ASSERT_EQ(CACHE_COMPLETE, client->getCache().getState()) << "round " << round;
        passes(3);
        ASSERT_EQ(before + 2, fullConfigs()) << "round " << round;
    }
}

// The own peer id sent as a string of digits is the id as every other record
// takes it: the own peer channel is subscribed, the own record taken under it
// and the cache completes. "-0" names no peer: refused, the cache waits.
TEST_F(M2ClientBaseTest, TheOwnPeerIdAsDigitsNamesTheOwnPeer)
{
    const std::string record = R"({"hit":"2001:10::1","nodrik_uid":")" + uid() + R"("})";
    client->getCache().setManaged(true);
    client->subscribeAll();
    testsupport::LogCapture capture;
    answerAll(client->takeSent(), {{own("attributes"), R"({"managed":true,"peer_id":-0})"}});
    EXPECT_EQ(1, capture.count("WARNING", "refusing a configuration member"));
    std::vector<std::string> sent = client->takeSent();
    for (const std::string& line : sent)
        EXPECT_EQ(std::string::npos, line.find("peer:")) << line;
    EXPECT_NE(CACHE_COMPLETE, client->getCache().getState());

    update(R"({"channel":")" + own("attributes") + R"(","marker":"m2","data":{"peer_id":"1"}})");
    sent = client->takeSent();
    ASSERT_FALSE(idOf(sent, R"("channel":"peer:1:attributes")").empty());
    answerAll(sent, {{"peer:1:attributes", record}});
    EXPECT_TRUE(stored("peer:1:attributes"));
    EXPECT_EQ("1", client->getCache().getOwnPeerId());
    EXPECT_EQ(CACHE_COMPLETE, client->getCache().getState());
    EXPECT_EQ(1, capture.count("WARNING", "refusing a configuration member"));
    EXPECT_EQ(0, capture.count("WARNING", "refusing a peer record with an unusable device id"));
}

// HTTPS requests go to the URL's port only through the server's proxy.
TEST_F(M2ClientBaseTest, HttpsPortFollowsTheProxySwitch)
{
    client->setEndpoints("https://m2.test.lan:8443", "10.77.0.1", "10.77.0.2", "");
    EXPECT_EQ("443", client->getHttpsPort());
    client->tracker.setState("system::attributes", M2::Subscribed);
    update(R"({"channel":"system::attributes","marker":"m1","data":{"enable_m2_https_proxy":true}})");
    EXPECT_EQ("8443", client->getHttpsPort());
    update(R"({"channel":"system::attributes","marker":"m2","data":{"enable_m2_https_proxy":false}})");
    EXPECT_EQ("443", client->getHttpsPort());
}

TEST_F(M2ClientBaseTest, SecretsInDeltasAndReceivedMessagesAreRedacted)
{
    client->subscribeAll();
    client->takeSent();
    testsupport::LogCapture capture(BasicLog::TRACE);
    client->tracker.setState("wifi:3:attributes", M2::Subscribed);
    update(R"({"channel":"wifi:3:attributes","marker":"m","data":{"ssid":"s","key":"passphrase1"}})");
    client->receive(R"(update 7 S1 {"channel":"wifi:3:attributes","marker":"m","data":{"key":"passphrase2"}})");
    client->receive(R"(status 8 S1 {"status":"success","shared_key":"sk1","csr":"c"})");
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(std::string::npos, line.find("passphrase")) << line;
        EXPECT_EQ(std::string::npos, line.find("sk1")) << line;
    }
    EXPECT_GE(capture.count("TRACE", "M2Cache::update"), 1);
}

} // namespace
