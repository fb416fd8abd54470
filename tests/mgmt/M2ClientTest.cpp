// The management client's session start, managed state, factory-reset marker
// and publications, on a connection without a socket.
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "M2ClientTestPeer.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "features/ManagementClientHooks.h"

namespace {

using mgmttest::ClientFixture;

// Adds helpers on top of ClientFixture, which starts each test with a fresh configuration
// directory and a client whose session is S1. The helpers read that directory's files and cut
// queued message lines down to their JSON bodies.
class M2ClientTest : public ClientFixture {
protected:
    // Each call builds a new STATUS message for session S1 with an empty hash, so every case in a
    // loop hands connected() its own server answer.
    M2Message reply() { return M2Message(M2Message::STATUS, "S1", new JsonHash()); }
    std::string fileText(const std::string& name)
    {
        std::string text;
        // The result of readFile is not checked here; tests that care whether a file is gone use
        // exists() instead.
        FileUtils::readFile(text, dir + "/" + name);
        return text;
    }
    bool exists(const std::string& name) { return FileUtils::isRegularFile(dir + "/" + name); }
    // The bodies of the queued messages from their first blank after the session.
    std::vector<std::string> sentBodies()
    {
        std::vector<std::string> bodies;
        // A queued line reads "<command> <id> S1 <body>", so the body starts four characters after
        // the match of " S1 ". For "subscribe 7 S1 {...}", find lands on the space before S1, and
        // adding 4 lands on the "{".
        for (const std::string& line : client->takeSent())
            bodies.push_back(line.substr(line.find(" S1 ") + 4));
        return bodies;
    }
};

TEST_F(M2ClientTest, ConnectedSubscribesTheOwnChannelsInOrder)
{
    // A null managed value stands for no answer from the server. The expected queue is then two
    // publishes followed by three subscribes, five lines in all.
    client->connected(reply(), nullptr);
    // An unmanaged device first asks for a certificate and describes itself.
    std::vector<std::string> bodies = sentBodies();
    ASSERT_EQ(5u, bodies.size());
    const std::string publish = R"({"channel":")" + own("oru_publish") + R"(","data":)";
    EXPECT_EQ(publish + R"({"nodrik_cert":{}}})", bodies[0]);
    // rfind with start position 0 only matches at the front, so this checks the start of the
    // nodrik_info publish and not its fields.
    EXPECT_EQ(0u, bodies[1].rfind(publish + R"({"nodrik_info":{)", 0)) << bodies[1];
    std::vector<std::string> expected;
    for (const char* suffix : {"attributes", "notify", "publish"})
        expected.push_back(R"({"channel":")" + own(suffix) + R"("})");
    EXPECT_EQ(expected, std::vector<std::string>(bodies.begin() + 2, bodies.end()));
    // The publish channel is only marked as sent, because no server answer has been fed back in.
    EXPECT_EQ(M2::SubscribeSent, client->tracker.getState(own("publish")));
}

TEST_F(M2ClientTest, FactoryResetMarkerAgainstTheServersManagedValue)
{
    // One row per start-up: the marker text written before connected(), the server's managed
    // value, the expected managed state, whether factory_reset is published, and how the marker
    // file must look afterwards.
    struct Case {
        const char* marker; // null: no file
        bool serverManaged;
        bool managed;
        bool publishesReset;
        const char* markerAfter; // null: removed; "*": "reset <time>"
    };
    // A bare "reset" is published and rewritten with a time, and the device stays unmanaged. A
    // timed marker is removed once the server reports managed, and it stays in place when the
    // server reports unmanaged. An empty marker is read back as a lone newline. No file leaves no
    // file.
    const std::vector<Case> cases = {
        {"reset", true, false, true, "*"},
        {"reset 2026-01-01T00:00:00Z", true, true, false, nullptr},
        {"reset 2026-01-01T00:00:00Z", false, false, false, "reset 2026-01-01T00:00:00Z\n"},
        {"", true, true, false, "\n"},
        {nullptr, false, false, false, nullptr},
    };
    const std::string resetBody = R"({"channel":")" + own("oru_publish") + R"(","data":{"factory_reset":{}}})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.marker ? c.marker : "(none)");
        // Clears the previous case's marker so each row starts from its own file only. remove() on
        // a missing file just returns false.
        std::filesystem::remove(dir + "/factory_reset");
        if (c.marker) {
            ASSERT_TRUE(FileUtils::writeTextFile(dir + "/factory_reset", c.marker, true).isOk());
        }
        const bool managed = c.serverManaged;
        // Here the managed value goes in by pointer, unlike the nullptr of the subscription test.
        client->connected(reply(), &managed);
        EXPECT_EQ(c.managed, client->isManaged());
        std::vector<std::string> bodies = sentBodies();
        // sentBodies also empties the queue, so the next row only sees its own messages.
        EXPECT_EQ(c.publishesReset, std::find(bodies.begin(), bodies.end(), resetBody) != bodies.end());
        if (c.markerAfter == nullptr)
            EXPECT_FALSE(exists("factory_reset"));
        else if (std::string(c.markerAfter) == "*")
            EXPECT_EQ(0u, fileText("factory_reset").rfind("reset 20", 0)) << fileText("factory_reset");
        else
            EXPECT_EQ(c.markerAfter, fileText("factory_reset"));
    }
}

