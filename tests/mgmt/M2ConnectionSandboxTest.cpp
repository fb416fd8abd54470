// The transport against the management server stand-in in a namespace of its
// own (10.77.0.1), reached over a veth pair from 10.77.0.2.
#include "mgmt/M2Connection.h"

#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "M2ConnectionTestPeer.h"
#include "M2SandboxCertificates.h"
#include "common/BasicLog.h"
#include "common/StringUtils.h"
#include "device/DeviceUtils.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ManagementServerStandin.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

using mgmttest::ConnectionPeer;
using testsupport::ManagementServerStandin;

const char* const kServerAddress = "10.77.0.1";
// The replaced /etc/hosts maps this name to kServerAddress, so connecting by name or by address
// reaches the same server.
const char* const kServerName = "m2.test.lan";

using mgmttest::certificates;
using mgmttest::identity;

// Files of the sandbox's own mount namespace, replaced for the program.
void replaceSystemFile(const std::string& path, const std::string& content)
{
    // One directory for the whole process, so each bind-mounted source file stays in place for as
    // long as its mount is used.
    static testsupport::TempDir dir;
    std::string name = std::filesystem::path(path).filename();
    dir.write(name, content);
    // MS_BIND puts the temporary file over the system path, and mount returns 0 on success.
    ASSERT_EQ(0, mount(dir.file(name).c_str(), path.c_str(), nullptr, MS_BIND, nullptr)) << path;
}

