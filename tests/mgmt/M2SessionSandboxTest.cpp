// The connection thread against the management server stand-in (10.77.0.1 in
// a namespace of its own, reached over a veth pair from 10.77.0.2): session
// start, the server identity pin, failures and reconnection.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "M2ConnectionTestPeer.h"
#include "M2SandboxCertificates.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "common/StatusVars.h"
#include "device/DeviceUtils.h"
#include "mgmt/M2Client.h"
#include "support/LogCapture.h"
#include "support/ManagementServerStandin.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/TestIdentity.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

using testsupport::ManagementServerStandin;
using namespace std::chrono_literals;

using mgmttest::certificates;
using mgmttest::identity;

// The "cert_sha" text of a certificate file.
std::string certSha(const std::string& pem)
{
    // Reads the first certificate in the PEM file and hashes its DER encoding with SHA-1 through
    // X509_digest, then turns the digest into hex. That hex is the text the tests compare with the
    // pin file's cert_sha and with serverIdentity["cert_sha"].
    FILE* file = std::fopen(pem.c_str(), "r");
    X509* certificate = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
    if (file)
        std::fclose(file);
    // The buffer is sized for the largest digest OpenSSL can produce, and length receives the real
    // size. SHA-1 gives 20 bytes.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha1(), digest, &length);
    X509_free(certificate);
    return DeviceUtils::bytesToHex(digest, length);
}

// Returns the whole text of a file. The tests compare it exactly with what the connection wrote,
// so every newline counts.
std::string sessionFileText(const std::string& path)
{
    std::string text;
    FileUtils::readFile(text, path);
    return text;
}

// Reads one status variable. The tests expect "ostrel.up" to be "true" while a session is up and
// "false" after a disconnect.
std::string statusVar(const char* name)
{
    std::string value;
    StatusVars::instance().get(value, name);
    return value;
}

// The connection with what the client thread will do when a reconnection is
// asked for: disconnect, a pause, connect. Its `connected` writes the state
// file as the client's will.
class SupervisedConnection : public mgmttest::ConnectionPeer {
public:
    // A base of 1 with zero ranges keeps retries short and steady. The port-closed row sets base 5
    // and range 10 and accepts a gap of 4.5 to 15.5 seconds between failures.
    SupervisedConnection()
    {
        reconnectDelayBase = 1;
        reconnectDelayRange = 0;
        firstDelayRange = 0;
    }
    // Sets stopping first so the supervisor loop ends and skips a pending connect. Then it joins
    // the thread, and only then disconnects, so no reconnect can follow the last disconnect.
    ~SupervisedConnection() override
    {
        stopping = true;
        if (supervisor.joinable())
            supervisor.join();
        disconnect(false);
    }

    // Connects on the caller's thread, then polls every 20 ms for a reconnection request. Call
    // this at most once per object, because assigning to a thread that is still joinable calls
    // std::terminate.
    void start()
    {
        connect();
        supervisor = std::thread([this] {
            while (!stopping) {
                if (isReconnectRequested()) {
                    // Passes false so the session is dropped without sending end_session. The
                    // "server closes" row expects no end_session after a reconnection.
                    disconnect(false);
                    // Counts each reconnection that is handled. Tests read this to tell a refused
                    // session or a dropped line from one that kept going.
                    ++reconnects;
                    std::this_thread::sleep_for(200ms);
                    // Checked again after the pause so a destructor running during the 200 ms does
                    // not race a new connect.
                    if (!stopping)
                        connect();
                }
                std::this_thread::sleep_for(20ms);
            }
        });
    }

    // The reply id passed here becomes map.last_renewal_id in map.state, and the first test
    // matches it against the id of the new_session line.
    void connected(const M2Message& reply, const bool* managed) override
    {
        // The state first: a test that sees the call reads the file.
        externalizeMapState(true, 0, reply.getId());
        ConnectionPeer::connected(reply, managed);
    }

    // Both fields are atomic because the supervisor thread and the test thread use them at the
    // same time.
    std::atomic<bool> stopping {false};
    std::atomic<int> reconnects {0};

private:
    std::thread supervisor;
};

