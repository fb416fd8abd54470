// Packet captures through the feature, on real interfaces of the sandbox: the
// filter, the snapshot length, the time and size limits, the stop, the
// upload to the management server stand-in, the numbered copies kept when an
// upload does not run, and a capture folder that does not follow links.
#include "services/PacketCaptureFeature.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "support/BackgroundProgram.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ManagementServerStandin.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"
#include "UploadServer.h"

namespace {

std::string capturePath(const std::string& suffix = "")
{
    return MacPacketCapture::captureFilePath() + suffix;
}

std::string output(const std::vector<std::string>& argv)
{
    std::string text;
    int status = 0;
    runProgramOutput(argv[0], argv, text, status, 1 << 20);
    return text;
}

// The first number after the label in capinfos output ("Data size: 2001200 bytes").
long long capinfosNumber(const std::string& option, const std::string& label, const std::string& file)
{
    const std::string text = output({"/usr/bin/capinfos", option, "-M", file});
    const size_t at = text.find(label + ":");
    if (at == std::string::npos)
        return -1;
    const size_t digit = text.find_first_of("0123456789", at);
    const size_t end = text.find('\n', at);
    if (digit == std::string::npos || digit > end)
        return -1;
    return std::stoll(text.substr(digit));
}

long long fileSize(const std::string& path)
{
    struct stat about {};
    return stat(path.c_str(), &about) == 0 ? about.st_size : -1;
}

void ping(const std::string& address, int count)
{
    EXPECT_EQ(
        0, testsupport::runProgram({"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.01", "-W", "2", address})
               .exitStatus);
}

class PacketCaptureSandboxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testsupport::processTemporaryDir();
        ca = testsupport::makeUploadCa();
    }
    static void TearDownTestSuite() { delete ca; }

    void SetUp() override
    {
        feature.releaseCapture();
        // removeTree leaves links alone.
        unlink(capturePath().c_str());
        FileUtils::removeTree(MacPacketCapture::captureDir());
        paths.pointAt(profile.path());
        profile.write("map.state", "map.connected=true\nmap.host=10.77.0.1\n");
        profile.write("device_id", "SECRET\n");
    }
    void TearDown() override { feature.releaseCapture(); }

    std::unique_ptr<testsupport::ManagementServerStandin> startServer()
    {
        return testsupport::startUploadServer(*ca, store.path(), "200", recorder);
    }

    void start(const std::string& key, const std::string& options)
    {
        JsonHash parsed;
        ASSERT_TRUE(JsonUtil::parseInto(options, parsed)) << options;
        feature.startPacketCapture(key, &parsed);
    }

    MacPacketCapture* engine() { return dynamic_cast<MacPacketCapture*>(feature.getEngine()); }

    bool engineIdle()
    {
        return testsupport::waitFor(
            [&] { return engine() != nullptr && engine()->getState() == MacPacketCapture::Idle; });
    }

    // Stops a capture, so that its upload starts, and discards the capture
    // while the upload waits at the point the test made it wait (upload):
    // nothing reaches the server then, and nothing is kept.
    void discardWhileTheUploadWaits(const testsupport::ManagementServerStandin& server)
    {
        start("k1", R"({"capture_interface":"lo"})");
        ping("127.0.0.1", 2);
        feature.stopPacketCapture("k1");
        ASSERT_TRUE(testsupport::waitFor([&] { return upload.reached.load(); }));
        EXPECT_TRUE(engine()->discardCapture());
        upload.released = true;
        // Idle once the upload has returned: a request it sent has been answered.
        ASSERT_TRUE(engineIdle());
        EXPECT_TRUE(server.requests().empty());
        EXPECT_FALSE(FileUtils::fileExists(capturePath()));
        EXPECT_FALSE(FileUtils::fileExists(capturePath(".1")));
    }

    // A point where the upload's thread waits until the test releases it.
    struct Waypoint {
        std::atomic<bool> reached {false};
        std::atomic<bool> released {false};
        void wait()
        {
            reached = true;
            testsupport::waitFor([&] { return released.load(); });
        }
    };

    // Runs the action on the logging thread, whatever the logger, when a
    // record of that text is logged (DEBUG records included) while it lives.
    // Every other thread that logs meanwhile waits for the action.
    class LogPause {
    public:
        LogPause(std::string text, std::function<void()> action) : level_(getDefaultLogLevel())
        {
            setDefaultLogLevel(BasicLog::DEBUG);
            previous_ = LogSystem::instance().input().setSyncHandler(
                [text = std::move(text), action = std::move(action)](const BasicLog::LogMessage& m) {
                    if (m.text == text)
                        action();
                });
        }
        ~LogPause()
        {
            LogSystem::instance().input().setSyncHandler(std::move(previous_));
            setDefaultLogLevel(level_ ? level_ : BasicLog::INFO);
        }
        LogPause(const LogPause&) = delete;
        LogPause& operator=(const LogPause&) = delete;

    private:
        const BasicLog::LogLevel* level_;
        LogInput::SyncHandler previous_;
    };

    static testsupport::TestCa* ca;
    Waypoint upload;
    testsupport::TempDir profile;
    testsupport::PointedPaths paths;
    testsupport::TempDir store;
    testsupport::SupportRecorder recorder;
    PacketCaptureFeaturePluggableImpl& feature = packetCaptureFeature();
};

