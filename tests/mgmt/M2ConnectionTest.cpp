/*
 * Tests the parts of M2Connection that need no server, reached through ConnectionPeer. They cover
 * reading the three timeouts from a Config, splitting the server URL into host and port, the names
 * given to errno and TLS error codes, and the return codes of the socket poll helper on a
 * descriptor above select()'s limit. They also check that an overlong received line is refused,
 * and that initSSL builds a TLS context from a device identity written into the test program's
 * directory. The identity fixture deletes the files a previous test may have left and reloads the
 * identity, so each initSSL call sees only what its own test wrote.
 */
#include "mgmt/M2Connection.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "M2ConnectionTestPeer.h"
#include "common/BasicLog.h"
#include "device/DeviceUtils.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TestIdentity.h"

namespace {

using mgmttest::ConnectionPeer;

// Zero, non-numeric, negative and very large values all fall back to the defaults 30, 60 and 30,
// as an empty Config does; only "2", "10" and "5" are taken as given.
TEST(M2ConnectionConfigure, TimeoutsAndTheirDefaults)
{
    struct Case {
        M2Connection::Config config;
        int connect, message, poll;
    } cases[] = {
        {{}, 30, 60, 30},
        {{{"m2_connect_timeout", "0"}, {"m2_message_timeout", "0"}, {"m2_poll_timeout", "0"}}, 30, 60, 30},
        {{{"m2_connect_timeout", "2"}, {"m2_message_timeout", "10"}, {"m2_poll_timeout", "5"}}, 2, 10, 5},
        {{{"m2_connect_timeout", "x"}, {"m2_message_timeout", "-4"}, {"m2_poll_timeout", "99999"}}, 30, 60, 30},
    };
    for (const Case& c : cases) {
        ConnectionPeer connection;
        connection.configure(c.config);
        EXPECT_EQ(c.connect, connection.connectTimeout);
        EXPECT_EQ(c.message, connection.messageTimeout);
        EXPECT_EQ(c.poll, connection.pollTimeout);
        // A fresh peer set up through reconfigure must reach the same connect timeout as configure
        // did.
        ConnectionPeer again;
        again.reconfigure(c.config);
        EXPECT_EQ(c.connect, again.connectTimeout);
    }
}

TEST(M2ConnectionServer, HostAndPortOfTheUrl)
{
    struct Case {
        const char* url;
        const char* host;
        const char* port;
    } cases[] = {
        {"https://m2.test.lan:8443", "m2.test.lan", "8443"},
        {"https://m2.test.lan", "m2.test.lan", ""},
        {"https://", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        ConnectionPeer connection;
        connection.serverUrl = c.url;
        EXPECT_EQ(c.host, connection.getServerHost()) << c.url;
        EXPECT_EQ(c.port, connection.getServerPort()) << c.url;
        EXPECT_EQ("443", connection.getHttpsPort());
    }
}

TEST(M2ConnectionNames, ErrnoAndTlsErrorNames)
{
    // errnoName knows only a set of codes, so ENOENT falls to "unknown error"; sslErrorName names
    // codes 5 and 8, and 9 lies past the codes it knows.
    EXPECT_STREQ("EINPROGRESS", M2Connection::errnoName(EINPROGRESS));
    EXPECT_STREQ("ECONNREFUSED", M2Connection::errnoName(ECONNREFUSED));
    EXPECT_STREQ("unknown error", M2Connection::errnoName(ENOENT));
    EXPECT_STREQ("SSL_ERROR_SYSCALL", M2Connection::sslErrorName(5));
    EXPECT_STREQ("SSL_ERROR_WANT_ACCEPT", M2Connection::sslErrorName(8));
    EXPECT_STREQ("unknown error code", M2Connection::sslErrorName(9));
}

// Descriptors above 1023 are where select() would write past its set.
TEST(M2ConnectionPoll, HighDescriptorsStopAndZeroWaits)
{
    rlimit limit {};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // The soft limit is raised to 2100 when the hard limit allows it, so that a descriptor at 2048
    // can be made; otherwise the test is skipped.
    if (limit.rlim_cur < 2100 && limit.rlim_max >= 2100) {
        limit.rlim_cur = 2100;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    }
    if (limit.rlim_cur < 2100)
        GTEST_SKIP() << "no descriptors above 2047 here";
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
    // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 2048, well past the 1024
    // entries of an fd_set.
    int high = fcntl(pair[0], F_DUPFD_CLOEXEC, 2048);
    ASSERT_GE(high, 2048);

    ConnectionPeer connection;
    // The codes as pinned here, on an empty socket: a request of 2 returns 2, and a request of 1
    // returns 4 after the one-unit timeout.
    EXPECT_EQ(2, connection.pollSocketIO(high, 2, 1));
    EXPECT_EQ(4, connection.pollSocketIO(high, 1, 1));
    ASSERT_EQ(1, write(pair[1], "x", 1));
    // Once a byte is waiting, a request of 3 returns 3, while a zero timeout returns 0 even with
    // the byte there.
    EXPECT_EQ(3, connection.pollSocketIO(high, 3, 1));
    EXPECT_EQ(0, connection.pollSocketIO(high, 1, 0));
    connection.shutdown = true;
    // With shutdown set, the same kind of request returns 4.
    EXPECT_EQ(4, connection.pollSocketIO(high, 1, 5));
    close(high);
    close(pair[0]);
    close(pair[1]);
}

TEST(M2ConnectionRead, OverlongLineIsRefused)
{
    ConnectionPeer connection;
    // The first line is complete and is delivered. The second line is still open at about 5000
    // bytes, so it is held and the call succeeds.
    std::string text = "update 1 S1 {}\nupdate 2 S1 {\"a\":\"" + std::string(5000, 'x');
    ASSERT_TRUE(connection.handlePollData(text.data(), text.size()));
    ASSERT_EQ(1u, connection.receivedLines().size());
    EXPECT_EQ("update 1 S1 {}", connection.receivedLines()[0]);
    std::string more(M2MessageReader::kDefaultMaxLine, 'y');
    // Adding kDefaultMaxLine more bytes to the held partial line pushes it past the cap, so
    // handlePollData returns false.
    EXPECT_FALSE(connection.handlePollData(more.data(), more.size()));
}

class M2ConnectionIdentity : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::programPaths().path();
        // Removes leftovers so that only the dev1 identity written below exists, with no CA folder
        // and no config.
        for (const char* name : {"device.pem", "device.key", "device_id", "nodrik.conf"})
            std::filesystem::remove(dir_ + "/" + name);
        std::filesystem::remove_all(dir_ + "/ca-certs");
        ASSERT_TRUE(identity_.writeDevice(dir_, "dev1")) << identity_.error();
        // DeviceUtils must reload so initSSL sees the files just written, not an identity cached
        // by an earlier test.
        DeviceUtils::reloadIdentity();
    }