TEST_F(M2ClientTest, ManagedPinsTheServerIdentityPrivatelyAndUnmanagedDropsIt)
{
    client->serverIdentity = {{"cert_sha", "ab"}, {"shared_key", "k"}};
    // Pins the identity set just above; the identity is held in a file that only the owner can
    // read and write.
    client->handleManaged(true, false, false);
    ASSERT_TRUE(exists("ostrel_identity"));
    struct stat info {};
    ASSERT_EQ(0, stat((dir + "/ostrel_identity").c_str(), &info));
    // Masking st_mode with 0777 drops the file-type bits and keeps only the permission bits.
    EXPECT_EQ(0600u, info.st_mode & 0777);
    // One key=value line per pair, in the order the pairs were given.
    EXPECT_EQ("cert_sha=ab\nshared_key=k\n", fileText("ostrel_identity"));

    client->handleManaged(false, false, false);
    EXPECT_FALSE(exists("ostrel_identity"));
}

TEST_F(M2ClientTest, FactoryResetMarkIsWrittenOnlyWhenThePublishWentOut)
{
    client->setSession("");
    // Without a session the mark fails and no file is written.
    EXPECT_FALSE(managementClientMarkFactoryReset(false));
    EXPECT_FALSE(exists("factory_reset"));

    client->setSession("S1");
    EXPECT_TRUE(managementClientMarkFactoryReset(false));
    EXPECT_EQ(0u, fileText("factory_reset").rfind("reset 20", 0));
    // The written time ends in "Z" followed by a newline.
    EXPECT_EQ("Z\n", fileText("factory_reset").substr(fileText("factory_reset").size() - 2));
}

TEST_F(M2ClientTest, StatusRequestsCarryTheKeyAsOneJsonText)
{
    JsonHash options;
    ASSERT_TRUE(client->publishStatusRequest("support", "k1", options));
    // A key with a quote and a would-be extra field. It must stay one string inside the nested
    // JSON text.
    ASSERT_TRUE(client->publishStatusRequest("support", R"(k"1","reboot":true)", options));
    std::vector<std::string> bodies = sentBodies();
    ASSERT_EQ(2u, bodies.size());
    // The json field is itself JSON carried as a string, so its quotes arrive escaped. Empty
    // options show up as {}.
    EXPECT_EQ(R"({"channel":")" + own("oru_fasttrack") +
                  R"(","data":{"event":"oru_request","json":"{\"request\":\"status\",\"key\":\"k1\",\"options\":{}}",)"
                  R"("type":"support"}})",
              bodies[0]);
    std::unique_ptr<JsonNode> body(JsonUtil::parse(bodies[1]));
    ASSERT_TRUE(body);
    // Parses twice: first the message body, then the string found at data/json.
    std::unique_ptr<JsonNode> json(JsonUtil::parse(body->getPath("data/json")->toString()));
    ASSERT_TRUE(json && json->asHash());
    EXPECT_EQ(R"(k"1","reboot":true)", json->getString("key"));
    // No "reboot" field appears, so the quote in the key was escaped and not cut loose.
    EXPECT_EQ(nullptr, json->get("reboot"));
}

TEST_F(M2ClientTest, DeviceEventsGoOutOnlyForAManagedDeviceWithAnAddress)
{
    // Still unmanaged: nothing may be queued.
    client->publishDeviceEvent("10.0.0.5", "00:11:22:33:44:55");
    client->setManaged(true);
    // Managed, but the address is empty: still nothing is queued.
    client->publishDeviceEvent("", "00:11:22:33:44:55");
    EXPECT_TRUE(client->takeSent().empty());
    client->publishDeviceEvent("10.0.0.5", "00:11:22:33:44:55");
    EXPECT_EQ(std::vector<std::string> {R"({"channel":")" + own("oru_fasttrack") +
                                        R"(","data":{"event":"device_event",)"
                                        R"("json":"{\"ip\":\"10.0.0.5\",\"mac\":\"00:11:22:33:44:55\"}",)"
                                        R"("type":"send_data"}})"},
              sentBodies());
}