testsupport::TestCa* PacketCaptureSandboxTest::ca = nullptr;

TEST_F(PacketCaptureSandboxTest, StopEndsTheCaptureAndUploadsOnlyTheAskedTraffic)
{
    testsupport::VethNamespace peer("pcap");
    peer.setUp({"10.61.0.1/24"}, {"10.61.0.2/24", "10.61.0.3/24"}, 1500);
    auto server = startServer();
    start("k1", R"({"capture_interface":")" + peer.localName() + R"(","protocol":"icmp","ip_address":"10.61.0.2"})");
    ASSERT_TRUE(engine()->isCapturing()) << recorder.replies(1)[0];
    ping("10.61.0.2", 20);
    ping("10.61.0.3", 5); // another host: left out by the filter
    // Twenty requests and replies of 98 bytes, each with its record header.
    ASSERT_TRUE(testsupport::waitFor([] { return fileSize(capturePath()) == 24 + 40 * (16 + 98); }));
    feature.stopPacketCapture("k1");
    EXPECT_EQ((std::vector<std::string> {"k1 started", "k1 stopped"}), recorder.replies(2));

    const std::vector<JsonHash> seen = testsupport::uploadRequests(*server, 1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("/nodrik_support/pcap/k1", seen[0].getString("path"));
    EXPECT_EQ("POST", seen[0].getString("method"));
    EXPECT_EQ("package", seen[0].getString("part.0.name"));
    EXPECT_EQ("device-42", seen[0].getString("client_cn"));
    const std::string stored = store.file(seen[0].getString("stored"));

    const std::vector<std::string> packets = split(output({"/usr/bin/tcpdump", "-n", "-r", stored}), '\n');
    EXPECT_EQ(40u, packets.size());
    for (const std::string& packet : packets) {
        const bool request = packet.find("IP 10.61.0.1 > 10.61.0.2: ICMP echo request") != std::string::npos;
        const bool reply = packet.find("IP 10.61.0.2 > 10.61.0.1: ICMP echo reply") != std::string::npos;
        EXPECT_TRUE(request || reply) << packet;
    }
    EXPECT_EQ(100, capinfosNumber("-l", "Packet size limit", stored));
    // Uploaded and gone; nothing kept beside it.
    ASSERT_TRUE(engineIdle());
    EXPECT_FALSE(FileUtils::fileExists(capturePath()));
    EXPECT_FALSE(FileUtils::fileExists(capturePath(".1")));
}

TEST_F(PacketCaptureSandboxTest, FailedStartIsAnsweredWithItsReasonAndLeavesTheEngineIdle)
{
    struct Case {
        const char* options;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"capture_interface":"nosuch0"})", "could not activate pcap instance"},
        {R"({"capture_interface":"lo","protocol":"tcp and ("})", "could not compile pcap filter"},
        {R"({"capture_interface":"../../x y"})", "could not create pcap instance"},
    };
    for (const Case& c : cases) {
        recorder.clear();
        testsupport::LogCapture log;
        start("k1", c.options);
        EXPECT_EQ((std::vector<std::string> {std::string("k1 error ") + c.reason}), recorder.replies(1)) << c.options;
        EXPECT_EQ(1, log.count("WARNING", "did not initiate packet capture")) << c.options;
        bool withReason = false;
        for (const auto& record : log.messages())
            if (record.text == "did not initiate packet capture")
                withReason = record.params == std::vector<std::string> {std::string("msg=") + c.reason};
        EXPECT_TRUE(withReason) << c.options;
        ASSERT_NE(nullptr, engine());
        EXPECT_EQ(MacPacketCapture::Idle, engine()->getState()) << c.options;
        EXPECT_FALSE(FileUtils::fileExists(capturePath())) << c.options;
    }
}

