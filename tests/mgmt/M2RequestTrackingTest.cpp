// Requests, their replies and their time-outs, on a connection without a
// socket: the test plays the connection thread.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "M2ConnectionTestPeer.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/StatusVars.h"
#include "device/DeviceUtils.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"

namespace {

using mgmttest::ConnectionPeer;

using testsupport::kSecond;

// Reads the whole state file into a fresh string, so each check compares its exact text, trailing
// newline included.
std::string trackedFileText(const std::string& path)
{
    std::string text;
    FileUtils::readFile(text, path);
    return text;
}

// Builds a NEW_SESSION request with an empty session field and a one-key body. The test never
// deletes it: it is handed straight to sendM2 or dropped with the refused call.
M2Message* newSession()
{
    auto* body = new JsonHash();
    body->setString("uid", "BHI@32473#dev1");
    return new M2Message(M2Message::NEW_SESSION, "", body);
}

// Returns a heap hash with a single string entry, used as a request body. Each call gives a new
// object, because every request is handed its own body.
JsonHash* data(const char* key, const char* value)
{
    auto* hash = new JsonHash();
    hash->setString(key, value);
    return hash;
}

TEST(M2RequestQueue, WhatMayGoOutInEachState)
{
    ConnectionPeer connection;
    testsupport::LogCapture capture(BasicLog::DEBUG);

    // In state 1 both the session start and an ordinary publish are refused.
    connection.setState(1, "");
    EXPECT_FALSE(connection.sendM2(newSession(), true, 0, false));
    EXPECT_FALSE(connection.publish("c", data("a", "b"), false, true));

    // Connected without a session: only the session start may go.
    connection.setState(2, "");
    EXPECT_TRUE(connection.sendM2(newSession(), true, 0, false));
    EXPECT_FALSE(connection.publish("c", data("a", "b"), false, true));
    // Three failures are logged: the two refusals in state 1 and the publish refused for lack of a
    // session.
    EXPECT_EQ(3, capture.count("DEBUG", "M2Connection::sendM2 failed"));
    ASSERT_EQ(1u, connection.queuedLines().size());
    // rfind with position 0 only matches at the start, so this checks that the line begins with
    // the verb.
    EXPECT_EQ(0u, connection.queuedLines()[0].rfind("new_session ", 0));
    EXPECT_EQ(1u, connection.pendingHandlers());
    // The refused publish passed false as its third argument, so nothing is kept for a later
    // session.
    EXPECT_TRUE(connection.resendList.empty());

    // With a session every request carries it.
    connection.setState(2, "S1");
    // With false as the last argument the body gains silent_publish and no status handler is
    // added.
    EXPECT_TRUE(connection.publish("c", data("a", "b"), false, false));
    EXPECT_TRUE(connection.subscribe("ch", ""));
    EXPECT_TRUE(connection.subscribe("ch", "m1"));
    EXPECT_TRUE(connection.clearMarker("ch", "m1"));
    EXPECT_TRUE(connection.get("certificates::attributes", "d", nullptr));
    std::vector<std::string> lines = connection.queuedLines();
    ASSERT_EQ(6u, lines.size());
    // The verb and id differ per request, so each line is compared only from the session field
    // onward.
    auto tail = [](const std::string& line) { return line.substr(line.find(" S1 ")); };
    EXPECT_EQ(R"( S1 {"channel":"c","data":{"a":"b"},"silent_publish":true})", tail(lines[1]));
    EXPECT_EQ(R"( S1 {"channel":"ch"})", tail(lines[2]));
    EXPECT_EQ(R"( S1 {"channel":"ch","marker":"m1"})", tail(lines[3]));
    EXPECT_EQ(0u, lines[4].rfind("clear_marker ", 0));
    EXPECT_EQ(R"( S1 {"channel":"certificates::attributes","key":"d"})", tail(lines[5]));
    // The silent publish and the clear_marker wait for nothing.
    EXPECT_EQ(4u, connection.pendingHandlers());

    // A caller's handler takes the request's id and, without its own, the
    // default time-out.
    connection.configure({{"m2_message_timeout", "7"}});
    // A time-out of 0 here means the handler has none of its own, so publishWithStatusHandler
    // fills in the configured 7.
    auto* handler = new M2StatusHandler("", nullptr, nullptr, 0, true);
    EXPECT_TRUE(connection.publishWithStatusHandler("c", data("a", "b"), handler, false));
    lines = connection.queuedLines();
    // The queued line uses the handler's id, which ties the reply to this handler.
    EXPECT_EQ("publish " + handler->getMessageId() + " S1 {\"channel\":\"c\",\"data\":{\"a\":\"b\"}}", lines.back());
    EXPECT_EQ(7, handler->getTimeout());
}

TEST(M2RequestExpiry, AHandlerExpiresTheSecondAfterItsTimeout)
{
    testsupport::FakeClock clock;
    ConnectionPeer connection;
    connection.setState(2, "S1");
    // With a 60-second time-out, expiry is checked at 60 and at 61 seconds to find the exact
    // boundary.
    connection.configure({{"m2_message_timeout", "60"}});
    ASSERT_TRUE(connection.publish("c", data("a", "b"), false, true));
    const std::string id = connection.statusHandlers.front()->getMessageId();
    testsupport::LogCapture capture;

    clock.advance(60 * kSecond);
    // At exactly 60 seconds the handler is not yet expired, so the comparison is strictly greater
    // than the time-out.
    connection.checkExpiredStatusHandlers();
    EXPECT_EQ(1u, connection.pendingHandlers());
    EXPECT_FALSE(connection.isReconnectRequested());

    clock.advance(kSecond);
    connection.checkExpiredStatusHandlers();
    EXPECT_EQ(0u, connection.pendingHandlers());
    // An expired handler is removed, an error is logged and a reconnect is requested.
    EXPECT_TRUE(connection.isReconnectRequested());
    EXPECT_EQ(capture.lines(), (std::vector<std::string> {"ERROR missing status response for message: msg_id=" + id}));

    // The late reply finds nothing and is dropped.
    connection.receive("status " + id + " S1 {\"status\":\"success\"}");
    // Nothing reaches receivedLines, so a reply whose handler has expired is not passed on as an
    // ordinary message.
    EXPECT_TRUE(connection.receivedLines().empty());
}

TEST(M2RequestResend, KeptRequestsGoOutWithTheNextSessionAndTheirOwnIds)
{
    testsupport::FakeClock clock;
    ConnectionPeer connection;
    connection.configure({{"m2_message_timeout", "10"}});
    connection.setState(1, "");
    // A true third argument keeps the request for the next session. The subscribe below takes no
    // such flag and is not kept, so two entries remain.
    ASSERT_FALSE(connection.publish("c", data("a", "b"), true, true));
    ASSERT_FALSE(connection.publish("d", data("a", "b"), true, false));
    ASSERT_FALSE(connection.subscribe("never", ""));
    ASSERT_EQ(2u, connection.resendList.size());
    // The kept message's own id is read now, so the resend can be checked to reuse it rather than
    // take a new one.
    const std::string firstId = connection.resendList.front().first->getId();

    // Nothing moves without a session; a new connection keeps them too.
    connection.flushResendList();
    connection.discardPending();
    EXPECT_EQ(2u, connection.resendList.size());

    // Thirty seconds is past the 10-second time-out, so the handler's timer must start at the
    // flush and not when the request was first made.
    clock.advance(30 * kSecond);
    connection.setState(2, "S7");
    connection.flushResendList();
    std::vector<std::string> lines = connection.queuedLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("publish " + firstId + " S7 {\"channel\":\"c\",\"data\":{\"a\":\"b\"}}", lines[0]);
    // The second kept publish was silent, which is why only one handler is pending afterwards.
    EXPECT_EQ(0u, lines[1].find("publish "));
    EXPECT_TRUE(connection.resendList.empty());
    // Its time-out counts from the flush.
    ASSERT_EQ(1u, connection.pendingHandlers());
    connection.checkExpiredStatusHandlers();
    EXPECT_EQ(1u, connection.pendingHandlers());
}

TEST(M2RequestResend, TheKeptListDropsItsOldest)
{
    ConnectionPeer connection;
    connection.setState(1, "");
    std::string first, second;
    testsupport::LogCapture capture;
    // This makes kMaxResendList + 1 publishes, so exactly one entry, the one for i = 0, must be
    // dropped.
    for (size_t i = 0; i <= M2Connection::kMaxResendList; ++i) {
        connection.publish("c", data("n", std::to_string(i).c_str()), true, true);
        // The entry for i = 1 becomes the oldest once i = 0 is dropped.
        if (i == 1)
            second = connection.resendList.back().first->getId();
    }
    EXPECT_EQ(M2Connection::kMaxResendList, connection.resendList.size());
    EXPECT_EQ(second, connection.resendList.front().first->getId());
    EXPECT_EQ(1, capture.count("WARNING", "dropping the oldest request kept for the next session"));
}

TEST(M2RequestReplies, RepliesFindTheirRequestsInAnyOrder)
{
    ConnectionPeer connection;
    connection.setState(2, "S1");
    std::vector<std::string> answered;
    // The lambda records each reply's id and whether the original request was passed with it.
    auto record = [&](const M2Message* reply, const M2Message* request) {
        answered.push_back(reply->getId() + (request ? " with request" : ""));
    };
    ASSERT_TRUE(connection.get("ch", "k1", record));
    ASSERT_TRUE(connection.get("ch", "k2", record));
    ASSERT_TRUE(connection.subscribe("sub", "m"));
    // Handlers are listed in the order their requests were sent, so index 0 is the first get.
    auto id = [&](size_t index) {
        auto it = connection.statusHandlers.begin();
        std::advance(it, index);
        return (*it)->getMessageId();
    };
    const std::string first = id(0), second = id(1), third = id(2);
    connection.receive("status " + second + " S1 {\"status\":\"success\"}");
    connection.receive("status " + first + " S1 {\"status\":\"success\"}");
    connection.receive("status 99999 S1 {\"status\":\"success\"}");
    // An error reply to a subscribe goes to subscriptionStatuses together with the original
    // request line, not to a caller's callback.
    connection.receive("status " + third + " S1 {\"error_code\":\"not_allowed\",\"status\":\"error\"}");
    // Callbacks run in the order replies arrive, not the order requests were sent.
    EXPECT_EQ((std::vector<std::string> {second + " with request", first + " with request"}), answered);
    ASSERT_EQ(1u, connection.subscriptionStatuses().size());
    EXPECT_EQ("subscribe " + third + " S1 {\"channel\":\"sub\",\"marker\":\"m\"}",
              connection.subscriptionStatuses()[0].second);
    EXPECT_EQ(0u, connection.pendingHandlers());
    EXPECT_TRUE(connection.receivedLines().empty());
}

// What a blocking sender gets for each way its request can end.
TEST(M2RequestBlocking, ResultForEachEnding)
{
    testsupport::FakeClock clock;
    // Each ending is paired with the boolean the blocked sender must get back.
    enum Ending { Success, ErrorStatus, Expiry, NewConnection };
    struct Case {
        Ending ending;
        bool result;
    } cases[] = {{Success, true}, {ErrorStatus, false}, {Expiry, false}, {NewConnection, false}};
    for (const Case& c : cases) {
        ConnectionPeer connection;
        connection.configure({{"m2_message_timeout", "10"}});
        connection.setState(2, "S1");
        // sendBlockingM2 waits for the reply, so it runs on another thread while this one plays
        // the connection thread.
        auto result = std::async(std::launch::async, [&] {
            return connection.sendBlockingM2(new M2Message(M2Message::END_SESSION, "S1", new JsonHash()), 0);
        });
        // The test waits until the handler exists before ending it. Otherwise the reply or expiry
        // could come before there is anything to match.
        ASSERT_TRUE(testsupport::waitFor([&] { return connection.pendingHandlers() == 1; }));
        const std::string id = connection.statusHandlers.front()->getMessageId();
        switch (c.ending) {
        case Success:
            connection.receive("status " + id + " S1 {\"status\":\"success\"}");
            break;
        case ErrorStatus:
            connection.receive("status " + id + " S1 {\"error_code\":\"not_allowed\",\"status\":\"error\"}");
            break;
        case Expiry:
            // Eleven seconds is one past the 10-second time-out, the first second at which the
            // handler expires.
            clock.advance(11 * kSecond);
            connection.checkExpiredStatusHandlers();
            break;
        case NewConnection:
            // discardPending stands for a new connection and must wake the sender with false.
            connection.discardPending();
            break;
        }
        // The bounded wait keeps a sender that never wakes from hanging the test.
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10))) << c.ending;
        EXPECT_EQ(c.result, result.get()) << c.ending;
    }

    ConnectionPeer unconnected;
    unconnected.setState(2, "");
    // With an empty session the blocking send is refused at once and leaves no handler behind.
    EXPECT_FALSE(unconnected.sendBlockingM2(new M2Message(M2Message::END_SESSION, "", new JsonHash()), 0));
    EXPECT_EQ(0u, unconnected.pendingHandlers());
}

