// Support uploads over a slow link: the management server stand-in sits in a
// network namespace behind a veth whose sending side a token bucket holds to
// 32 kbit/s, the rate of a weak cellular uplink. An 800 kB report takes
// about 210 s there; the test runs it scaled down, the file and the progress
// rule's window (a minute, 4096 bytes) divided by the same factor,
// QVR_UPLOAD_LINK_SCALE (1 to 20, 10 unless set; 1 runs the real figures).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "features/JobQueue.h"
#include "features/TransferProgress.h"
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

// The upload's connection seen from the device's side as the progress rule
// sees it (bytes acknowledged, retransmission timeout), four times a second:
// the longest wait for 4096 acknowledged bytes, and the rule's window at its
// end (twice the longest timeout in it, from one minute up to four).
class AckWatch {
public:
    struct Longest {
        int64_t stallMillis = 0;
        int64_t windowMillis = 0;
    };

    explicit AckWatch(const std::string& server) : watcher([this, server] { watch(server); }) {}
    ~AckWatch() { stop(); }

    Longest stop()
    {
        stopped = true;
        if (watcher.joinable())
            watcher.join();
        return longest;
    }

private:
    // A number's values over the lines of `ss` that show it.
    static std::vector<double> valuesOf(const std::string& shown, const std::string& name)
    {
        std::vector<double> values;
        for (size_t at = shown.find(name); at != std::string::npos; at = shown.find(name, at + 1))
            values.push_back(std::strtod(shown.c_str() + at + name.size(), nullptr));
        return values;
    }

    void watch(const std::string& server)
    {
        constexpr int64_t kWindowMillis = 60'000;
        int64_t since = -1;
        double movedSince = 0;
        double longestTimeout = 0;
        for (; !stopped; std::this_thread::sleep_for(std::chrono::milliseconds(250))) {
            const std::string shown = testsupport::runProgram({"ss", "-tinH", "dst", server}).out;
            if (shown.find("bytes_acked:") == std::string::npos)
                continue;
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            const std::vector<double> ackedEach = valuesOf(shown, "bytes_acked:");
            const double acked = std::accumulate(ackedEach.begin(), ackedEach.end(), 0.0);
            if (since >= 0 && acked < movedSince + 4096) {
                for (double timeout : valuesOf(shown, " rto:"))
                    longestTimeout = std::max(longestTimeout, timeout);
                continue;
            }
            if (since >= 0 && now - since > longest.stallMillis)
                longest = {now - since,
                           TransferProgress::stretchedWindow(kWindowMillis, static_cast<int64_t>(longestTimeout))};
            since = now;
            movedSince = acked;
            longestTimeout = 0;
        }
    }

    std::atomic<bool> stopped {false};
    Longest longest;
    std::thread watcher;
};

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
        programs.sendBundle =
            profile.write("bundle", "#!/bin/sh\nhead -c " + std::to_string(bytes) + " /dev/urandom | tee \"$1\" > " +
                                        profile.file("sent") + "\n");
        std::filesystem::permissions(programs.sendBundle, std::filesystem::perms::owner_all);
        recorder.setPrograms(programs);
    }

    // A count of the token bucket's so far: after "Sent " the bytes it let
    // through, after "(dropped " the packets it dropped.
    long linkCount(const std::string& name) const
    {
        const testsupport::ChildResult shown =
            testsupport::runProgram({"tc", "-s", "qdisc", "show", "dev", link.localName()});
        const size_t at = shown.out.find(name);
        return at == std::string::npos ? 0 : std::atol(shown.out.c_str() + at + name.size());
    }
    long linkBytes() const { return linkCount("Sent "); }

    // Uploads the bundle (bundleOf) under the key, waiting up to `cap`: it
    // arrives whole and the job logs no failure. `took`: from the request
    // to the upload's arrival.
    void uploadWhole(const std::string& key, std::chrono::seconds cap, std::chrono::steady_clock::duration& took)
    {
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

    // Uploads a bundle under the key, and returns once it is well into the
    // transfer.
    void startWellUnderWay(const std::string& key)
    {
        bundleOf(kReportBytes / scale());
        feature.createDiagnosticReport("support_package", key);
        ASSERT_TRUE(testsupport::waitFor([&] { return linkBytes() > 20000; }, std::chrono::seconds(60),
                                         std::chrono::milliseconds(100)));
    }

    // Adds (-A) or deletes (-D) a rule of the server's namespace's packet filter.
    bool serverFilter(const char* change, const std::vector<std::string>& rule) const
    {
        std::vector<std::string> argv {"ip", "netns", "exec", link.name(), "iptables", "-w", change};
        argv.insert(argv.end(), rule.begin(), rule.end());
        const testsupport::ChildResult changed = testsupport::runProgram(argv);
        EXPECT_TRUE(changed.exited && changed.exitStatus == 0) << changed.err;
        return changed.exited && changed.exitStatus == 0;
    }

    // The upload ended early: the stand-in records it cut, and stores nothing.
    // The wait outlasts what the link could still carry of it.
    void expectCutAtTheServer()
    {
        ASSERT_TRUE(testsupport::waitFor([&] { return !server->requests().empty(); },
                                         std::chrono::seconds(kReportBytes / scale() * 8 / kLinkBitsPerSecond + 30),
                                         std::chrono::milliseconds(100)));
        const std::vector<JsonHash> seen = testsupport::uploadRequests(*server, 1);
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ("true", seen[0].getString("incomplete"));
        EXPECT_EQ("", seen[0].getString("stored"));
        EXPECT_TRUE(std::filesystem::is_empty(store.path()));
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
    bundleOf(bytes);
    ASSERT_NO_FATAL_FAILURE(uploadWhole("slow", linkTime * 2, took));
    // It took the link's time, more than three of the rule's windows, and
    // passed: the rule looks at progress, not at the time since the start.
    EXPECT_GT(took, linkTime * 9 / 10);
}

// A queue on the link that holds 30 s of its traffic: the kernel's buffers
// take in the rest of the upload long before the server has it, and drain
// for minutes with nothing more handed to the socket. Only what the server
// acknowledges counts as progress, so the upload goes through. The queue
// also drops what overflows it (a few to some tens of packets a run): TCP
// then waits out its retransmission timeout, 50-84 s on the queue's 30 s
// round trip, with nothing acknowledged and the link idle, and the rule's
// window stretches to twice that timeout. Real figures whatever the scale:
// the draining and the wait must outlast a minute to show.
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
    // The script is written before the watch starts running programs: one
    // forked while the script is open for writing holds it open a moment,
    // and the job's exec of it fails then ("Text file busy").
    bundleOf(kReportBytes);
    AckWatch watch("10.78.0.1");
    ASSERT_NO_FATAL_FAILURE(uploadWhole("deep", linkTime * 3, took));
    const AckWatch::Longest longest = watch.stop();
    std::cout << "[  figures ] 800 kB at 32 kbit/s through a 30 s queue: uploaded in "
              << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s, " << linkBytes()
              << " bytes through the link, " << linkCount("(dropped ")
              << " dropped; the longest wait for 4096 acknowledged bytes " << longest.stallMillis / 1000.0
              << " s, the window then " << longest.windowMillis / 1000.0 << " s\n";
}