TEST_F(PacketCaptureSandboxTest, TimeLimitEndsTheCaptureWhichReportsAndUploadsItself)
{
    auto server = startServer();
    testsupport::FakeClock clock;
    clock.freezeSleeps();
    testsupport::LogCapture log;
    start("k1", R"({"capture_interface":"lo","max_time":"1"})");
    ASSERT_TRUE(engine()->isCapturing());
    ping("127.0.0.1", 2);
    // Two requests and two replies of 98 bytes, each with its record header.
    ASSERT_TRUE(testsupport::waitFor([] { return fileSize(capturePath()) == 24 + 4 * (16 + 98); }));
    clock.advance(59'000'000);
    EXPECT_TRUE(engine()->isCapturing());
    clock.advance(2'000'000);
    ASSERT_TRUE(testsupport::waitFor([&] { return log.count("INFO", "capture_threadproc: timeout") == 1; }));
    EXPECT_EQ((std::vector<std::string> {"k1 started", "k1 stopped capture time expired"}), recorder.replies(2));
    const std::vector<JsonHash> seen = testsupport::uploadRequests(*server, 1);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ("/nodrik_support/pcap/k1", seen[0].getString("path"));
    EXPECT_EQ(4u,
              split(output({"/usr/bin/tcpdump", "-n", "-r", store.file(seen[0].getString("stored"))}), '\n').size());
    ASSERT_TRUE(engineIdle());
    EXPECT_FALSE(FileUtils::fileExists(capturePath()));

    // A stop afterwards finds nothing left to upload and still says stopped.
    recorder.clear();
    feature.stopPacketCapture("k1");
    EXPECT_EQ((std::vector<std::string> {"k1 stopped"}), recorder.replies(1));
    EXPECT_EQ(1, log.count("WARNING", "cannot upload packet capture: no capture file available"));
}

TEST_F(PacketCaptureSandboxTest, SizeLimitHoldsUnderSteadyTrafficAndTheFileIsKeptWithoutATarget)
{
    testsupport::VethNamespace peer("pcsz");
    peer.setUp({"10.62.0.1/24"}, {"10.62.0.2/24"}, 1500);
    profile.write("map.state", "map.connected=true\n"); // no map.host
    testsupport::LogCapture log;
    start("k1", R"({"capture_interface":")" + peer.localName() + R"(","max_size":"1"})");
    ASSERT_TRUE(engine()->isCapturing());
    {
        testsupport::BackgroundProgram flood({"ip", "netns", "exec", peer.name(), "ping", "-n", "-q", "-f", "-l", "500",
                                              "-s", "1400", "-w", "60", "10.62.0.1"});
        EXPECT_TRUE(
            testsupport::waitFor([&] { return log.count("INFO", "capture_threadproc: max size reached") == 1; }));
    }
    ASSERT_TRUE(engineIdle());
    EXPECT_EQ(1, log.count("WARNING", "cannot determine capture upload target"));
    EXPECT_TRUE(recorder.uploadPaths().empty());
    EXPECT_EQ((std::vector<std::string> {"k1 started", "k1 stopped capture time expired"}), recorder.replies(2));

    // Kept as the first copy. capinfos's data size counts the packets' wire
    // lengths; the captured bytes (at most 100 a packet) are the file less
    // its 24-byte header and a 16-byte header per packet. They passed
    // 2,000,000 by one packet at most: a pass under steady traffic goes on
    // as long as packets come, so the limit holds within it too.
    EXPECT_FALSE(FileUtils::fileExists(capturePath()));
    const std::string kept = capturePath(".1");
    EXPECT_GE(capinfosNumber("-d", "Data size", kept), 2'000'000);
    const long long captured = fileSize(kept) - 24 - 16 * capinfosNumber("-c", "Number of packets", kept);
    EXPECT_GE(captured, 2'000'000);
    EXPECT_LE(captured, 2'000'000 + 100);
}

