// Starting and stopping the connection thread, the underlay choice and the
// busy token, without a server.
#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "M2ConnectionTestPeer.h"
#include "channels/MapServerInfo.h"
#include "common/BasicLog.h"
#include "common/JsonNode.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"

namespace {

// No server is known: the thread only goes round its passes.
class Serverless : public mgmttest::ConnectionPeer {
public:
    Serverless()
    {
        firstDelayRange = 0;
        reconnectDelayBase = 1;
        reconnectDelayRange = 0;
    }
    ~Serverless() override { disconnect(false); }
    void getServerList(std::vector<MapServerInfo>&) override {}
    using ConnectionPeer::underlays;
};

// Job and feature threads read the server's host and port while the
// connection thread replaces the URL on a reconnection.
TEST(M2ConnectionLifecycle, HostAndPortComeFromACopyOfTheUrl)
{
    mgmttest::ConnectionPeer connection;
    const std::string urls[] = {"https://m2.test.lan:8443", "https://m3.test.lan:8096"};
    std::atomic<bool> done {false};
    std::thread replacing([&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard<M2Connection> guard(connection);
            connection.serverUrl = urls[i % 2];
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads == 0) {
        const std::string host = connection.getServerHost();
        const std::string port = connection.getServerPort();
        EXPECT_TRUE(host.empty() || host == "m2.test.lan" || host == "m3.test.lan") << host;
        EXPECT_TRUE(port.empty() || port == "8443" || port == "8096") << port;
        EXPECT_EQ("443", connection.getHttpsPort());
        ++reads;
    }
    replacing.join();
}

TEST(M2ConnectionLifecycle, ConnectStartsOneThreadAndDisconnectStopsIt)
{
    testsupport::programPaths();
    Serverless connection;
    testsupport::LogCapture capture(BasicLog::TRACE);
    connection.connect();
    connection.connect();
    EXPECT_EQ(1, capture.count("TRACE", "M2Connection::connect(): already connected"));
    EXPECT_TRUE(testsupport::waitFor([&] {
        return capture.count("WARNING",
                             "could not find any MAP servers using DNS lookup and no saved configurations available") >=
               1;
    }));
    // Still connecting: a reconnection request changes nothing.
    connection.reConnect(false, false);
    EXPECT_EQ(1, capture.count("INFO", "re-connecting to MAP..."));
    EXPECT_EQ(1, capture.count("TRACE", "calling pthread_create()"));

    // The thread puts the state back to idle itself.
    EXPECT_TRUE(connection.disconnect(false));
    EXPECT_TRUE(connection.isShutdown());
    EXPECT_EQ(0, connection.state());
    EXPECT_EQ(0, connection.disconnectedCount());
    EXPECT_EQ(1, capture.count("TRACE", "M2 Connection threadHandler() is exiting"));
}

// The retry pause goes in one-second steps; a stop in one ends that step at
// once instead of waiting out its second. Judged on the product's own records:
// the step begins right after the pass's WARNING. A round whose stop came late
// in the step cannot tell the two apart and is run again.
TEST(M2ConnectionLifecycle, AStopInTheRetryPauseEndsItsStepAtOnce)
{
    using namespace std::chrono_literals;
    testsupport::programPaths();
    Serverless connection;
    connection.reconnectDelayBase = 3600;
    testsupport::LogCapture capture(BasicLog::TRACE);
    const std::string noServers = "could not find any MAP servers using DNS lookup and no saved configurations available";
    auto last = [&](const std::string& level, const std::string& text) {
        std::chrono::steady_clock::time_point at;
        for (const testsupport::CapturedLog& record : capture.messages())
            if (record.level == level && record.text == text)
                at = record.at;
        return at;
    };
    bool judged = false;
    for (int round = 1; round <= 10 && !judged; ++round) {
        connection.connect();
        ASSERT_TRUE(testsupport::waitFor([&] { return capture.count("WARNING", noServers) == round; }));
        connection.disconnect(false);
        const auto stepBegan = last("WARNING", noServers);
        const auto stopped = last("TRACE", "M2Connection::disconnect joining connection thread (join)");
        const auto left = last("DEBUG", "M2Connection::work isShutdown");
        ASSERT_EQ(round, capture.count("DEBUG", "M2Connection::work isShutdown"));
        if (stopped - stepBegan > 500ms)
            continue;
        judged = true;
        std::cout << "stopped " << std::chrono::duration<double>(stopped - stepBegan).count()
                  << " s into the step, the thread left " << std::chrono::duration<double>(left - stepBegan).count()
                  << " s into it\n";
        EXPECT_LT(left - stepBegan, 1s) << "the stop waited out the step's second";
    }
    EXPECT_TRUE(judged) << "no stop came early enough in a step to tell";
}

TEST(M2ConnectionLifecycle, UnderlaysAreFilledByPriorityAndFamily)
{
    testsupport::programPaths();
    Serverless connection;
    std::vector<std::unique_ptr<JsonHash>> items;
    auto item = [&](const char* family, const char* ip, const char* iface, int priority) {
        auto hash = std::make_unique<JsonHash>();
        hash->setString("adddrfam", family);
        hash->setString("ip", ip);
        hash->setString("iface", iface);
        if (priority >= 0)
            hash->setInt("priority", priority);
        items.push_back(std::move(hash));
    };
    item("ipv4", "10.0.0.2/24", "eth0", 1);
    item("ipv6", "fd00::2", "eth0", 1);
    item("ipv4", "10.0.1.2", "eth1", 1);
    item("ipv4", "not an address", "eth2", 2);
    item("inet", "192.168.1.2", "wlan0", -1);
    std::vector<const JsonHash*> list;
    for (const auto& hash : items)
        list.push_back(hash.get());

    // Not connected: the lists are taken and the thread is started.
    connection.selectUnderlay(list);
    ASSERT_EQ(2u, connection.underlays.size());
    EXPECT_EQ("eth1", connection.underlays[1][0].iface);
    EXPECT_EQ("10.0.1.2", connection.underlays[1][0].address.addrToString());
    EXPECT_EQ("eth0", connection.underlays[1][1].iface);
    EXPECT_EQ("wlan0", connection.underlays[-1][0].iface);
    EXPECT_NE(0, connection.state());
}

TEST(M2ConnectionLifecycle, TheBusyTokenIsHeldByOneAtATime)
{
    mgmttest::ConnectionPeer connection;
    connection.setState(2, "S1");
    std::atomic<int> inside {0};
    std::atomic<int> most {0};
    auto use = [&] {
        M2Lock token(connection);
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back(use);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(1, most.load());
}

} // namespace