TEST_F(UploadLinkSandbox, StoppingTheQueueEndsASlowUploadAtOnce)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startWellUnderWay("stopped"));
    JobQueue& queue = JobQueue::getSupportInstance();
    const auto before = std::chrono::steady_clock::now();
    queue.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    queue.start();
    const auto failed = log.first("WARNING", "curl request for support bundle failed");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ("result=cancelled", failed->params.back());
    EXPECT_TRUE(testsupport::jobsDone());
    // What the link still held goes nowhere: the server sees the upload cut
    // (a plain close let the rest arrive, the bundle stored whole).
    expectCutAtTheServer();
}

// The link drops what the device sends: nothing is acknowledged, TCP backs
// its retransmission timeout off, and the rule's window stretches with it up
// to four windows, then gives up. The upload is then reset, so when the link
// comes back the server does not get the rest of a bundle the device
// reported as failed. The drop lets resets through: on a real link the
// server hears of one at its next packet, which the stand-in never sends.
TEST_F(UploadLinkSandbox, UploadEndedByALinkThatDropsEverythingNeverArrivesLater)
{
    testsupport::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startWellUnderWay("dropped"));
    const std::vector<std::string> rule {"INPUT",       "-i",  "eth0", "-p", "tcp", "!",
                                         "--tcp-flags", "RST", "RST",  "-j", "DROP"};
    // The drop takes effect some time while iptables runs: the lower bound
    // counts from before it began, the upper one from after it returned, both
    // to the WARNING's own record, however late the test's poll saw it.
    const auto dropBegan = std::chrono::steady_clock::now();
    ASSERT_TRUE(serverFilter("-A", rule));
    const auto dropReturned = std::chrono::steady_clock::now();
    const auto seen = testsupport::timeUntil(
        [&] { return log.first("WARNING", "curl request for support bundle failed").has_value(); },
        std::chrono::seconds(60 * 4 / scale() + 30), std::chrono::milliseconds(100));
    ASSERT_TRUE(serverFilter("-D", rule));
    ASSERT_TRUE(seen.has_value()) << testing::PrintToString(log.lines());
    const auto failed = log.first("WARNING", "curl request for support bundle failed");
    EXPECT_EQ("result=timed_out", failed->params.back());
    // TCP's timeout, doubled at each try, passes two windows long before the
    // stall does four: the window stretches to its most, four windows after
    // the last progress, which came shortly before the drop took effect (the
    // lower bound leaves a window for that); the check runs four times a
    // second. A rule blind to TCP's wait gave up after one window.
    const std::chrono::milliseconds window(60'000 / scale());
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto atLeast = duration_cast<milliseconds>(failed->at - dropBegan);
    const auto atMost = duration_cast<milliseconds>(failed->at - dropReturned);
    std::cout << "[  figures ] a link dropping what the device sends: timed out " << atMost.count() / 1000.0
              << " s after the drop was in place (" << atLeast.count() / 1000.0 << " s after iptables began), seen "
              << seen->count() / 1000.0 << " s after it was in place; the window " << window.count() / 1000.0 << " s\n";
    EXPECT_GE(atLeast, window * (TransferProgress::kMostWindows - 1));
    EXPECT_LE(atMost, testsupport::productBound(window * TransferProgress::kMostWindows + std::chrono::seconds(1),
                                                std::chrono::seconds(2)));
    EXPECT_TRUE(testsupport::jobsDone());
    expectCutAtTheServer();
}

} // namespace