TEST_F(PacketCaptureSandboxTest, SecondStartCancelsTheFirstCapture)
{
    testsupport::LogCapture log;
    start("k1", R"({"capture_interface":"lo"})");
    ping("127.0.0.1", 3);
    ASSERT_TRUE(testsupport::waitFor([] { return fileSize(capturePath()) > 24; }));
    const auto before = std::chrono::steady_clock::now();
    start("k2", R"({"capture_interface":"lo","protocol":"udp"})");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ((std::vector<std::string> {"k1 started", "k2 started"}), recorder.replies(2));
    bool withKey = false;
    for (const auto& record : log.messages())
        if (record.text == "Canceling ongoing capture")
            withKey = record.params == std::vector<std::string> {"key=k1"};
    EXPECT_TRUE(withKey);
    // k1's packets are gone: the file holds k2's header alone, and no copy was kept.
    EXPECT_EQ(24, fileSize(capturePath()));
    EXPECT_FALSE(FileUtils::fileExists(capturePath(".1")));
    EXPECT_TRUE(recorder.uploadPaths().empty());
    EXPECT_EQ("k2", feature.getEngine()->getKey());
    EXPECT_TRUE(feature.getEngine()->isCapturing());
}

TEST_F(PacketCaptureSandboxTest, StopAndLimitEventWithoutAnEngine)
{
    testsupport::LogCapture log;
    feature.stopPacketCapture("k9");
    feature.captureLimitExceeded();
    EXPECT_EQ((std::vector<std::string> {"k9 error no packet capture currently active"}), recorder.replies(1));
    EXPECT_EQ(1, log.count("ERROR", "received capture_limit_reached event but no active packet capture found"));
}

TEST_F(PacketCaptureSandboxTest, LimitEventEndsTheCaptureUnderTheEnginesKey)
{
    profile.write("map.state", "map.connected=true\n"); // no target: kept
    start("k1", R"({"capture_interface":"lo"})");
    feature.captureLimitExceeded();
    EXPECT_EQ((std::vector<std::string> {"k1 started", "k1 stopped"}), recorder.replies(2));
    ASSERT_TRUE(engineIdle());
    EXPECT_TRUE(FileUtils::isRegularFile(capturePath(".1")));
}