class M2SessionSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        veth_ = std::make_unique<testsupport::VethNamespace>("m2s");
        veth_->setUp({"10.77.0.2/24"}, {"10.77.0.1/24"}, 1500);
        dir_ = testsupport::programPaths().path();
        // Removes the pin, the cached and live map configuration and the state file, so every test
        // starts with no pin and no cache.
        for (const char* name : {"nodrik.conf", "ostrel_identity", "mapconfig.cached", "map.state"})
            std::filesystem::remove(dir_ + "/" + name);
        std::filesystem::remove_all(dir_ + "/ca-certs");
        // The device is written as "dev1" and reloaded, which is why the tests expect the uid and
        // channel names to end in "#dev1".
        ASSERT_TRUE(identity().writeDevice(dir_, "dev1")) << identity().error();
        DeviceUtils::reloadIdentity();
        // Only the trusted CA is installed. A server certificate from the other CA must therefore
        // fail the handshake, as the "untrusted CA" row expects.
        certificates().trusted.installInto(dir_ + "/ca-certs");
        std::ofstream(dir_ + "/mapconfig.static") << "map_uri=https://10.77.0.1:8096\n";
    }

    // The issuer and stem choose the certificate the server shows: "second" stands for a changed
    // certificate, "expired" for an expired one, and the other CA for an untrusted one. The client
    // certificate is checked against the identity's CA.
    std::unique_ptr<ManagementServerStandin> start(const std::string& scenario,
                                                   const testsupport::TestCa& issuer = certificates().trusted,
                                                   const std::string& stem = "server")
    {
        ManagementServerStandin::Options options;
        options.cert = issuer.file(stem + ".pem");
        options.key = issuer.file(stem + ".key");
        options.clientCa = identity().caCertificatePath();
        options.https = false;
        options.lines = true;
        options.listen = "10.77.0.1";
        options.netns = veth_->name();
        // Each call writes scenario.json again. This is why each loop round below starts its own
        // server with its own scenario.
        options.scenario = work_.write("scenario.json", scenario);
        return std::make_unique<ManagementServerStandin>(options);
    }

    // The recorded lines the device sent, and how many connections were made.
    static std::vector<std::string> lines(const ManagementServerStandin& server)
    {
        // Keeps only events whose "event" is "line", in recorded order. Events that do not parse
        // are skipped.
        std::vector<std::string> out;
        for (const std::string& text : server.lineEvents()) {
            JsonHash event;
            if (JsonUtil::parseInto(text, event) && event.getString("event") == "line")
                out.push_back(event.getString("line"));
        }
        return out;
    }
    static int count(const ManagementServerStandin& server, const std::string& text)
    {
        int n = 0;
        for (const std::string& event : server.lineEvents())
            n += event.find(text) != std::string::npos;
        return n;
    }

    std::unique_ptr<testsupport::VethNamespace> veth_;
    std::string dir_;
    testsupport::TempDir work_;
};