// A connection thread that no longer runs must not hold the sender for ever,
// and what it leaves behind stays safe to complete later.
TEST(M2RequestBlocking, TheWaitIsBoundedByTheTimeoutAndAMargin)
{
    testsupport::FakeClock clock;
    ConnectionPeer connection;
    connection.setState(2, "S1");
    auto result = std::async(std::launch::async, [&] {
        // A 5-second time-out is given and no expiry check runs, as if the connection thread had
        // stopped.
        return connection.sendBlockingM2(new M2Message(M2Message::END_SESSION, "S1", new JsonHash()), 5);
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return connection.pendingHandlers() == 1; }));
    // Only the fake clock moves, one second past the time-out plus kBlockingMarginSeconds. The
    // sender must give up on its own.
    clock.advance((5 + M2Connection::kBlockingMarginSeconds + 1) * kSecond);
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
    EXPECT_FALSE(result.get());
    // A later expiry check still finds and removes the handler the returned sender left behind.
    connection.checkExpiredStatusHandlers();
    EXPECT_EQ(0u, connection.pendingHandlers());
}

TEST(M2RequestLogging, SecretsAndCertificatesAreRedacted)
{
    ConnectionPeer connection;
    testsupport::LogCapture capture(BasicLog::DEBUG);
    // The incoming line has a csr, certificate text both in an array and as a plain value, a
    // shared_key, and a uid that must stay readable.
    connection.receive(R"(update 5 S1 {"csr":"x","data":{"c":["-----BEGIN CERTIFICATE-----\nAAA"],)"
                       R"("d":"-----BEGIN CERTIFICATE-----\nBBB","shared_key":"k1","uid":"u"}})");
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(1u, lines.size());
    // Each sensitive value is replaced with a marker while the structure and the uid are kept, and
    // the whole message is logged as one line.
    EXPECT_EQ(R"(DEBUG M2Connection recvM2: log=update 5 S1 {"csr":"<redacted>","data":{"c":["<redacted>"],)"
              R"("d":"<redacted>","shared_key":"<redacted>","uid":"u"}})",
              lines[0]);
}