TEST_F(PacketCaptureSandboxTest, StopDuringAnUploadIsAnsweredAtOnce)
{
    auto server = startServer();
    // The upload asks for its options just before its transfer begins.
    std::atomic<bool> underWay {false};
    auto withServer = recorder.curlConfig;
    recorder.curlConfig = [&](const std::string& path) {
        underWay = true;
        return withServer(path);
    };
    // 1000 bytes a second: the upload of about 90 kB takes more than a
    // minute, however slowly this test runs. A loaded machine may drop a few
    // of the packets; 60 kB are plenty.
    start("k1", R"({"capture_interface":"lo","max_bandwidth":"1"})");
    ping("127.0.0.1", 400);
    ASSERT_TRUE(testsupport::waitFor([] { return fileSize(capturePath()) >= 60'000; })) << fileSize(capturePath());
    feature.stopPacketCapture("k1");
    EXPECT_TRUE(engine()->isUploading());
    ASSERT_TRUE(testsupport::waitFor([&] { return underWay.load(); }));
    const auto before = std::chrono::steady_clock::now();
    feature.stopPacketCapture("k1");
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_EQ((std::vector<std::string> {"k1 started", "k1 stopped", "k1 stopped"}), recorder.replies(3));
    // Replacing the engine ends its transfer rather than waiting for it.
    const auto replaced = std::chrono::steady_clock::now();
    start("k2", R"({"capture_interface":"lo"})");
    EXPECT_LT(std::chrono::steady_clock::now() - replaced, std::chrono::seconds(3));
    EXPECT_EQ("k2 started", recorder.replies(4).back());
    // The server may have seen the transfer begin and its client leave, but
    // never the whole upload.
    for (const JsonHash& request : testsupport::uploadRequests(*server, 0))
        EXPECT_EQ("true", request.getString("incomplete")) << request.getString("path");
}

TEST_F(PacketCaptureSandboxTest, DiscardBeforeTheUploadStartsItsTransferSendsNothing)
{
    auto server = startServer();
    // The upload asks for its options after it found the file and before it
    // starts its transfer: it waits there until the discard is done.
    auto withServer = recorder.curlConfig;
    recorder.curlConfig = [&](const std::string& path) {
        upload.wait();
        return withServer(path);
    };
    discardWhileTheUploadWaits(*server);
}

TEST_F(PacketCaptureSandboxTest, DiscardAfterTheTransferTookItsFileSendsNothing)
{
    auto server = startServer();
    // Later on the same way: the transfer has checked the file and names it
    // in its log before it takes it into the form. A discard there leaves it
    // a form whose file is gone, and only the discard's mark keeps the
    // transfer from posting it.
    LogPause pause("Curler: upload file", [&] { upload.wait(); });
    discardWhileTheUploadWaits(*server);
}

TEST_F(PacketCaptureSandboxTest, LinksInTheCaptureFolderAreNeverFollowed)
{
    testsupport::TempDir outside;
    outside.write("target", "keep me\n");
    struct Case {
        const char* what;
        void (*plant)(const std::string& target, const std::string& dir);
    };
    const Case cases[] = {
        {"a link at the capture path",
         [](const std::string& target, const std::string& dir) {
             mkdir(dir.c_str(), 0700);
             ASSERT_EQ(0, symlink(target.c_str(), capturePath().c_str()));
         }},
        {"the folder replaced by a link",
         [](const std::string& target, const std::string& dir) {
             const std::string parent = target.substr(0, target.rfind('/'));
             ASSERT_EQ(0, symlink(parent.c_str(), dir.c_str()));
         }},
    };
    for (const Case& c : cases) {
        FileUtils::removeTree(MacPacketCapture::captureDir());
        unlink(MacPacketCapture::captureDir().c_str());
        c.plant(outside.file("target"), MacPacketCapture::captureDir());
        recorder.clear();
        start("k1", R"({"capture_interface":"lo"})");
        EXPECT_EQ((std::vector<std::string> {"k1 error could not open packet capture output file"}),
                  recorder.replies(1))
            << c.what;
        EXPECT_EQ("keep me\n", testsupport::readFile(outside.file("target"))) << c.what;
        EXPECT_FALSE(FileUtils::fileExists(outside.file("qvr-hipcap.pcap"))) << c.what;
    }
    unlink(MacPacketCapture::captureDir().c_str());
}

TEST_F(PacketCaptureSandboxTest, ALinkAtTheCapturePathIsNeverUploaded)
{
    profile.write("map.state", "map.connected=true\n"); // no target: kept
    start("k1", R"({"capture_interface":"lo"})");
    feature.stopPacketCapture("k1");
    ASSERT_TRUE(engineIdle());
    testsupport::TempDir outside;
    outside.write("secret", "not for the server\n");
    ASSERT_EQ(0, symlink(outside.file("secret").c_str(), capturePath().c_str()));
    profile.write("map.state", "map.connected=true\nmap.host=10.77.0.1\n");

    testsupport::LogCapture log;
    feature.stopPacketCapture("k1");
    EXPECT_EQ(1, log.count("WARNING", "cannot upload packet capture: no capture file available"));
    EXPECT_TRUE(recorder.uploadPaths().empty());
    EXPECT_EQ("not for the server\n", testsupport::readFile(outside.file("secret")));
}

TEST_F(PacketCaptureSandboxTest, NumberedCopiesAreNeverOverwritten)
{
    profile.write("map.state", "map.connected=true\n"); // no target: kept
    start("k1", R"({"capture_interface":"lo"})");
    feature.releaseCapture();
    ASSERT_TRUE(FileUtils::isRegularFile(capturePath(".1")));
    FileUtils::writeTextFile(capturePath(".1"), "first", false);

    start("k2", R"({"capture_interface":"lo"})");
    feature.stopPacketCapture("k2");
    ASSERT_TRUE(engineIdle());
    EXPECT_EQ("first", testsupport::readFile(capturePath(".1")));
    EXPECT_TRUE(FileUtils::isRegularFile(capturePath(".2")));

    // With every number taken the file stays where it is.
    for (int number = 3; number <= 999; ++number)
        FileUtils::writeTextFile(capturePath("." + std::to_string(number)), "old", false);
    start("k3", R"({"capture_interface":"lo"})");
    feature.stopPacketCapture("k3");
    ASSERT_TRUE(engineIdle());
    EXPECT_TRUE(FileUtils::isRegularFile(capturePath()));
    EXPECT_EQ("old", testsupport::readFile(capturePath(".999")));
    EXPECT_FALSE(FileUtils::fileExists(capturePath(".1000")));
}

} // namespace