TEST_F(M2SessionSandbox, ASessionStartsAndIsReportedConnected)
{
    auto server = start(R"({"session": "S1", "shared_key": "k1", "new_session": {"status": "success",
        "managed": true, "instance_uid": "inst-1", "version": "2.1.0",
        "capabilities": {"oru_publish": {"underlay_ips": true}}}})");
    SupervisedConnection connection;
    connection.start();
    // Waits for the connected callback, which SupervisedConnection runs after writing map.state.
    ASSERT_TRUE(testsupport::waitFor([&] { return !connection.connectedManaged().empty(); }));

    std::vector<std::string> sent = lines(*server);
    ASSERT_FALSE(sent.empty());
    EXPECT_TRUE(std::regex_match(sent[0], std::regex(R"(^new_session [0-9]+ \{"uid":"BHI@32473#dev1"\}$)"))) << sent[0];
    EXPECT_EQ(std::vector<std::string> {"true"}, connection.connectedManaged());
    const std::string id = connection.connectedReplyIds()[0];
    // "new_session " is 12 characters, so the id runs from index 12 to the next space. For
    // "new_session 42 {...}", find gives 14, the length is 2, and the id is "42". It must equal
    // the reply id seen by connected.
    EXPECT_EQ(sent[0].substr(12, sent[0].find(' ', 12) - 12), id);
    EXPECT_TRUE(connection.hasSession());
    EXPECT_EQ("S1", connection.getSessionId());
    EXPECT_EQ("inst-1", connection.getInstanceId());
    EXPECT_EQ("2.1.0", connection.getServerVersion());
    // The capability path names the nested object in the scenario, here
    // capabilities.oru_publish.underlay_ips.
    EXPECT_TRUE(connection.hasServerCapability("oru_publish/underlay_ips"));

    // The state file holds these five keys in this order, and last_renewal_id is the new_session
    // id.
    const std::string state = sessionFileText(dir_ + "/map.state");
    EXPECT_TRUE(std::regex_match(state, std::regex("map\\.connected=true\nmap\\.connected_at=[0-9]+\n"
                                                   "map\\.url=https://10\\.77\\.0\\.1:8096\n"
                                                   "map\\.last_renewal_id=" +
                                                   id + "\nmap\\.host=10\\.77\\.0\\.1\n")))
        << state;
    EXPECT_EQ("true", statusVar("ostrel.up"));
    EXPECT_EQ("map_uri=https://10.77.0.1:8096\n", sessionFileText(dir_ + "/mapconfig.cached"));
    // No pin is written by the session start itself.
    EXPECT_FALSE(FileUtils::isRegularFile(dir_ + "/ostrel_identity"));

    // Requests now go out with the session, and their replies come back.
    std::atomic<int> answered {0};
    // answered is atomic because the wait below reads it while the reply callback adds to it. Only
    // a SUCCESS reply counts.
    ASSERT_TRUE(connection.get("certificates::attributes", "d", [&](const M2Message* reply, const M2Message*) {
        answered += reply->getStatus() == M2Message::SUCCESS;
    }));
    ASSERT_TRUE(connection.subscribe("nodrik:BHI@32473#dev1:attributes", ""));
    ASSERT_TRUE(connection.renewSession());
    // Waits for both the get reply and one subscription status before checking that no handler is
    // left.
    ASSERT_TRUE(testsupport::waitFor([&] { return answered == 1 && connection.subscriptionStatuses().size() == 1; }));
    EXPECT_TRUE(testsupport::waitFor([&] { return connection.pendingHandlers() == 0; }));
    // None of these requests may cause a reconnection.
    EXPECT_EQ(0, connection.reconnects);

    // Ending the session waits for the server's answer, then stops the thread.
    EXPECT_TRUE(connection.disconnect(true));
    // disconnect(true) sends end_session exactly once. It is counted in any event that mentions
    // it.
    EXPECT_EQ(1, count(*server, "end_session"));
    EXPECT_EQ(1, connection.disconnectedCount());
    // After the session ends, the state file shrinks to the single connected=false line.
    EXPECT_EQ("map.connected=false\n", sessionFileText(dir_ + "/map.state"));
    EXPECT_EQ("false", statusVar("ostrel.up"));
}

TEST_F(M2SessionSandbox, AnUnmanagedDeviceAsksForItsCertificateAndDescribesItself)
{
    auto server = start(R"({"session": "S1", "new_session": {"status": "success", "managed": false,
        "instance_uid": "inst-1", "version": "2.1.2"}})");
    // Uses the plain M2Client with no supervisor. The scenario reports the device as unmanaged.
    M2Client client;
    client.connect();
    // Matches publishes in session S1 on the device's oru_publish channel, whatever comes before
    // them in the line.
    const std::string publish = R"( S1 {"channel":"nodrik:BHI@32473#dev1:oru_publish","data":)";
    auto sent = [&](const std::string& part) {
        for (const std::string& line : lines(*server))
            if (line.find(publish + part) != std::string::npos)
                return true;
        return false;
    };
    // An empty nodrik_cert object is the certificate request. nodrik_info, checked next, is the
    // device describing itself.
    EXPECT_TRUE(testsupport::waitFor([&] { return sent(R"({"nodrik_cert":{}}})"); }));
    EXPECT_TRUE(testsupport::waitFor([&] { return sent(R"({"nodrik_info":{)"); }));
    EXPECT_TRUE(client.disconnect(true));
}

