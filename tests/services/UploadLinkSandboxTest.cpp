// Support uploads over a slow link: the management server stand-in sits in a
// network namespace behind a veth whose sending side a token bucket holds to
// 32 kbit/s, the rate of a weak cellular uplink. An 800 kB report takes
// about 210 s there; the test runs it scaled down, the file and the progress
// rule's window (a minute, 4096 bytes) divided by the same factor,
// QVR_UPLOAD_LINK_SCALE (1 to 20, 10 unless set; 1 runs the real figures).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/JobQueue.h"
#include "services/SupportFeature.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"
#include "UploadServer.h"

namespace {

constexpr int kLinkBitsPerSecond = 32000;
constexpr int kReportBytes = 800000;

int scale()
{
    const char* text = std::getenv("QVR_UPLOAD_LINK_SCALE");
    const int factor = text != nullptr ? std::atoi(text) : 0;
    return factor >= 1 && factor <= 20 ? factor : 10;
}

class UploadLinkSandbox : public testsupport::SupportUploadFixture {
protected:
    void SetUp() override
    {
        SupportUploadFixture::SetUp();
        link.setUp({"10.78.0.2/24"}, {"10.78.0.1/24"}, 1500);
        // The uploads leave through the local end.
        testsupport::VethNamespace::ip({"link", "set", link.localName(), "txqueuelen", "100"});
        const testsupport::ChildResult shaped =
            testsupport::runProgram({"tc", "qdisc", "add", "dev", link.localName(), "root", "tbf", "rate",
                                     std::to_string(kLinkBitsPerSecond) + "bit", "burst", "4kb", "latency", "500ms"});
        ASSERT_TRUE(shaped.exited && shaped.exitStatus == 0) << shaped.err;
        recorder.setUploadProgress(4096 / scale(), 60 / scale());
        server = testsupport::startUploadServer(*ca, store.path(), "200", recorder, link.name(), "10.78.0.1");
        ASSERT_GT(server->port(), 0);
    }

    // A bundle script that writes `bytes` of random data, and a copy of them
    // to compare with what arrived.
    void bundleOf(int bytes)
    {
        SupportPrograms programs;
        programs.sendBundle = profile.write("bundle", "#!/bin/sh\nhead -c " + std::to_string(bytes) +
                                                          " /dev/urandom | tee \"$1\" > " + profile.file("sent") +
                                                          "\n");
        std::filesystem::permissions(programs.sendBundle, std::filesystem::perms::owner_all);
        recorder.setPrograms(programs);
    }

    // Bytes the token bucket has let through so far.
    long linkBytes() const
    {
        const testsupport::ChildResult shown = testsupport::runProgram({"tc", "-s", "qdisc", "show", "dev", link.localName()});
        const size_t at = shown.out.find("Sent ");
        return at == std::string::npos ? 0 : std::atol(shown.out.c_str() + at + 5);
    }

    // Uploads a bundle of `bytes` under the key, waiting up to `cap`: it
    // arrives whole and the job logs no failure. `took`: from the request
    // to the upload's arrival.
    void uploadWhole(int bytes, const std::string& key, std::chrono::seconds cap,
                     std::chrono::steady_clock::duration& took)
    {
        bundleOf(bytes);
        testsupport::LogCapture log;
        const auto begun = std::chrono::steady_clock::now();
        feature.createDiagnosticReport("support_package", key);
        ASSERT_TRUE(testsupport::waitFor([&] { return !server->requests().empty(); }, cap))
            << linkBytes() << " bytes through the link; " << testing::PrintToString(log.lines());
        took = std::chrono::steady_clock::now() - begun;

        const std::vector<JsonHash> seen = testsupport::uploadRequests(*server, 1);
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ("", seen[0].getString("incomplete"));
        EXPECT_EQ(testsupport::readFile(profile.file("sent")),
                  testsupport::readFile(store.file(seen[0].getString("stored"))));
        ASSERT_TRUE(testsupport::jobsDone());
        EXPECT_EQ(0, log.count("WARNING", "curl request for support bundle failed"))
            << testing::PrintToString(log.lines());
    }

    testsupport::VethNamespace link {"upl"};
    std::unique_ptr<testsupport::ManagementServerStandin> server;
};

TEST_F(UploadLinkSandbox, SteadySlowLinkCarriesTheWholeUploadPastManyProgressWindows)
{
    const int bytes = kReportBytes / scale();
    // The link's own time, and as much again.
    const auto linkTime = std::chrono::seconds(bytes * 8 / kLinkBitsPerSecond);
    std::chrono::steady_clock::duration took {};
    ASSERT_NO_FATAL_FAILURE(uploadWhole(bytes, "slow", linkTime * 2, took));
    // It took the link's time, more than three of the rule's windows, and
    // passed: the rule looks at progress, not at the time since the start.
    EXPECT_GT(took, linkTime * 9 / 10);
}

// A queue on the link that holds 30 s of its traffic: the kernel's buffers
// take in the rest of the upload long before the server has it, and drain
// for minutes with nothing more handed to the socket. Only what the server
// acknowledges counts as progress, so the upload goes through. Real figures
// whatever the scale: the draining must outlast a minute to show.
TEST_F(UploadLinkSandbox, DeepQueueOnTheSlowLinkStillCarriesTheWholeUpload)
{
    const testsupport::ChildResult deepened =
        testsupport::runProgram({"tc", "qdisc", "replace", "dev", link.localName(), "root", "tbf", "rate",
                                 std::to_string(kLinkBitsPerSecond) + "bit", "burst", "4kb", "latency", "30s"});
    ASSERT_TRUE(deepened.exited && deepened.exitStatus == 0) << deepened.err;
    recorder.setUploadProgress(4096, 60);
    // The link's own time, and twice as much again (210 s to 305 s measured).
    const auto linkTime = std::chrono::seconds(kReportBytes * 8 / kLinkBitsPerSecond);
    std::chrono::steady_clock::duration took {};
    ASSERT_NO_FATAL_FAILURE(uploadWhole(kReportBytes, "deep", linkTime * 3, took));
    std::cout << "[  figures ] 800 kB at 32 kbit/s through a 30 s queue: uploaded in "
              << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s, " << linkBytes()
              << " bytes through the link\n";
}

TEST_F(UploadLinkSandbox, StoppingTheQueueEndsASlowUploadAtOnce)
{
    bundleOf(kReportBytes / scale());
    testsupport::LogCapture log;
    feature.createDiagnosticReport("support_package", "stopped");
    // Well into the transfer.
    ASSERT_TRUE(testsupport::waitFor([&] { return linkBytes() > 20000; }, std::chrono::seconds(60),
                                     std::chrono::milliseconds(100)));
    JobQueue& queue = JobQueue::getSupportInstance();
    const auto before = std::chrono::steady_clock::now();
    queue.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    queue.start();
    const auto failed = log.first("WARNING", "curl request for support bundle failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ("result=cancelled", failed->params.back());
    EXPECT_TRUE(testsupport::jobsDone());
}

} // namespace
