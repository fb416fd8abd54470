/*
 * Exercises the UDP socket helpers over the loopback address. It covers a client's datagram,
 * address and bind failures, and a server whose receive thread hands each datagram and each
 * drained pass to a recording subclass.
 */
#include "common/UdpBase.h"

#include <arpa/inet.h>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tools/DatagramRecorder.h"
#include "support/LogCapture.h"

namespace {

using namespace std::string_literals;

// Returns the port the socket is bound to, in host byte order; tests need it when the system
// picked the port from port 0.
int boundPort(int fd)
{
    sockaddr_in local {};
    socklen_t length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

TEST(UdpClient, SendsTheTextWithItsTerminatingNul)
{
    DatagramRecorder listener;
    ASSERT_TRUE(listener.bind("127.0.0.1", 0));
    UdpClient client("127.0.0.1", listener.port());
    // send counts the terminating NUL, so 3 characters give 4 bytes.
    EXPECT_EQ(client.send("abc"), 4);
    std::string datagram;
    ASSERT_TRUE(listener.receive(datagram, 2000));
    EXPECT_EQ(datagram, "abc\0"s);
}

TEST(UdpBase, SendToAHostNameFailsTheAddressConversion)
{
    UdpClient client("localhost", 9);
    testsupport::LogCapture capture;
    // inet_pton accepts only numeric addresses and returns 0 for a name, which send logs and turns
    // into -1.
    EXPECT_EQ(client.send("abc"), -1);
    EXPECT_EQ(capture.lines(), std::vector<std::string> {"ERROR inet_pton() address conversion failed: rc=0"});
}

TEST(UdpBase, SocketThatCannotBeBoundIsClosedAndLeftUnset)
{
    UdpClient taken;
    ASSERT_NE(taken.descriptor(), -1);
    int port = boundPort(taken.descriptor());
    testsupport::LogCapture capture;
    // The port is already bound by taken, and the second text is no address, so both binds fail
    // and both are logged.
    EXPECT_EQ(UdpBase::createSocket("0.0.0.0", port), -1);
    EXPECT_EQ(UdpBase::createSocket("not an address", 0), -1);
    EXPECT_EQ(capture.count("ERROR", "failed to bind socket"), 2);
    // Both failed descriptors were closed: the next socket reuses the lowest one.
    int probe = UdpBase::createSocket(nullptr, 0);
    int lowest = dup(0);
    close(lowest);
    close(probe);
    EXPECT_LT(probe, lowest);
}

// Records what the receive thread hands over.
class RecordingServer : public UdpServer {
public:
    RecordingServer() : UdpServer("127.0.0.1", 0, 1500) {}
    // Stops the receive thread here, before the members it writes through handleMessage are
    // destroyed.
    ~RecordingServer() override { stop(); }

    // Each accessor locks because the receive thread updates these fields at the same time.
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return messages_;
    }
    int drained()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return drained_;
    }
    size_t messagesAtFirstDrain()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return messagesAtFirstDrain_;
    }

protected:
    void handleMessage(const char* bytes, uint32_t count, const std::string& sender) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        messages_.push_back(sender + " " + std::string(bytes, count));
    }
    void onDrained() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Only the first drained pass records how many messages had arrived by then.
        if (drained_++ == 0)
            messagesAtFirstDrain_ = messages_.size();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
    int drained_ = 0;
    size_t messagesAtFirstDrain_ = 0;
};

TEST(UdpServer, DrainsEveryPendingDatagramInOnePass)
{
    RecordingServer server;
    ASSERT_NE(server.descriptor(), -1);
    UdpClient client("127.0.0.1", boundPort(server.descriptor()));
    // All three are sent before start, so they are queued together and the first pass must handle
    // them all.
    for (const char* text : {"one", "two", "three"})
        client.send(text);

    server.start();
    // Waits up to 3 s, in 10 ms steps, for the first drained pass.
    for (int wait = 0; wait < 300 && server.drained() == 0; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.isRunning());
    server.stop();
    EXPECT_FALSE(server.isRunning());
    EXPECT_EQ(server.messagesAtFirstDrain(), 3u);
    // Each message keeps the NUL the client sent, after the sender's address.
    EXPECT_EQ(server.messages(),
              (std::vector<std::string> {"127.0.0.1 one\0"s, "127.0.0.1 two\0"s, "127.0.0.1 three\0"s}));
}

TEST(UdpServer, StartsOneThreadAtATimeAndStartsAgainAfterStop)
{
    RecordingServer server;
    testsupport::LogCapture capture;
    server.start();
    // A second start while running only logs a warning.
    server.start();
    EXPECT_EQ(capture.count("WARNING", "UDP server already running"), 1);
    server.stop();
    EXPECT_TRUE(server.stopRequested());
    server.start();
    // start clears the stop request, so the server can run again.
    EXPECT_FALSE(server.stopRequested());
    server.stop();
}

} // namespace