TEST_F(M2SessionSandbox, NotInitializedAsksAgainOnTheSameConnection)
{
    auto server = start(R"({"not_initialized": 1, "new_session": {"status": "success"}})");
    SupervisedConnection connection;
    auto begin = std::chrono::steady_clock::now();
    connection.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return !connection.connectedManaged().empty(); }));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // At least 0.9 s passes, so the second request comes after a pause and not at once.
    EXPECT_GE(seconds, 0.9);
    std::vector<std::string> sent = lines(*server);
    ASSERT_EQ(2u, sent.size());
    // std::stoll reads only the leading digits of the id part, so the ids of the two requests are
    // compared numerically and must rise.
    EXPECT_LT(std::stoll(sent[0].substr(12)), std::stoll(sent[1].substr(12)));
    // Only one connect event occurs, so the second new_session was sent over the same connection.
    EXPECT_EQ(1, count(*server, R"("event": "connect")"));
    // The scenario gives no "managed" field, so connected reports "none".
    EXPECT_EQ(std::vector<std::string> {"none"}, connection.connectedManaged());
}

TEST_F(M2SessionSandbox, RefusedSessionLogsAndReconnects)
{
    auto server = start(R"({"new_session": {"status": "error", "error_code": "not_allowed"}})");
    testsupport::LogCapture capture;
    SupervisedConnection connection;
    connection.start();
    // A second connect event means the refusal led to a reconnection.
    ASSERT_TRUE(testsupport::waitFor([&] { return count(*server, R"("event": "connect")") >= 2; }));
    EXPECT_GE(capture.count("ERROR", "new_session returned error"), 1);
    EXPECT_TRUE(connection.connectedManaged().empty());
}