// How many captured records read exactly this line ("LEVEL text: params").
int lineCount(const testsupport::LogCapture& capture, const std::string& line)
{
    // Counts whole-line matches only, so a record whose text matches but whose params differ does
    // not count.
    const std::vector<std::string> lines = capture.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class M2ConnectionSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        static const bool names = [] {
            replaceSystemFile("/etc/hosts", "127.0.0.1 localhost\n10.77.0.1 m2.test.lan\n");
            replaceSystemFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
            return true;
        }();
        (void)names;
        veth_ = std::make_unique<testsupport::VethNamespace>("m2c");
        veth_->setUp({"10.77.0.2/24"}, {"10.77.0.1/24"}, 1500);
        dir_ = testsupport::programPaths().path();
        // Removes a nodrik.conf left by an earlier test (ciphers, name check) so its settings do
        // not carry over.
        std::filesystem::remove(dir_ + "/nodrik.conf");
        std::filesystem::remove_all(dir_ + "/ca-certs");
        // Writes the device's certificate and key as dev1 and reloads them, so the connection
        // presents this identity. Only the trusted CA goes into ca-certs.
        ASSERT_TRUE(identity().writeDevice(dir_, "dev1")) << identity().error();
        DeviceUtils::reloadIdentity();
        certificates().trusted.installInto(dir_ + "/ca-certs");
    }

    std::unique_ptr<ManagementServerStandin> start(const testsupport::TestCa& issuer, const std::string& stem,
                                                   bool onlyTls11 = false, const std::string& scenario = "")
    {
        // The server presents the issuer's stem.pem and stem.key. It checks device certificates
        // against the identity's CA and speaks lines rather than HTTPS, inside the namespace.
        ManagementServerStandin::Options options;
        options.cert = issuer.file(stem + ".pem");
        options.key = issuer.file(stem + ".key");
        options.clientCa = identity().caCertificatePath();
        options.https = false;
        options.lines = true;
        options.listen = kServerAddress;
        options.netns = veth_->name();
        options.onlyTls11 = onlyTls11;
        options.scenario = scenario;
        return std::make_unique<ManagementServerStandin>(options);
    }

    // Connects and runs the handshake; the state it ends in.
    int connect(ConnectionPeer& connection, const std::string& host)
    {
        // The URL names port 8096, while the socket below goes to kLinePort.
        connection.serverUrl = "https://" + host + ":8096";
        // A connection keeps its context, as the connection thread does.
        if (connection.sslContext == nullptr)
            connection.sslContext = connection.initSSL();
        if (connection.sslContext == nullptr)
            return -1;
        // socketFd <= 0 covers both failure results of createSocketConnection: 0 for a timed-out
        // or unbound connect and -1 for an error, as the tests further down expect.
        connection.socketFd = connection.createSocketConnection(host, ManagementServerStandin::kLinePort);
        if (connection.socketFd <= 0)
            return connection.getSslState();
        connection.doSSLHandshake();
        // The tests read 2 as an accepted handshake and 3 as a refused one.
        return connection.getSslState();
    }

    static bool recorded(const ManagementServerStandin& server, const std::string& text)
    {
        for (const std::string& event : server.lineEvents())
            if (event.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<testsupport::VethNamespace> veth_;
    std::string dir_;
};

TEST_F(M2ConnectionSandbox, TrustedServerSeesTheDeviceAndItsLines)
{
    auto server = start(certificates().trusted, "server");
    ConnectionPeer connection;
    ASSERT_EQ(2, connect(connection, kServerAddress));
    ASSERT_TRUE(testsupport::waitFor([&] { return recorded(*server, R"("event": "connect")"); }));
    // sni is null because the connection was made by address. client_cn is the common name of the
    // device certificate written in SetUp.
    EXPECT_TRUE(recorded(*server, R"("sni": null, "client_cn": "BHI@32473#dev1")"));

    // A line written in two pieces is one line at the server.
    int want = 0;
    // The first piece has no newline, so the server must join the two writes into one line.
    for (std::string piece : {"new_session 0 {\"uid\":", "\"BHI@32473#dev1\"}\n"}) {
        size_t written = 0;
        ASSERT_TRUE(connection.sslWrite(piece.data(), piece.size(), written, want));
        ASSERT_EQ(piece.size(), written);
    }
    ASSERT_TRUE(
        testsupport::waitFor([&] { return recorded(*server, R"(new_session 0 {\"uid\":\"BHI@32473#dev1\"})"); }));

    // What the server sends, whole or cut, is read and handed on.
    ASSERT_TRUE(server->control("sendraw update 3 S1 {\"chan"));
    ASSERT_TRUE(server->control("send nel\":\"c\"}"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        // waitFor repeats the poll and read until a whole line has been received.
        connection.pollSocketIO(connection.socketFd, 1, 1);
        return connection.sslRead(want) && !connection.receivedLines().empty();
    }));
    EXPECT_EQ("update 3 S1 {\"channel\":\"c\"}", connection.receivedLines()[0]);

    // A close in the middle of a line ends the connection cleanly.
    ASSERT_TRUE(server->control("sendraw update 4 S1 {"));
    // A partial line followed by a close: sslRead must report the end, the state must drop to 0,
    // and the partial text must never become a line.
    ASSERT_TRUE(server->control("close"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        connection.pollSocketIO(connection.socketFd, 1, 1);
        return !connection.sslRead(want);
    }));
    EXPECT_EQ(0, connection.getSslState());
    EXPECT_EQ(1u, connection.receivedLines().size());
}

// What the stand-in answers: read here below the reader, as replies have no
// taker in the transport alone.
TEST_F(M2ConnectionSandbox, StandInAnswersNewSessionFromItsScenarioUntilSilenced)
{
    testsupport::TempDir work;
    std::string scenario =
        work.write("scenario.json", R"({"session": "S9", "new_session": {"status": "success", "managed": true}})");
    auto server = start(certificates().trusted, "server", false, scenario);
    ConnectionPeer connection;
    ASSERT_EQ(2, connect(connection, kServerAddress));
    auto ask = [&](const std::string& id) {
        std::string line = "new_session " + id + " {\"uid\":\"BHI@32473#dev1\"}\n";
        size_t written = 0;
        int want = 0;
        return connection.sslWrite(line.data(), line.size(), written, want) && written == line.size();
    };
    auto answer = [&] {
        std::string text;
        char buffer[512];
        // Reads directly with SSL_read until a newline arrives or the poll's lowest result bit
        // stays clear within its wait. SSL_ERROR_WANT_READ means try again, and any other error
        // stops the read.
        while (text.find('\n') == std::string::npos && (connection.pollSocketIO(connection.socketFd, 1, 2) & 1)) {
            int n = SSL_read(connection.ssl, buffer, sizeof buffer);
            if (n <= 0 && SSL_get_error(connection.ssl, n) != SSL_ERROR_WANT_READ)
                break;
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    };
    ASSERT_TRUE(ask("41"));
    // The reply echoes request id 41, with session S9 taken from the scenario.
    EXPECT_EQ("status 41 S9 {\"managed\":true,\"status\":\"success\"}\n", answer());
    ASSERT_TRUE(server->control("silent on"));
    ASSERT_TRUE(ask("42"));
    ASSERT_TRUE(testsupport::waitFor([&] { return recorded(*server, "new_session 42"); }));
    EXPECT_EQ("", answer());
}

// Two connections to one server: the host name is sent as SNI and the address is not.
TEST_F(M2ConnectionSandbox, HostNamesGoAsSniAndAddressesDoNot)
{
    auto server = start(certificates().trusted, "server");
    ConnectionPeer byName;
    ASSERT_EQ(2, connect(byName, kServerName));
    ASSERT_TRUE(testsupport::waitFor([&] { return recorded(*server, R"("sni": "m2.test.lan")"); }));
    ConnectionPeer byAddress;
    ASSERT_EQ(2, connect(byAddress, kServerAddress));
    ASSERT_TRUE(testsupport::waitFor([&] { return recorded(*server, R"("sni": null)"); }));
}

TEST_F(M2ConnectionSandbox, UntrustedExpiredOrMisnamedServersAreRefused)
{
    // Each refusal says why, with the name checked; the same reason again
    // (a server retried) is not repeated as a warning.
    struct Case {
        testsupport::TestCa* issuer;
        const char* stem;
        const char* host;
        const char* why;
    } cases[] = {
        {&certificates().other, "server", kServerAddress,
         "server certificate refused: reason=unable to get local issuer certificate name=10.77.0.1"},
        {&certificates().trusted, "expired", kServerAddress,
         "server certificate refused: reason=certificate has expired name=10.77.0.1"},
        {&certificates().trusted, "wrongname", kServerAddress,
         "server certificate refused: reason=IP address mismatch name=10.77.0.1"},
        {&certificates().trusted, "wrongname", kServerName,
         "server certificate refused: reason=hostname mismatch name=m2.test.lan"},
    };
    // Each case gets a new server, log capture and connection. Every case must end in state 3 with
    // the reason logged exactly as given.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stem) + " " + c.host);
        auto server = start(*c.issuer, c.stem);
        testsupport::LogCapture capture(BasicLog::DEBUG);
        ConnectionPeer connection;
        EXPECT_EQ(3, connect(connection, c.host));
        EXPECT_EQ(1, capture.count("WARNING", "error in SSL handshake"));
        EXPECT_EQ(1, lineCount(capture, std::string("WARNING ") + c.why));
        // A second attempt on the same connection gives the same reason again, now at DEBUG, with
        // no repeated WARNING.
        connection.closeSocket();
        capture.clear();
        EXPECT_EQ(3, connect(connection, c.host));
        EXPECT_EQ(0, capture.count("WARNING", "server certificate refused"));
        EXPECT_EQ(1, lineCount(capture, std::string("DEBUG ") + c.why));
        // A refused connection never gets a line through to the server.
        EXPECT_FALSE(recorded(*server, R"("event": "line")"));
    }

    // The name check can be switched off; the chain is still checked.
    std::ofstream(dir_ + "/nodrik.conf") << "m2_verify_server_name=false\n";
    // With the name check off, the wrongname certificate is accepted by address. The setting is
    // written before the connection is built.
    auto misnamed = start(certificates().trusted, "wrongname");
    ConnectionPeer unchecked;
    EXPECT_EQ(2, connect(unchecked, kServerAddress));
}

TEST_F(M2ConnectionSandbox, DeviceWithoutAValidCertificateIsRefused)
{
    testsupport::TestIdentity stranger;
    // Replaces the device files with an identity from another CA, which the server's client check
    // rejects.
    ASSERT_TRUE(stranger.writeDevice(dir_, "dev1")) << stranger.error();
    auto server = start(certificates().trusted, "server");
    ConnectionPeer connection;
    // The state is not checked; only the server's record of the refusal counts.
    connect(connection, kServerAddress);
    ASSERT_TRUE(testsupport::waitFor([&] { return recorded(*server, R"("event": "refused")"); }));
    EXPECT_FALSE(recorded(*server, R"("event": "connect")"));
}

TEST_F(M2ConnectionSandbox, Tls11IsRefusedEvenWhenTheCiphersAllowIt)
{
    // Even ciphers opened to security level 0 must not let a TLS 1.1-only server complete the
    // handshake.
    std::ofstream(dir_ + "/nodrik.conf") << "ssl_ciphers=DEFAULT:@SECLEVEL=0\n";
    auto server = start(certificates().trusted, "server", true);
    testsupport::LogCapture capture;
    ConnectionPeer connection;
    EXPECT_EQ(3, connect(connection, kServerAddress));
    EXPECT_EQ(1, capture.count("WARNING", "error in SSL handshake"));
}

TEST_F(M2ConnectionSandbox, DroppedConnectTimesOutAndUnknownHostsFail)
{
    const std::string ns = veth_->name();
    for (std::vector<std::string> command : {
             std::vector<std::string> {"add", "table", "inet", "qvr"},
             std::vector<std::string> {"add", "chain", "inet", "qvr", "in", "{ type filter hook input priority 0 ; }"},
             std::vector<std::string> {"add", "rule", "inet", "qvr", "in", "tcp", "dport", "8096", "drop"},
         }) {
        // Runs each nft command inside the namespace. Together they drop incoming TCP to port
        // 8096, and the connect to kLinePort below is expected to hit that rule.
        command.insert(command.begin(), {"ip", "netns", "exec", ns, "nft"});
        testsupport::ChildResult result = testsupport::runProgram(command);
        ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    }
    ConnectionPeer connection;
    // A 2-second connect timeout, so the time check below accepts 1.9 to 4 seconds.
    connection.configure({{"m2_connect_timeout", "2"}});
    testsupport::LogCapture capture(BasicLog::DEBUG);
    auto begin = std::chrono::steady_clock::now();
    // A timed-out connect returns 0 and leaves the state at 0.
    EXPECT_EQ(0, connection.createSocketConnection(kServerAddress, ManagementServerStandin::kLinePort));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 4.0);
    EXPECT_EQ(1, capture.count("DEBUG", "connect() timed out"));
    EXPECT_EQ(0, connection.getSslState());

    capture.clear();
    // A name that cannot be resolved returns -1 and logs the error as a warning.
    EXPECT_EQ(-1, connection.createSocketConnection("nothing.invalid", 8096));
    EXPECT_EQ(1, capture.count("WARNING", "M2Connection error"));
}