TEST_F(M2ClientTest, ResubscribeWithANewInstanceClearsTheCache)
{
    client->subscribeAll();
    std::vector<std::string> sent = client->takeSent();
    // Answers only the attributes subscribe, with data and marker m1 (the default of answer).
    answer(sent, own("attributes"), R"({"managed":false})");
    client->getCache().setInstanceId("I1");
    EXPECT_FALSE(client->getCache().getChannelData(own("attributes"))->isEmpty());

    // Same instance id as the cache: the data is kept but marked stale, and the resubscribe
    // carries the cached marker.
    client->resubscribe("I1");
    EXPECT_FALSE(client->getCache().getChannelData(own("attributes"))->isEmpty());
    EXPECT_TRUE(client->getCache().isStale(own("attributes")));
    // The marker of the cached data goes with the subscribe.
    EXPECT_NE(std::string::npos, sentBodies()[0].find(R"("marker":"m1")"));

    // sentBodies above drained the queue, so the three messages counted below come from this call
    // alone. They are the subscribes made after the cache was cleared for the new instance.
    client->resubscribe("I2");
    EXPECT_TRUE(client->getCache().getChannelData(own("attributes"))->isEmpty());
    EXPECT_EQ("I2", client->getInstanceId());
    EXPECT_EQ(3u, client->takeSent().size());
}

TEST_F(M2ClientTest, ALostSessionWithUnansweredSubscriptionsFallsBackToTheSavedCache)
{
    client->subscribeAll();
    std::vector<std::string> sent = client->takeSent();
    answer(sent, own("attributes"), R"({"managed":false})");
    // Only one of the three subscribes was answered, so the cache cannot be complete yet.
    ASSERT_NE(M2::CACHE_COMPLETE, client->getCache().getState());
    client->disconnected();
    EXPECT_EQ(M2::CACHE_COMPLETE, client->getCache().getState());
}

TEST_F(M2ClientTest, BecomingUnmanagedClearsTheCacheAndSubscribesAgain)
{
    client->setManaged(true);
    JsonHash data;
    data.setInt("peer_id", 20);
    client->getCache().update(own("attributes"), data, "m1");
    // Managed to unmanaged returns false, wipes the cached attributes and queues three fresh
    // subscribes.
    EXPECT_FALSE(client->handleManaged(false, true, false));
    EXPECT_TRUE(client->getCache().getChannelData(own("attributes"))->isEmpty());
    EXPECT_EQ(3u, client->takeSent().size());
}

// A reload sets the own channels again on the dispatcher's thread while a
// session start subscribes them on the connection thread: each subscription
// round asks for the three own channels, whole.
TEST_F(M2ClientTest, AReloadDuringASessionStartLeavesTheOwnChannelsWhole)
{
    // Keeps the subscribe loop running until the dispatcher thread has made all 500 calls.
    std::atomic<bool> reloading {true};
    std::thread dispatcher([&] {
        for (int i = 0; i < 500; ++i)
            client->setOwnChannels();
        reloading = false;
    });
    std::vector<std::string> expected;
    for (const char* suffix : {"attributes", "notify", "publish"})
        expected.push_back(R"({"channel":")" + own(suffix) + R"("})");
    std::vector<std::string> bodies;
    // The do-while runs at least one round even if the dispatcher is already done. The first round
    // that is not exactly the three channels ends the loop, and the check below reports it.
    do {
        client->subscribeAll();
        bodies = sentBodies();
    } while (bodies == expected && reloading);
    // Joins before asserting so the thread never outlives the client.
    dispatcher.join();
    EXPECT_EQ(expected, bodies);
}

TEST(GmtimeSafe, MissingPointersGiveNone)
{
    time_t now = 0;
    struct tm result {};
    EXPECT_EQ(nullptr, gmtimeSafe(nullptr, &result));
    EXPECT_EQ(nullptr, gmtimeSafe(&now, nullptr));
    ASSERT_EQ(&result, gmtimeSafe(&now, &result));
    // tm_year counts years from 1900, so time zero gives 70.
    EXPECT_EQ(70, result.tm_year);
}

} // namespace