// The pinned identity against what the server shows.
TEST_F(M2SessionSandbox, ThePinAllowsOneOfCertificateAndKeyToChange)
{
    // The server always shows server.pem. second.pem stands for the certificate of a server that
    // has since changed it.
    const std::string sha = certSha(certificates().trusted.file("server.pem"));
    const std::string otherSha = certSha(certificates().trusted.file("second.pem"));
    const std::string bothDiffer =
        "WARNING Cached Ostrel identity (cert and shared key) don't match, disconnecting...: cert=differs key=differs";
    // From the table: a session is refused only when both the certificate and the key differ from
    // a complete pin, or when the key is empty. A pin without shared_key counts as none and is
    // removed. Example: the pin holds k0, the reply is k1 and the certificate matches, so the
    // session is accepted and the file is rewritten with k1.
    struct Case {
        const char* name;
        std::string pin; // "" for no file
        const char* replyKey;
        bool accepted;
        std::string fileAfter; // "-" for no file
        std::string refusal; // the WARNING of a refused session
    } cases[] = {
        {"no pin", "", "k1", true, "-", ""},
        {"incomplete pin", "cert_sha=" + sha + "\n", "k1", true, "-", ""},
        {"same", "cert_sha=" + sha + "\nshared_key=k1\n", "k1", true, "cert_sha=" + sha + "\nshared_key=k1\n", ""},
        {"new key", "cert_sha=" + sha + "\nshared_key=k0\n", "k1", true, "cert_sha=" + sha + "\nshared_key=k1\n", ""},
        {"new cert", "cert_sha=" + otherSha + "\nshared_key=k1\n", "k1", true, "cert_sha=" + sha + "\nshared_key=k1\n",
         ""},
        {"both changed", "cert_sha=" + otherSha + "\nshared_key=k0\n", "k1", false,
         "cert_sha=" + otherSha + "\nshared_key=k0\n", bothDiffer},
        // An empty key is refused as such, not as a server that changed both.
        {"empty key", "cert_sha=" + sha + "\nshared_key=k0\n", "", false, "cert_sha=" + sha + "\nshared_key=k0\n",
         "WARNING Ostrel sent an empty shared key, disconnecting...: cert=matches"},
        {"empty key and new cert", "cert_sha=" + otherSha + "\nshared_key=k0\n", "", false,
         "cert_sha=" + otherSha + "\nshared_key=k0\n",
         "WARNING Ostrel sent an empty shared key, disconnecting...: cert=differs"},
    };
    const std::string path = dir_ + "/ostrel_identity";
    for (const Case& c : cases) {
        // Each case starts from its own pin, or from no file when pin is empty.
        std::filesystem::remove(path);
        if (!c.pin.empty())
            std::ofstream(path) << c.pin;
        auto server =
            start(std::string(R"({"shared_key": ")") + c.replyKey + R"(", "new_session": {"status": "success"}})");
        testsupport::LogCapture capture;
        // The connection is declared after the server, so it is destroyed first at the end of each
        // round, while the server can still answer.
        SupervisedConnection connection;
        connection.start();
        if (c.accepted) {
            ASSERT_TRUE(testsupport::waitFor([&] { return !connection.connectedManaged().empty(); })) << c.name;
            // The connection is locked while serverIdentity is read, because its own thread may
            // write it. cert_sha is always the shown certificate's, whatever the pin held.
            std::lock_guard<M2Connection> guard(connection);
            EXPECT_EQ(sha, connection.serverIdentity["cert_sha"]) << c.name;
            EXPECT_EQ(c.replyKey, connection.serverIdentity["shared_key"]) << c.name;
        } else {
            // A refused session is seen as a reconnection handled by the supervisor. connected is
            // never called.
            ASSERT_TRUE(testsupport::waitFor([&] { return connection.reconnects >= 1; })) << c.name;
            std::vector<std::string> warnings;
            // rfind at position 0 is a prefix test. The first WARNING line must be the case's
            // refusal text exactly.
            for (const std::string& line : capture.lines())
                if (line.rfind("WARNING ", 0) == 0)
                    warnings.push_back(line);
            ASSERT_FALSE(warnings.empty()) << c.name;
            EXPECT_EQ(c.refusal, warnings[0]) << c.name;
            EXPECT_TRUE(connection.connectedManaged().empty()) << c.name;
        }
        if (c.fileAfter == "-") {
            EXPECT_FALSE(FileUtils::isRegularFile(path)) << c.name;
        } else {
            EXPECT_EQ(c.fileAfter, sessionFileText(path)) << c.name;
            struct stat st {};
            // The mode is checked only when the text changed from the pin the test wrote, that is
            // when the client rewrote the file. A pin written by the test keeps whatever mode it
            // was created with.
            if (c.fileAfter != c.pin && stat(path.c_str(), &st) == 0) {
                EXPECT_EQ(0600u, st.st_mode & 0777) << c.name;
            }
        }
    }
}

// A server that changes its key, then its certificate, between sessions; the
// pin is written as the client writes it once the device is managed.
TEST_F(M2SessionSandbox, ChangesBetweenSessions)
{
    auto server = start(R"({"shared_key": "k1"})");
    testsupport::LogCapture capture;
    SupervisedConnection connection;
    connection.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return connection.connectedManaged().size() == 1; }));
    {
        std::lock_guard<M2Connection> guard(connection);
        // Writes the pin under the lock from the identity of the first session: cert_sha of
        // server.pem and key k1.
        ASSERT_TRUE(mgmttest::ConnectionPeer::writeOstrelIdentity(connection.serverIdentity));
    }
    const std::string path = dir_ + "/ostrel_identity";
    const std::string sha = certSha(certificates().trusted.file("server.pem"));
    EXPECT_EQ("cert_sha=" + sha + "\nshared_key=k1\n", sessionFileText(path));

    // The key changes and the server drops the connection. Because the certificate still matches,
    // the second session is accepted and the pin is updated to k2.
    ASSERT_TRUE(server->control("set shared_key \"k2\""));
    ASSERT_TRUE(server->control("close"));
    ASSERT_TRUE(testsupport::waitFor([&] { return connection.connectedManaged().size() == 2; }));
    EXPECT_EQ("cert_sha=" + sha + "\nshared_key=k2\n", sessionFileText(path));

    // Key and certificate change together, so the third session is refused. The pin keeps k2 and
    // connected stays at two calls.
    ASSERT_TRUE(server->control("set shared_key \"k3\""));
    ASSERT_TRUE(server->control("cert " + certificates().trusted.file("second.pem") + " " +
                                certificates().trusted.file("second.key")));
    ASSERT_TRUE(server->control("close"));
    ASSERT_TRUE(testsupport::waitFor([&] {
        return capture.count("WARNING", "Cached Ostrel identity (cert and shared key) don't match, disconnecting...") >=
               1;
    }));
    EXPECT_EQ(2u, connection.connectedManaged().size());
    EXPECT_EQ("cert_sha=" + sha + "\nshared_key=k2\n", sessionFileText(path));
}