    std::string dir_;
    testsupport::TestIdentity identity_;
};

TEST_F(M2ConnectionIdentity, MissingCaFolderOnlyTraces)
{
    testsupport::LogCapture capture(BasicLog::TRACE);
    ConnectionPeer connection;
    // With no ca-certs folder, initSSL returns null and logs exactly one TRACE line instead of an
    // error.
    EXPECT_EQ(nullptr, connection.initSSL());
    ASSERT_EQ(1u, capture.messages().size());
    EXPECT_EQ("TRACE device identity not configured - will retry M2 connection", capture.lines()[0]);

    // The key file missing, with no key engine, counts as incomplete too.
    ASSERT_TRUE(identity_.writeCaFolder(dir_));
    std::filesystem::remove(dir_ + "/device.key");
    capture.clear();
    EXPECT_EQ(nullptr, connection.initSSL());
    EXPECT_EQ(1, capture.count("TRACE", "device identity not configured - will retry M2 connection"));
}

TEST_F(M2ConnectionIdentity, ContextFromTheIdentityAndTheCipherSetting)
{
    ASSERT_TRUE(identity_.writeCaFolder(dir_));
    ConnectionPeer connection;
    SSL_CTX* context = connection.initSSL();
    ASSERT_NE(nullptr, context);
    // The context must refuse anything below TLS 1.2; the caller owns it and frees it.
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(context));
    SSL_CTX_free(context);

    // An empty ssl_ciphers value makes setting the cipher list fail, so no context is returned.
    std::ofstream(dir_ + "/nodrik.conf") << "ssl_ciphers=\n";
    testsupport::LogCapture capture;
    EXPECT_EQ(nullptr, connection.initSSL());
    EXPECT_EQ(1, capture.count("ERROR", "failed to configure acceptable ciphers"));

    // A wrong pass phrase: the key file of another device id.
    std::filesystem::remove(dir_ + "/nodrik.conf");
    ASSERT_TRUE(identity_.writeDeviceFiles(dir_, "dev2"));
    // The capture is cleared so the count below covers only this call.
    capture.clear();
    EXPECT_EQ(nullptr, connection.initSSL());
    EXPECT_EQ(1, capture.count("FATAL", "failed to load private key!"));
}

} // namespace