TEST(M2Renewal, AReplyWithABodyMarksTheStateWithItsId)
{
    // Program paths are set up before the state file path is asked for.
    testsupport::programPaths();
    ConnectionPeer connection;
    connection.setState(2, "S1");
    connection.serverUrl = "https://10.77.0.1:8096";
    // This writes the disconnected state first, so a later change to the file is visible.
    connection.externalizeMapState(false, 0, "");
    const std::string path = DeviceUtils::getStatePath("map.state");
    ASSERT_TRUE(connection.renewSession());
    const std::string id = connection.statusHandlers.front()->getMessageId();
    // A reply with no body leaves the state file as it was.
    connection.receive("status " + id + " S1");
    EXPECT_EQ("map.connected=false\n", trackedFileText(path));

    ASSERT_TRUE(connection.renewSession());
    const std::string second = connection.statusHandlers.front()->getMessageId();
    connection.receive("status " + second + " S1 {\"status\":\"success\",\"time\":\"2024-01-01T00:00:00Z\"}");
    const std::string text = trackedFileText(path);
    // A reply with a body records the renewal's id in the state file.
    EXPECT_NE(std::string::npos, text.find("map.last_renewal_id=" + second + "\n")) << text;
    // map.host holds only the host part of serverUrl, with scheme and port dropped.
    EXPECT_NE(std::string::npos, text.find("map.host=10.77.0.1\n")) << text;
}