// How the connection fails and comes back, one row per failure.
TEST_F(M2SessionSandbox, FailuresAndRecovery)
{
    struct Row {
        const char* name;
        const char* scenario; // null: no server listens
        const char* stem;
        bool otherCa;
        std::function<void(ManagementServerStandin*, SupervisedConnection&, testsupport::LogCapture&)> check;
    };
    // Waits for exactly one connected call.
    auto connectedOnce = [](SupervisedConnection& connection) {
        return testsupport::waitFor([&] { return connection.connectedManaged().size() == 1; });
    };
    // Waits for two handshake failures, which shows the connection retried after the first.
    auto handshakeRefused = [](ManagementServerStandin*, SupervisedConnection&, testsupport::LogCapture& capture) {
        ASSERT_TRUE(testsupport::waitFor([&] { return capture.count("WARNING", "SSL handshake failed") >= 2; }));
    };
    Row rows[] = {
        {"port closed", nullptr, "server", false,
         [](ManagementServerStandin*, SupervisedConnection& connection, testsupport::LogCapture& capture) {
             // The real retry delay, here only, between the two failures as
             // logged, however late the waits saw them.
             ASSERT_TRUE(
                 testsupport::waitFor([&] { return capture.count("DEBUG", "M2Connection connect failed") >= 2; }));
             const auto failed = capture.times("DEBUG", "M2Connection connect failed");
             double gap = std::chrono::duration<double>(failed[1] - failed[0]).count();
             EXPECT_GE(gap, 4.5);
             // With base 5 and range 10 the gap falls between 5 and 15 seconds. The half second on
             // each side allows for logging times.
             EXPECT_LE(gap, 15.5);
             EXPECT_TRUE(connection.connectedManaged().empty());
         }},
        {"untrusted CA", "{}", "server", true, handshakeRefused},
        {"expired certificate", "{}", "expired", false, handshakeRefused},
        {"server closes", "{}", "server", false,
         [&](ManagementServerStandin* server, SupervisedConnection& connection, testsupport::LogCapture&) {
             // A close by the server leads to a disconnect and a new session without end_session.
             // disconnectedCount stays at 1 after the reconnection.
             ASSERT_TRUE(connectedOnce(connection));
             ASSERT_TRUE(server->control("close"));
             ASSERT_TRUE(testsupport::waitFor([&] { return connection.disconnectedCount() == 1; }));
             EXPECT_EQ("map.connected=false\n", sessionFileText(dir_ + "/map.state"));
             EXPECT_EQ("false", statusVar("ostrel.up"));
             ASSERT_TRUE(testsupport::waitFor([&] { return connection.connectedManaged().size() == 2; }));
             EXPECT_EQ(0, count(*server, "end_session"));
             EXPECT_EQ(1, connection.disconnectedCount());
         }},
        {"reply cut by a close", R"({"cut_replies": 1})", "server", false,
         [&](ManagementServerStandin* server, SupervisedConnection& connection, testsupport::LogCapture& capture) {
             ASSERT_TRUE(testsupport::waitFor([&] { return connection.connectedManaged().size() == 1; }));
             // cut_replies 1 cuts the first reply by closing the connection. The second connection
             // succeeds, with no missing-status error and no received lines.
             EXPECT_EQ(2, count(*server, R"("event": "connect")"));
             EXPECT_EQ(2, count(*server, "new_session"));
             EXPECT_EQ(0, capture.count("ERROR", "missing status response for message"));
             EXPECT_TRUE(connection.receivedLines().empty());
         }},
        {"malformed and unknown lines", "{}", "server", false,
         [&](ManagementServerStandin* server, SupervisedConnection& connection, testsupport::LogCapture&) {
             ASSERT_TRUE(connectedOnce(connection));
             // Broken JSON is answered with error and the same id 7 with bad_json. An unknown verb
             // gets bad_request with an empty id, hence the two spaces. The session is kept.
             ASSERT_TRUE(server->control("send status 7 {broken"));
             ASSERT_TRUE(server->control("send hello 1 {}"));
             ASSERT_TRUE(testsupport::waitFor([&] { return connection.receivedLines().size() == 2; }));
             EXPECT_EQ((std::vector<std::string> {R"(error 7 {"error_code":"bad_json"})",
                                                  R"(error  {"error_code":"bad_request"})"}),
                       connection.receivedLines());
             EXPECT_TRUE(connection.hasSession());
             EXPECT_EQ(0, connection.reconnects);
         }},
        {"line above the cap", "{}", "server", false,
         [&](ManagementServerStandin* server, SupervisedConnection& connection, testsupport::LogCapture& capture) {
             ASSERT_TRUE(connectedOnce(connection));
             ASSERT_TRUE(server->control("sendbig " + std::to_string(M2MessageReader::kDefaultMaxLine + 1000)));
             ASSERT_TRUE(testsupport::waitFor([&] { return connection.connectedManaged().size() == 2; }));
             EXPECT_EQ(1, capture.count("ERROR", "M2 message too long - closing connection"));
             EXPECT_LE(connection.reader.pendingBytes(), M2MessageReader::kDefaultMaxLine);
         }},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<ManagementServerStandin> server;
        // The port-closed row starts no server, so connect fails until the row ends.
        if (row.scenario)
            server = start(row.scenario, row.otherCa ? certificates().other : certificates().trusted, row.stem);
        // Captures at DEBUG level because the port-closed row counts DEBUG lines.
        testsupport::LogCapture capture(BasicLog::DEBUG);
        SupervisedConnection connection;
        if (!row.scenario) {
            // Only the port-closed row uses longer, spread-out retry delays, whose gap it then
            // measures.
            connection.reconnectDelayBase = 5;
            connection.reconnectDelayRange = 10;
        }
        connection.start();
        row.check(server.get(), connection, capture);
        // Each row's connection then starts without a cache left by the row before.
        std::filesystem::remove(dir_ + "/mapconfig.cached");
    }
}