TEST_F(M2ConnectionSandbox, UnderlaysChooseTheInterfaceInPriorityOrder)
{
    auto server = start(certificates().trusted, "server");
    ConnectionPeer connection;
    connection.configure({{"m2_connect_timeout", "2"}});
    // Each priority maps to a pair of choices, and the first of the pair is the IPv4 one. An empty
    // choice names no interface.
    UnderlayChoice none;
    UnderlayChoice loopback {IpPrefix::fromString("127.0.0.1/8"), "lo"};
    UnderlayChoice veth {IpPrefix::fromString("10.77.0.2/24"), veth_->localName()};

    // No entry names an interface for IPv4: nothing is tried.
    connection.underlays = {{1, {none, veth}}, {2, {none, loopback}}};
    testsupport::LogCapture capture(BasicLog::DEBUG);
    EXPECT_EQ(0, connection.createSocketConnection(kServerAddress, ManagementServerStandin::kLinePort));
    EXPECT_EQ(0, capture.count("DEBUG", "M2Connection::createSocketConnection() - binding socket"));

    // The loopback first, which cannot reach the server, then the veth.
    connection.underlays = {{2, {veth, none}}, {1, {loopback, none}}};
    capture.clear();
    int fd = connection.createSocketConnection(kServerAddress, ManagementServerStandin::kLinePort);
    EXPECT_GT(fd, 0);
    // State 1 means the socket is connected but no handshake has been done yet.
    EXPECT_EQ(1, connection.getSslState());
    EXPECT_EQ(2, capture.count("DEBUG", "M2Connection::createSocketConnection() - binding socket"));
    std::vector<std::string> bound;
    for (const testsupport::CapturedLog& record : capture.messages())
        if (record.text == "M2Connection::createSocketConnection() - binding socket")
            bound.push_back(record.params.at(0));
    EXPECT_EQ((std::vector<std::string> {"interface=lo", "interface=" + veth_->localName()}), bound);
    if (fd > 0)
        close(fd);
}

} // namespace