TEST(M2SessionStart, NotInitializedAsksAgainOtherErrorsReconnect)
{
    testsupport::FakeClock clock;
    testsupport::programPaths();
    ConnectionPeer connection;
    connection.setState(2, "");
    ASSERT_TRUE(connection.sendM2(newSession(), true, 0, false));
    const std::string first = connection.statusHandlers.front()->getMessageId();
    // Clearing the handler and the queue leaves only the retry for inspection.
    connection.statusHandlers.clear();
    connection.sendQueue.clear();
    const int64_t before = clock.wallMicros();

    M2Message notReady(M2Message::STATUS, first, "", data("error_code", "not_initialized"));
    connection.onNewSession(&notReady, nullptr);
    // On not_initialized, onNewSession waits at least a second on the fake wall clock before
    // asking again.
    EXPECT_GE(clock.wallMicros() - before, kSecond);
    std::vector<std::string> lines = connection.queuedLines();
    ASSERT_EQ(1u, lines.size());
    // "new_session " is 12 characters long, so this cuts out the id that follows the verb.
    const std::string again = lines[0].substr(12, lines[0].find(' ', 12) - 12);
    // The retry takes a new, larger id instead of reusing the first one.
    EXPECT_GT(std::stoll(again), std::stoll(first));
    // The retry has no session field, and its uid comes from DeviceUtils rather than from the
    // test's own message.
    EXPECT_EQ("new_session " + again + " {\"uid\":\"" + DeviceUtils::getBHI_UID() + "\"}", lines[0]);
    EXPECT_FALSE(connection.isReconnectRequested());

    testsupport::LogCapture capture;
    auto* body = data("error_code", "not_allowed");
    body->setString("shared_key", "secret");
    M2Message refused(M2Message::STATUS, again, "", body);
    // Any error other than not_initialized requests a reconnect instead of a retry.
    connection.onNewSession(&refused, nullptr);
    EXPECT_TRUE(connection.isReconnectRequested());
    // The logged error hides the shared_key.
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string> {"ERROR new_session returned error: log=status " + again +
                                         R"( {"error_code":"not_allowed","shared_key":"<redacted>"})"}));
    // No managed connection is recorded after a refused start.
    EXPECT_TRUE(connection.connectedManaged().empty());
}