// A server that keeps talking does not keep an unanswered request alive.
TEST_F(M2SessionSandbox, UnansweredRequestExpiresWhileTheServerTalks)
{
    auto server = start(R"({"tick": 0.5, "ignore": ["publish"]})");
    testsupport::LogCapture capture;
    SupervisedConnection connection;
    // A 5 second message timeout bounds the expiry that is measured below.
    connection.configure({{"m2_message_timeout", "5"}});
    connection.start();
    ASSERT_TRUE(testsupport::waitFor([&] { return connection.connectedManaged().size() == 1; }));
    // The hash is handed to publish and is not freed here.
    auto* data = new JsonHash();
    data->setString("a", "b");
    // The expiry is set inside publish: at least its time from before the
    // call, at most from after it, to the expiry's own record.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.publish("nodrik:BHI@32473#dev1:publish", data, false, true));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitFor([&] { return connection.reconnects >= 1; }));
    const auto expired = capture.first("ERROR", "missing status response for message");
    ASSERT_TRUE(expired.has_value());
    // At least 4.5 s after the call began, allowing for the 5 s timeout, and at most 8 s after it
    // returned.
    EXPECT_GE(std::chrono::duration<double>(expired->at - before).count(), 4.5);
    EXPECT_LE(std::chrono::duration<double>(expired->at - sent).count(), 8.0);
    // Exactly one expiry is logged, and that expiry triggers the reconnection waited for above.
    EXPECT_EQ(1, capture.count("ERROR", "missing status response for message"));
    EXPECT_GE(count(*server, "publish"), 1);
}

} // namespace
