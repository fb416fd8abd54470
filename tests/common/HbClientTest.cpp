#include "common/HbClient.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../../tools/DatagramRecorder.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

namespace {

using namespace std::string_literals;

using testsupport::kSecond;

// The watchdog service: a listener on a free loopback port.
class HbClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which port() then reports to init.
        ASSERT_TRUE(watchdog.bind("127.0.0.1", 0));
        HbClient::init("idcore", "127.0.0.1", watchdog.port());
        ASSERT_EQ(next(), "unregister\nidcore/*\n\0"s);
    }

    // Built anew for each test, so every test starts from the same fake time.
    testsupport::FakeClock clock_ {1700000000 * kSecond};

    // The next datagram, or "<none>" when nothing arrives soon.
    std::string next(int timeoutMillis = 2000)
    {
        std::string datagram;
        // receive returns false when nothing arrives within the timeout.
        return watchdog.receive(datagram, timeoutMillis) ? datagram : "<none>";
    }

    DatagramRecorder watchdog;
};

TEST_F(HbClientTest, RegistersThenBeatsAtMostOncePerThreeQuartersOfTheRate)
{
    HbClient client;
    client.setup("main", 10);
    EXPECT_EQ(next(), "register\n{\"service\":\"idcore\",\"thread\":\"main\",\"rate\":\"10\"}\0"s);

    // Rate 10 gives a threshold of 7.5 seconds. At 7 seconds beat returns false and sends nothing,
    // which a short 100 ms wait confirms.
    clock_.advance(7 * kSecond);
    EXPECT_FALSE(client.beat());
    EXPECT_EQ(next(100), "<none>");

    // 8 seconds after registration is past 7.5, so this beat is sent.
    clock_.advance(1 * kSecond);
    EXPECT_TRUE(client.beat());
    EXPECT_EQ(next(), "idcore/main 10\0"s);

    // A clock set back sends at once.
    clock_.advance(-60 * kSecond);
    EXPECT_TRUE(client.beat());
    EXPECT_EQ(next(), "idcore/main 10\0"s);
}

TEST_F(HbClientTest, UnregisterClientNamesTheThread)
{
    // SetUp's init left the service enabled, so unregisterClient names this instance's thread
    // rather than the wildcard.
    HbClient client("jobq", 30);
    ASSERT_TRUE(HbClient::isEnabled());
    client.unregisterClient();
    EXPECT_EQ(next(), "unregister\nidcore/jobq\n\0"s);
}

TEST_F(HbClientTest, EachThreadKeepsItsOwnInstance)
{
    // hbc is a static pointer, and the other thread sees it as nullptr, so each thread holds its
    // own. The test sets it and clears it itself.
    HbClient::hbc = new HbClient;
    HbClient::hbc->setup("m2mh", 10);
    EXPECT_EQ(next(), "register\n{\"service\":\"idcore\",\"thread\":\"m2mh\",\"rate\":\"10\"}\0"s);
    std::thread other([] { EXPECT_EQ(HbClient::hbc, nullptr); });
    other.join();
    delete HbClient::hbc;
    HbClient::hbc = nullptr;
}

TEST_F(HbClientTest, NothingIsSentWithoutRateOrAfterTheServiceIsUnregistered)
{
    // A negative rate makes beat report success without ever sending, even after 100 seconds.
    HbClient silent("reader", -1);
    clock_.advance(100 * kSecond);
    EXPECT_TRUE(silent.beat());
    EXPECT_EQ(next(100), "<none>");

    HbClient client;
    client.setup("main", 10);
    EXPECT_EQ(next(), "register\n{\"service\":\"idcore\",\"thread\":\"main\",\"rate\":\"10\"}\0"s);

    // unregisterService sends the unregister-all datagram once and disables the client.
    HbClient::unregisterService();
    EXPECT_EQ(next(), "unregister\nidcore/*\n\0"s);
    EXPECT_FALSE(HbClient::isEnabled());

    clock_.advance(100 * kSecond);
    // While disabled, beat still returns true but sends nothing, unregisterAll returns false, and
    // a repeated unregisterService is silent.
    EXPECT_TRUE(client.beat());
    EXPECT_FALSE(HbClient::unregisterAll("idcore"));
    HbClient::unregisterService();
    EXPECT_EQ(next(100), "<none>");
}

TEST_F(HbClientTest, RegisterWithoutServiceIsReported)
{
    // After the service is unregistered, setup still sends a register datagram, but with an empty
    // service name, and logs exactly one error.
    HbClient::unregisterService();
    EXPECT_EQ(next(), "unregister\nidcore/*\n\0"s);
    testsupport::LogCapture capture;
    HbClient client;
    client.setup("main", 10);
    EXPECT_EQ(capture.count("ERROR", "HbClient::registerClient() called with undefined service"), 1);
    EXPECT_EQ(next(), "register\n{\"service\":\"\",\"thread\":\"main\",\"rate\":\"10\"}\0"s);
}

} // namespace
