// A daemon stopped while it uploads a packet capture: B of a pair of layout
// Bridge, managed by the stand-in at 10.77.0.1, captures on its loopback at
// the server's request and, on the server's stop, uploads the capture at
// 1000 bytes a second to the stand-in's HTTPS port. A SIGTERM then must end
// the daemon at once, with its shutdown logged to the end, no upload
// completed and the unsent capture kept.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;

class CaptureUploadStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
        // The capture folder, on the sandbox's scratch space.
        fs::create_directories(temporary);
        pair.b().addEnvironment("QVR_TMP_DIR=" + temporary + "/");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    }

    // One request on B's own notify channel.
    bool push(const ManagementServerStandin& server, const std::string& request)
    {
        return server.control("push nodrik:" + managed.b().uid + ":notify " + request);
    }

    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    testsupport::TempDir store;
    const std::string temporary = "/dev/shm/" + testsupport::uniqueName("qvrtmp");
};

TEST_F(CaptureUploadStop, SigtermDuringAThrottledUploadEndsTheDaemonAtOnce)
{
    ManagementServerStandin::Options options = managed.serverOptions();
    options.httpsPort = 443;
    options.store = store.path();
    ManagementServerStandin server(options);
    ASSERT_GT(server.port(), 0);
    OverlayNode& b = pair.b();
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(b); }, 60)) << managed.logs();

    ASSERT_TRUE(push(server, R"({"pcap_capture":{"control":"start","key":"c1",)"
                             R"("options":{"capture_interface":"lo","max_bandwidth":"1"}}})"));
    ASSERT_TRUE(b.waitForLog("capturing started")) << managed.logs();
    // About 1000 packets of 114 bytes: the first 64 kB leave at once (the
    // transfer's buffer), the rest takes more than 40 s.
    EXPECT_EQ(0, b.exec({"ping", "-n", "-q", "-c", "500", "-i", "0.01", "127.0.0.1"}).exitStatus);
    ASSERT_TRUE(push(server, R"({"pcap_capture":{"control":"stop","key":"c1"}})"));
    ASSERT_TRUE(b.waitForLog("entering Curler block")) << managed.logs();

    HeldFile log(b.path(b.profile() + "hip.log"));
    ASSERT_TRUE(log.ok());
    // SIGKILL after 5 s (longer in a slow tree): the status is then not 0.
    EXPECT_EQ(0, b.stop(5)) << log.read() << b.stderrText();

    const std::string text = log.read();
    // The daemon's own stop, by its log's clock.
    const std::optional<std::chrono::microseconds> took = loggedStopTime(text);
    ASSERT_TRUE(took) << text;
    EXPECT_LT(*took, std::chrono::seconds(5)) << text;
    const std::vector<std::string> lines = {"HIP shutdown: stopping features", "packet capture upload cancelled",
                                            "init_hip: deinit successful, exiting"};
    int at = 0;
    for (const std::string& line : lines) {
        const size_t found = text.find(line, static_cast<size_t>(at));
        ASSERT_NE(std::string::npos, found) << line << "\n" << text;
        at = static_cast<int>(found);
    }
    for (const std::string& request : server.requests()) {
        JsonHash recorded;
        JsonUtil::parseInto(request, recorded);
        EXPECT_EQ("true", recorded.getString("incomplete")) << request;
    }
    EXPECT_TRUE(fs::is_regular_file(temporary + "/qvr-capture/qvr-hipcap.pcap.1"));
}

} // namespace