TEST(M2SessionStart, CapabilitiesAreTrueOnlyWhereTheObjectSaysTrue)
{
    ConnectionPeer connection;
    // Before any capabilities object is set, every query is false.
    EXPECT_FALSE(connection.hasServerCapability("oru_publish/underlay_ips"));
    connection.serverCapabilities.reset(new JsonHash());
    auto* publish = new JsonHash();
    publish->setBool("underlay_ips", true);
    publish->setBool("platform_status", false);
    connection.serverCapabilities->set("oru_publish", publish);
    EXPECT_TRUE(connection.hasServerCapability("oru_publish/underlay_ips"));
    EXPECT_FALSE(connection.hasServerCapability("oru_publish/platform_status"));
    // A key missing from the object counts as false, like one set to false.
    EXPECT_FALSE(connection.hasServerCapability("map_urls"));
}

} // namespace

namespace {

// The temporary file lies in the state directory and goes when the rename
// fails; the status variable follows the state either way.
TEST(M2MapState, AFailedReplaceLeavesNoTemporaryFile)
{
    testsupport::programPaths();
    const std::string path = DeviceUtils::getStatePath("map.state");
    // Putting a directory, with an entry inside, at the state file's path makes replacing it fail.
    std::filesystem::remove_all(path);
    std::filesystem::create_directory(path);
    std::filesystem::create_directory(path + "/keep");
    ConnectionPeer connection;
    connection.externalizeMapState(true, 0, "5");
    std::string value;
    StatusVars::instance().get(value, "ostrel.up");
    EXPECT_EQ("true", value);
    // No temporary map.state.* file may remain in the state directory after the failed replace.
    for (const auto& entry : std::filesystem::directory_iterator(DeviceUtils::getStatePath("")))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("map.state.")) << entry.path();
    // No temporary file may be left in the working directory either.
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("map.state")) << entry.path();
    // Removing the directory lets the next write succeed.
    std::filesystem::remove_all(path);

    // After a successful write the file holds only the disconnected line, and the status variable
    // follows the state.
    connection.externalizeMapState(false, 0, "");
    EXPECT_EQ("map.connected=false\n", trackedFileText(path));
    StatusVars::instance().get(value, "ostrel.up");
    EXPECT_EQ("false", value);
}

} // namespace
