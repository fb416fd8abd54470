/*
 * Tests the Curler HTTP client end to end. Each test builds JSON options, passes them to
 * configure(), calls doRequest() and then reads back the status, HTTP code, body and error. Most
 * tests share one HTTPS test server, started once for the suite with a certificate from a
 * throwaway CA, and every request names that CA's folder unless its options say otherwise. One
 * test plays a raw loopback server instead, to see how the client ends its connection when an
 * upload stops early. The status is empty on success and otherwise a word such as truncated,
 * timed_out, cancelled or error.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "features/Curler.h"
#include "support/BackgroundProgram.h"
#include "support/BuildTree.h"
#include "support/LogCapture.h"
#include "support/SocketAddresses.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/WaitFor.h"

namespace {

// tools/http-test-server.py with a certificate for localhost and 127.0.0.1,
// one per test program: it answers every test's requests.
class CurlerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca = new testsupport::TestCa();
        ca->issue("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
        ca->issue("client", "/CN=device-42", "");
        ca->installInto(ca->file("ca-certs"));
        server = new testsupport::BackgroundProgram(
            {"/usr/bin/python3", testsupport::sourceDir() + "/tools/http-test-server.py", "--cert",
             ca->file("server.pem"), "--key", ca->file("server.key"), "--port-file", ca->file("port"), "--client-ca",
             ca->file("ca.pem")});
        // If the file never yields a number, port stays 0, and the first test asserts against
        // that.
        testsupport::waitFor([] {
            std::ifstream in(ca->file("port"));
            return static_cast<bool>(in >> port);
        });
    }
    static void TearDownTestSuite()
    {
        // The server is stopped before the CA whose files it was started with is removed.
        delete server;
        delete ca;
    }

    static std::string url(const std::string& path, const std::string& host = "localhost")
    {
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    // Options for a verified request to the path, extra members merged in.
    static JsonHash options(const std::string& path, const std::string& extra = "{}")
    {
        JsonHash result;
        EXPECT_TRUE(JsonUtil::parseInto(extra, result)) << extra;
        // Members given in extra take precedence: url and ca_path are filled in only when extra
        // lacks them, so a test can pass an empty ca_path to drop the CA.
        if (result.get("url") == nullptr)
            result.setString("url", url(path));
        if (result.get("ca_path") == nullptr)
            result.setString("ca_path", ca->file("ca-certs"));
        return result;
    }

    struct Result {
        std::string status;
        int32_t code;
        std::string body;
        std::string error;
    };
    static Result run(const JsonHash& opts)
    {
        Curler curler;
        curler.configure(opts);
        curler.doRequest();
        // The body is copied into a std::string so the Result outlives the Curler.
        return {curler.getStatus(), curler.getHttpCode(), std::string(curler.getBody()), curler.getError()};
    }

    static testsupport::TestCa* ca;
    static testsupport::BackgroundProgram* server;
    static int port;
};

// Suite-wide state, set once by SetUpTestSuite and shared by every CurlerTest.
testsupport::TestCa* CurlerTest::ca = nullptr;
testsupport::BackgroundProgram* CurlerTest::server = nullptr;
int CurlerTest::port = 0;

TEST_F(CurlerTest, ResponseLongerThanTheMemoryBodyIsKeptInPartAndReportedTruncated)
{
    // A port of 0 means the server never reported its port.
    ASSERT_NE(0, port);
    Result r = run(options("/big"));
    EXPECT_EQ("truncated", r.status);
    EXPECT_EQ(200, r.code);
    // The body kept in memory stops at exactly kBodyLimit bytes, while the code is still 200 and
    // the status is truncated.
    ASSERT_EQ(Curler::kBodyLimit, r.body.size());
    EXPECT_EQ(std::string("0123456789").append(r.body.substr(10, 10)), r.body.substr(0, 20));

    // With "out_path" the whole body goes to the file.
    testsupport::TempDir dir;
    r = run(options("/big", R"({"out_path":")" + dir.file("body") + R"("})"));
    EXPECT_EQ("", r.status);
    EXPECT_EQ(200, r.code);
    // Written to a file, all 20000 bytes arrive and the status is empty, unlike the in-memory case
    // above.
    EXPECT_EQ(20000u, testsupport::readFile(dir.file("body")).size());
}

TEST_F(CurlerTest, InterimContinueIsSkippedForTheFinalStatus)
{
    // The /continue path sends an interim answer before its final one; the code and body read back
    // are those of the final 200.
    Result r = run(options("/continue"));
    EXPECT_EQ("", r.status);
    EXPECT_EQ(200, r.code);
    EXPECT_EQ("done", r.body);
}

TEST_F(CurlerTest, SilentServerEndsAtTheTimeLimitAndTheCurlerServesNoSecondRequest)
{
    testsupport::LogCapture logs;
    Curler curler;
    // timeout_s caps the whole request at five seconds, and /silent never answers.
    curler.configure(options("/silent", R"({"timeout_s":5})"));
    auto start = std::chrono::steady_clock::now();
    curler.doRequest();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The upper bound of eight seconds leaves room for scheduling delays past the limit.
    EXPECT_GT(seconds, 5.0);
    EXPECT_LE(seconds, 8.0);
    EXPECT_EQ("timed_out", curler.getStatus());
    // A timeout is reported as HTTP 408 even though no response arrived.
    EXPECT_EQ(408, curler.getHttpCode());

    // A Curler serves only one request: the second doRequest() is refused with a logged ERROR and
    // leaves the 408 in place.
    curler.doRequest();
    EXPECT_EQ(1, logs.count("ERROR", "Curler::doRequest aborting request"));
    EXPECT_EQ(408, curler.getHttpCode());
}

TEST_F(CurlerTest, ProgressRuleEndsASilentServerOneWindowAfterItsLastBytes)
{
    testsupport::TempDir dir;
    const std::string file = dir.write("body", std::string(100000, 'x'));
    Curler curler;
    // progress_bytes and progress_time_s set the least progress a 2-second window must show. The
    // 100000-byte body gives the client bytes to send before the silent server stalls, and the
    // request then ends as timed_out with code 408.
    curler.configure(options("/silent", R"({"method":"POST","progress_bytes":1024,"progress_time_s":2,"in_path":")" +
                                            file + R"("})"));
    const auto start = std::chrono::steady_clock::now();
    curler.doRequest();
    const auto took = std::chrono::steady_clock::now() - start;
    // Not before its window has passed since the request went out (how soon
    // after is measured from the server's side, in the support tests).
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_EQ("timed_out", curler.getStatus());
    EXPECT_EQ(408, curler.getHttpCode());

    // A server that answers at once passes the same rule.
    Result echo = run(options("/echo", R"({"progress_bytes":1024,"progress_time_s":2})"));
    EXPECT_EQ("", echo.status);
    EXPECT_EQ(200, echo.code);
}

TEST_F(CurlerTest, FileThatCannotBeOpenedStopsTheRequestBeforeItIsSent)
{
    testsupport::LogCapture logs;
    // Each unopenable file is caught inside configure(), which sets status error and logs its own
    // message. The later doRequest() then refuses to send and logs once per case, three times in
    // all.
    struct Case {
        const char* extra;
        const char* error;
        const char* logText;
    } cases[] = {
        {R"({"out_path":"/nonexistent/x"})", "unable to open file /nonexistent/x for writing",
         "Curler::configure() error"},
        {R"({"method":"POST","in_path":"/nonexistent/y"})", "unable to open file /nonexistent/y for reading",
         "Curler::configure error"},
        // A form is not sent without one of its files.
        {R"({"method":"POST","formparts":[{"name":"note","data":"x"},{"name":"gone","data":"@/nonexistent/z"}]})",
         "unable to open file /nonexistent/z for reading", "file not found"},
    };
    for (const Case& c : cases) {
        Curler curler;
        curler.configure(options("/echo", c.extra));
        EXPECT_EQ("error", curler.getStatus()) << c.extra;
        EXPECT_EQ(c.error, curler.getError());
        EXPECT_EQ(1, logs.count("ERROR", c.logText));
        curler.doRequest();
        // Nothing was sent, so the code stays 0.
        EXPECT_EQ(0, curler.getHttpCode());
        EXPECT_EQ("error", curler.getStatus());
    }
    EXPECT_EQ(3, logs.count("ERROR", "Curler::doRequest aborting request"));
}

TEST_F(CurlerTest, MethodIsChosenOnlyByTheExactSpellings)
{
    struct Case {
        const char* method;
        const char* seen;
    } cases[] = {{"post", "POST"}, {"POST", "POST"}, {"Post", "GET"}, {"get", "GET"}, {"", "GET"}};
    for (const Case& c : cases) {
        Result r = run(options("/echo", std::string(R"({"method":")") + c.method + R"(","data":"abc"})"));
        EXPECT_EQ(200, r.code) << c.method;
        JsonHash echo;
        ASSERT_TRUE(JsonUtil::parseInto(r.body, echo)) << r.body;
        EXPECT_EQ(c.seen, echo.getString("method")) << c.method;
        EXPECT_EQ(std::string(c.seen) == "POST" ? 3 : 0, echo.getInt("body_size")) << c.method;
    }
    // HEAD asks for the status only.
    Result head = run(options("/echo", R"({"method":"HEAD"})"));
    EXPECT_EQ(200, head.code);
    EXPECT_EQ("", head.status);
    EXPECT_EQ("", head.body);
}

TEST_F(CurlerTest, PostBodyComesFromInPathBeforeData)
{
    testsupport::TempDir dir;
    const std::string file = dir.write("body", "12345");
    // in_path and data are both given; the echoed size of 5 is the file's, not the 2 bytes of
    // data.
    Result r = run(options("/echo", R"({"method":"POST","in_path":")" + file + R"(","data":"ab"})"));
    JsonHash echo;
    ASSERT_TRUE(JsonUtil::parseInto(r.body, echo)) << r.status << " " << r.error;
    EXPECT_EQ(5, echo.getInt("body_size"));
}

TEST_F(CurlerTest, CancelledRequestEndsAtTheNextCheck)
{
    Curler curler;
    curler.configure(options("/silent"));
    // A cancel made before doRequest() still counts: the request ends as cancelled with code 0,
    // not the 408 a timeout gives.
    curler.cancel();
    curler.doRequest();
    EXPECT_EQ("cancelled", curler.getStatus());
    EXPECT_EQ(0, curler.getHttpCode());
}

// The server's end of one plain HTTP request on loopback: the connection is
// taken when the test says, and read until its end.
class OneConnection {
public:
    OneConnection()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = testsupport::v4("127.0.0.1", 0);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener, 1) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
    }
    ~OneConnection()
    {
        if (connection >= 0)
            close(connection);
        close(listener);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/upload"; }

    bool take()
    {
        pollfd ready {listener, POLLIN, 0};
        // Waits up to a scaled 30 seconds for the client to connect, counted in milliseconds as
        // poll takes it. Until accept, whatever the client sends sits in kernel queues.
        if (poll(&ready, 1, static_cast<int>(testsupport::scaled(std::chrono::seconds(30)).count())) != 1)
            return false;
        connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return connection >= 0;
    }
    // Reads until `text` has arrived; false when the connection ended first.
    bool readUntil(const std::string& text)
    {
        std::string seen;
        char buffer[4096];
        // Bytes read past text are dropped; callers only need to know the request has got that
        // far.
        while (seen.find(text) == std::string::npos) {
            const ssize_t n = read(connection, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    void answer(const std::string& text) { (void)!write(connection, text.data(), text.size()); }
    // Everything that still arrives, and how the connection ended: 0 for a
    // close, else the error (ECONNRESET for a reset).
    std::pair<size_t, int> drain()
    {
        // The scaled value is divided by 1000 to turn milliseconds into whole seconds. The receive
        // timeout keeps drain from blocking forever; if it expires, read fails with an errno other
        // than ECONNRESET, so the test can tell it from a reset.
        timeval wait {static_cast<time_t>(testsupport::scaled(std::chrono::seconds(30)).count() / 1000), 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        size_t total = 0;
        std::vector<char> buffer(1 << 16);
        while (true) {
            const ssize_t n = read(connection, buffer.data(), buffer.size());
            if (n == 0)
                return {total, 0};
            if (n < 0)
                return {total, errno};
            total += static_cast<size_t>(n);
        }
    }

    int port = 0;

private:
    int listener = -1;
    int connection = -1;
};

// An upload ended early is reported failed, so what the device's kernel
// still holds of it must not reach the server after all: its connection is
// reset. One that ends normally is closed as ever.
TEST(CurlerConnections, AnUploadEndedEarlyIsResetAndOneThatEndsNormallyIsClosed)
{
    // More than loopback's buffers hold, sent without waiting for a 100.
    const std::string upload(32 << 20, 'u');
    // An Expect header with no value keeps the client from waiting for a 100. The JSON is left
    // unclosed so that each case can close it with its own members.
    const std::string body = R"({"method":"POST","headers":["Expect:"],"data":")" + upload + R"(")";
    enum class End { timedOut, cancelled, normally };
    const struct {
        const char* name;
        End end;
    } cases[] = {{"timed out", End::timedOut}, {"cancelled", End::cancelled}, {"answered", End::normally}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneConnection server;
        ASSERT_NE(0, server.port);
        JsonHash options;
        // The timed-out case adds a one-second limit and the cancelled case closes the JSON as it
        // is, both sending the 32 MiB body; the answered case posts a single byte.
        const std::string extra = c.end == End::timedOut    ? body + R"(,"timeout_s":1})"
                                  : c.end == End::cancelled ? body + "}"
                                                            : R"({"method":"POST","data":"x"})";
        ASSERT_TRUE(JsonUtil::parseInto(extra, options));
        options.setString("url", server.url());
        auto curler = std::make_unique<Curler>();
        curler->configure(options);
        // doRequest() blocks, so it runs on its own thread while the test plays the server.
        std::thread request([&] { curler->doRequest(); });
        // In the timed-out case the server accepts but never reads, so the upload stalls until the
        // one-second limit.
        ASSERT_TRUE(server.take());
        if (c.end == End::cancelled) {
            // Under way: its first bytes are there, unread.
            ASSERT_TRUE(server.readUntil("\r\n\r\nuuuu"));
            curler->cancel();
        } else if (c.end == End::normally) {
            ASSERT_TRUE(server.readUntil("\r\n\r\nx"));
            server.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        }
        request.join();
        const std::string status = curler->getStatus();
        // The Curler is destroyed before draining, so its connection has ended and drain() can
        // report how it ended.
        curler.reset();
        const auto [arrived, end] = server.drain();
        if (c.end == End::normally) {
            EXPECT_EQ("", status);
            EXPECT_EQ(0, end) << std::strerror(end);
        } else {
            EXPECT_EQ(c.end == End::timedOut ? "timed_out" : "cancelled", status);
            EXPECT_EQ(ECONNRESET, end) << std::strerror(end) << " after " << arrived << " bytes";
            // Fewer bytes than the full upload arriving shows that the request really was cut
            // short.
            EXPECT_LT(arrived, upload.size());
        }
    }
}

TEST_F(CurlerTest, FormPartsCarryDataAndFilesAndSkipEmptyOnes)
{
    testsupport::TempDir dir;
    std::string file = dir.write("report.txt", "file contents");
    testsupport::LogCapture logs;
    // The parts with an empty name or empty data are left out. Data starting with @ names a file,
    // which is sent with its base name as filename.
    Result r = run(options("/echo", R"({"method":"POST","formparts":[
        {"name":"note","data":"hello","content_type":"text/plain"},
        {"name":"report","data":"@)" + file +
                                        R"("},
        {"name":"","data":"no name"},
        {"name":"empty","data":""}]})"));
    ASSERT_EQ(200, r.code) << r.status << " " << r.error;
    JsonHash echo;
    ASSERT_TRUE(JsonUtil::parseInto(r.body, echo)) << r.body;
    const JsonArray* parts = echo.getArray("parts");
    ASSERT_NE(nullptr, parts);
    ASSERT_EQ(2u, parts->size());
    EXPECT_EQ("note", parts->at(0)->getString("name"));
    EXPECT_EQ("hello", parts->at(0)->getString("data"));
    EXPECT_EQ("text/plain", parts->at(0)->getString("content_type"));
    EXPECT_EQ("report", parts->at(1)->getString("name"));
    EXPECT_EQ("report.txt", parts->at(1)->getString("filename"));
    EXPECT_EQ("file contents", parts->at(1)->getString("data"));
    // A file that was found logs no "file not found".
    EXPECT_EQ(0, logs.count("ERROR", "file not found"));
}

TEST_F(CurlerTest, ServerAndItsNameAreVerifiedUnlessSwitchedOffWithJsonFalse)
{
    const std::string pinned = R"("resolve":["othername:)" + std::to_string(port) + R"(:127.0.0.1"])";
    const std::string wrongName = url("/echo", "othername");
    // Only JSON false switches a check off: the string "false" for ssl_verifypeer and the number 0
    // for ssl_verifyhost leave verification on. Switching off peer verification also lets the
    // wrong name through.
    struct Case {
        std::string extra;
        bool passes;
    } cases[] = {
        // No CA directory: nothing vouches for the server.
        {R"({"ca_path":""})", false},
        {R"({"ca_path":"","ssl_verifypeer":"false"})", false},
        {R"({"ca_path":"","ssl_verifypeer":false})", true},
        // The certificate does not name the host the URL asks for.
        {R"({"url":")" + wrongName + R"(",)" + pinned + "}", false},
        {R"({"url":")" + wrongName + R"(",)" + pinned + R"(,"ssl_verifyhost":0})", false},
        {R"({"url":")" + wrongName + R"(",)" + pinned + R"(,"ssl_verifyhost":false})", true},
        {R"({"url":")" + wrongName + R"(",)" + pinned + R"(,"ssl_verifypeer":false})", true},
        // A pinned address keeps the name the certificate carries.
        {R"({"url":")" + url("/echo") + R"(","resolve":["localhost:)" + std::to_string(port) + R"(:127.0.0.1"]})",
         true},
    };
    for (const Case& c : cases) {
        Result r = run(options("/echo", c.extra));
        EXPECT_EQ(c.passes, r.code == 200) << c.extra << ": " << r.status << " " << r.error;
        EXPECT_EQ(c.passes, r.status.empty()) << c.extra;
    }
}

TEST_F(CurlerTest, ClientIdentityIsPresentedOnlyWithSslcert)
{
    const std::string identity =
        R"("sslkey":")" + ca->file("client.key") + R"(","sslcert":")" + ca->file("client.pem") + R"(")";
    Result r = run(options("/upload", R"({"method":"POST","data":"x",)" + identity + "}"));
    EXPECT_EQ(200, r.code) << r.status << " " << r.error;
    EXPECT_NE(std::string::npos, r.body.find(R"("client_cn": "device-42")")) << r.body;

    // With sslkey but no sslcert, no client identity is presented, and the server refuses the
    // upload with 403.
    r = run(options("/upload", R"({"method":"POST","data":"x","sslkey":")" + ca->file("client.key") + R"("})"));
    EXPECT_EQ(403, r.code);
}

} // namespace
