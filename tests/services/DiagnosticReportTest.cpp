// Support bundles and system reports: the script runs on the job queue with
// a new temporary file, the file goes to the management server stand-in as
// the form part "package" with the device's certificate, and the file is
// gone afterwards, whatever the server answered.
#include "services/SupportFeature.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/DirListing.h"
#include "common/JsonUtil.h"
#include "common/ProcessRunner.h"
#include "features/JobQueue.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ManagementServerStandin.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"
#include "UploadServer.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> entries(const std::string& path)
{
    std::vector<std::string> names;
    DirListing listing(path);
    for (int i = 0; i < listing.files.size(); ++i)
        names.push_back(listing.files.at(i));
    return names;
}

class DiagnosticReportTest : public testsupport::SupportUploadFixture {
protected:
    void SetUp() override
    {
        SupportUploadFixture::SetUp();
        profile.write("hip.log", "log line\n");
        profile.write("hipvars.txt", "hipd_state=running\n");
        profile.write("device_id", "SECRET\n");
    }

    // A stand-in answering uploads with `answer`, and a recorder that runs the
    // scripts of the checkout and sends uploads there.
    std::unique_ptr<testsupport::ManagementServerStandin> startServer(const std::string& answer)
    {
        auto server = testsupport::startUploadServer(*ca, store.path(), answer, recorder);
        SupportPrograms programs;
        programs.sendBundle = testsupport::sourceDir() + "/packaging/qvr-sendbundle.sh";
        programs.sendReport = testsupport::sourceDir() + "/packaging/qvr-sendreport.sh";
        recorder.setPrograms(programs);
        return server;
    }

    static bool temporaryFilesGone()
    {
        return testsupport::waitFor([] { return entries(testsupport::processTemporaryDir().path()).empty(); });
    }
};

TEST_F(DiagnosticReportTest, BundleAndReportAreUploadedAsThePackagePartAndTheirFilesRemoved)
{
    auto server = startServer("200");
    feature.createDiagnosticReport("support_package", "abc");
    feature.createDiagnosticReport("system_report", "a/b c");
    const std::vector<JsonHash> seen = testsupport::uploadRequests(*server, 2);
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("/nodrik_support/support_bundle/abc", seen[0].getString("path"));
    EXPECT_EQ("/nodrik_support/diagnostic/a%2Fb%20c", seen[1].getString("path"));
    for (const JsonHash& request : seen) {
        EXPECT_EQ("POST", request.getString("method"));
        EXPECT_EQ("package", request.getString("part.0.name"));
        EXPECT_EQ("1", request.getString("header.x-qvr-proxy"));
        EXPECT_EQ("device-42", request.getString("client_cn"));
    }
    EXPECT_TRUE(temporaryFilesGone());

    // The scripts got a fresh file of their kind as their only argument.
    const auto runs = recorder.runs();
    ASSERT_EQ(2u, runs.size());
    EXPECT_EQ(2u, runs[0].size());
    EXPECT_EQ(testsupport::processTemporaryDir().path() + "/bundle", runs[0][1].substr(0, runs[0][1].size() - 6));
    EXPECT_EQ(testsupport::processTemporaryDir().path() + "/sys_report", runs[1][1].substr(0, runs[1][1].size() - 6));

    // The bundle holds the log and the state, never the device id.
    const std::string bundle = store.file(seen[0].getString("stored"));
    std::string listing;
    int status = 0;
    runProgramOutput("/bin/tar", {"tar", "-tzf", bundle}, listing, status, 65536);
    EXPECT_NE(std::string::npos, listing.find("hip.log\n")) << listing;
    EXPECT_NE(std::string::npos, listing.find("hipvars.txt\n")) << listing;
    EXPECT_NE(std::string::npos, listing.find("ip-addr.txt\n")) << listing;
    EXPECT_EQ(std::string::npos, listing.find("device_id")) << listing;
    // The report's sections, in their order.
    const std::string report = testsupport::readFile(store.file(seen[1].getString("stored")));
    std::vector<size_t> starts;
    for (const char* section : {"uname", "uptime", "ip addr", "ip route", "hipvars", "df"})
        starts.push_back(report.find("== " + std::string(section) + " ==\n"));
    EXPECT_EQ(0u, starts.front()) << report;
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()) && starts.back() != std::string::npos) << report;
    EXPECT_NE(std::string::npos, report.find("hipd_state=running\n")) << report;
}

TEST_F(DiagnosticReportTest, RefusedUploadIsLoggedWithItsStatusAndTheFileRemoved)
{
    auto server = startServer("500");
    testsupport::LogCapture log;
    feature.createDiagnosticReport("support_package", "abc");
    ASSERT_TRUE(testsupport::waitFor([&] { return log.count("WARNING", "curl request for support bundle failed"); }));
    bool withStatus = false;
    for (const auto& record : log.messages())
        if (record.text == "curl request for support bundle failed")
            withStatus = record.params.at(0) == "status=500";
    EXPECT_TRUE(withStatus);
    EXPECT_TRUE(temporaryFilesGone());
}

TEST_F(DiagnosticReportTest, SilentServerEndsInATimeOutAndTheFileRemoved)
{
    auto server = startServer("none");
    // An upload ends a minute after its last progress; a second shows the
    // same path sooner.
    recorder.setUploadProgress(1024, 1);
    testsupport::LogCapture log;
    feature.createDiagnosticReport("system_report", "abc");
    ASSERT_TRUE(testsupport::waitFor([&] { return log.count("WARNING", "curl request for system report failed"); }));
    for (const auto& record : log.messages()) {
        if (record.text == "curl request for system report failed") {
            EXPECT_EQ("status=408", record.params.at(0));
        }
    }
    EXPECT_EQ(1u, testsupport::uploadRequests(*server, 1).size());
    EXPECT_TRUE(temporaryFilesGone());
}

// A server that sends its status line and then two bytes a second keeps a
// transfer alive for two minutes; the progress rule (here 1 KiB within each
// 2 s) ends it one window after the upload arrived, and the queue goes on.
TEST_F(DiagnosticReportTest, TrickledAnswerEndsOneProgressWindowAfterTheUploadAndTheQueueGoesOn)
{
    constexpr int kWindowSeconds = 2;
    auto server = startServer("trickle");
    recorder.setUploadProgress(1024, kWindowSeconds);
    testsupport::LogCapture log;
    feature.createDiagnosticReport("system_report", "abc");
    auto later = std::make_shared<std::atomic<bool>>(false);
    JobQueue::getSupportInstance().postJob(new AsyncJob([later](AsyncJob*) { *later = true; }, "later"));
    // Recorded once the whole upload is in: the trickle starts there.
    ASSERT_EQ(1u, testsupport::uploadRequests(*server, 1).size());
    const auto received = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitFor([&] { return log.count("WARNING", "curl request for system report failed"); }));
    const auto failed = log.first("WARNING", "curl request for system report failed");
    EXPECT_EQ((std::vector<std::string> {"status=408", "error=", "result=timed_out"}), failed->params);
    // The window, and a second for the rule to be looked at again.
    EXPECT_LE(failed->at - received, std::chrono::seconds(kWindowSeconds + 1));
    EXPECT_TRUE(testsupport::waitFor([&] { return later->load(); }));
    EXPECT_TRUE(temporaryFilesGone());
}

TEST_F(DiagnosticReportTest, StoppingTheQueueEndsTheUploadInHand)
{
    auto server = startServer("trickle");
    testsupport::LogCapture log;
    feature.createDiagnosticReport("support_package", "abc");
    // The server has the whole upload and trickles its answer.
    ASSERT_EQ(1u, testsupport::uploadRequests(*server, 1).size());
    JobQueue& queue = JobQueue::getSupportInstance();
    const auto before = std::chrono::steady_clock::now();
    queue.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    queue.start();
    // Failed, whether or not the status line 200 came before the cancel.
    for (const auto& record : log.messages()) {
        if (record.text == "curl request for support bundle failed") {
            EXPECT_EQ("result=cancelled", record.params.back());
        }
    }
    EXPECT_EQ(1, log.count("WARNING", "curl request for support bundle failed"));
    EXPECT_TRUE(temporaryFilesGone());
    EXPECT_TRUE(testsupport::jobsDone());
}

// A stand-in script that copies the profile's log into a staging folder of
// its own (mktemp -d, as the bundle script does), starts a helper and then
// waits for good, the way a script stuck on a hung command would. Its pid,
// its helper's and its staging folder go into the profile. `onTerm`: what it
// does on SIGTERM, besides what its helper does ("" for both: end).
std::string hangingScript(testsupport::TempDir& profile, const std::string& onTerm = "")
{
    const std::string script = profile.write(
        "hanging", "#!/bin/sh\nstage=$(mktemp -d)\ncp " + profile.file("hip.log") + " \"$stage\"\n" + onTerm +
                       "\necho \"$stage\" > " + profile.file("stage") + "\necho $$ > " + profile.file("script.pid") +
                       "\nsleep 60 &\necho $! > " + profile.file("helper.pid") + "\nwait\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

// Past its deadline a script gets SIGTERM, and SIGKILL once the grace is
// over; either way it and its helper are gone, nothing was uploaded, and its
// staging folder is gone with the job's temporary files.
TEST_F(DiagnosticReportTest, ScriptPastItsDeadlineFailsTheJobLeavesNothingAndTheQueueGoesOn)
{
    auto server = startServer("200");
    constexpr std::chrono::seconds kDeadline(1);
    constexpr std::chrono::seconds kGrace(2);
    recorder.setScriptDeadline(kDeadline, kGrace);
    struct Case {
        const char* what;
        std::string onTerm;
        bool ignoresTerm;
    };
    const Case cases[] = {
        {"cleans up on SIGTERM", "trap 'rm -rf \"$stage\"; touch " + profile.file("term") + "; exit 0' TERM", false},
        {"ends on SIGTERM", "", false},
        {"ignores SIGTERM", "trap '' TERM", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* file : {"stage", "script.pid", "helper.pid", "term"})
            std::filesystem::remove(profile.file(file));
        SupportPrograms programs;
        programs.sendBundle = hangingScript(profile, c.onTerm);
        recorder.setPrograms(programs);
        testsupport::LogCapture log;
        feature.createDiagnosticReport("support_package", "abc");
        auto later = std::make_shared<std::atomic<bool>>(false);
        JobQueue::getSupportInstance().postJob(new AsyncJob([later](AsyncJob*) { *later = true; }, "later"));

        const pid_t helper = testsupport::pidInFile(profile.file("helper.pid"));
        ASSERT_GT(helper, 0);
        const auto started = std::chrono::steady_clock::now();
        const std::string stage = testsupport::readFile(profile.file("stage"));
        // Within the job's own temporary files.
        EXPECT_EQ(0u, stage.rfind(testsupport::processTemporaryDir().path() + "/", 0)) << stage;
        ASSERT_TRUE(testsupport::waitFor([&] { return log.count("WARNING", "support script stopped"); }));
        const auto stopped = log.first("WARNING", "support script stopped");
        EXPECT_EQ((std::vector<std::string> {"job=support_bundle", "result=timed_out", "error="}), stopped->params);
        EXPECT_LE(stopped->at - started, kDeadline + (c.ignoresTerm ? kGrace : 0s) + 1s);
        EXPECT_EQ(c.onTerm.find("touch") != std::string::npos, std::filesystem::exists(profile.file("term")));
        // The script and what it started are gone (a helper that ignores
        // SIGTERM only by the kill); nothing was uploaded.
        EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(helper); }));
        EXPECT_TRUE(testsupport::processEnded(testsupport::pidInFile(profile.file("script.pid"))));
        EXPECT_TRUE(testsupport::waitFor([&] { return later->load(); }));
        EXPECT_TRUE(temporaryFilesGone());
        EXPECT_FALSE(std::filesystem::exists(stage.substr(0, stage.size() - 1)));
        EXPECT_TRUE(server->requests().empty());
    }
}

// A script that hangs holds up only the support jobs: a job of the other
// queue (where the DHCP server is launched) runs meanwhile. The support
// queue's stop ends it.
TEST_F(DiagnosticReportTest, StoppingTheQueueEndsTheScriptInHandAndLeavesNothing)
{
    auto server = startServer("200");
    SupportPrograms programs;
    programs.sendReport = hangingScript(profile);
    recorder.setPrograms(programs);
    testsupport::LogCapture log;
    feature.createDiagnosticReport("system_report", "abc");
    const pid_t helper = testsupport::pidInFile(profile.file("helper.pid"));
    ASSERT_GT(helper, 0);
    const std::string stage = testsupport::readFile(profile.file("stage"));
    auto other = std::make_shared<std::atomic<bool>>(false);
    JobQueue::getInstance().postJob(new AsyncJob([other](AsyncJob*) { *other = true; }, "other"));
    EXPECT_TRUE(testsupport::waitFor([&] { return other->load(); }));
    EXPECT_FALSE(testsupport::processEnded(helper));

    JobQueue& queue = JobQueue::getSupportInstance();
    const auto before = std::chrono::steady_clock::now();
    queue.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    queue.start();
    const auto stopped = log.first("WARNING", "support script stopped");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ((std::vector<std::string> {"job=system_report", "result=cancelled", "error="}), stopped->params);
    EXPECT_TRUE(testsupport::waitFor([&] { return testsupport::processEnded(helper); }));
    // The script ended on SIGTERM without removing its copy: the job did.
    EXPECT_TRUE(temporaryFilesGone());
    EXPECT_FALSE(std::filesystem::exists(stage.substr(0, stage.size() - 1)));
    EXPECT_TRUE(testsupport::jobsDone());
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(DiagnosticReportTest, NoTemporaryFileMeansNoJob)
{
    auto server = startServer("200");
    testsupport::LogCapture log;
    // Without its directory no temporary file can be made.
    const std::string temporary = testsupport::processTemporaryDir().path();
    ASSERT_TRUE(std::filesystem::remove(temporary));
    feature.createDiagnosticReport("support_package", "abc");
    std::filesystem::create_directory(temporary);
    ASSERT_TRUE(testsupport::jobsDone());
    EXPECT_EQ(1, log.count("ERROR", "failed to create temp file path"));
    EXPECT_TRUE(recorder.runs().empty());
    EXPECT_TRUE(server->requests().empty());
}

// A script that fails says why in one WARNING, with the first line of its
// error output that is not blank, and the signal that ended it; one that
// leaves no file gives the builder's ERROR.
TEST_F(DiagnosticReportTest, ScriptThatFailsOrLeavesNoFileUploadsNothing)
{
    auto server = startServer("200");
    const std::string missing = profile.file("no-such-script");
    struct Case {
        const char* type;
        const char* script; // nullptr: a script that does not exist
        std::string problem; // with "PATH" for the temporary file
    };
    const Case cases[] = {
        {"support_package", "rm -f \"$1\"", "ERROR expected support bundle file not found: path=PATH"},
        {"system_report", "rm -f \"$1\"", "ERROR expected system report not found: path=PATH"},
        {"support_package", "exit 3", "WARNING support script failed: job=support_bundle status=3 error="},
        {"system_report", "echo partial > \"$1\"; echo 'tar: no room left' >&2; echo more >&2; exit 1",
         "WARNING support script failed: job=system_report status=1 error=tar: no room left"},
        {"support_package", nullptr,
         "WARNING support script failed: job=support_bundle status=127 error=cannot run " + missing +
             ": No such file or directory"},
        // The first line that says something: gzip begins with an empty one.
        {"support_package", "printf '\\n \\n\\tgzip: stdout: No space left on device\\ntar: more\\n' >&2; exit 2",
         "WARNING support script failed: job=support_bundle status=2 error=gzip: stdout: No space left on device"},
        {"system_report", "printf '\\r\\n\\r\\ntar: no room\\r\\nmore\\r\\n' >&2; exit 1",
         "WARNING support script failed: job=system_report status=1 error=tar: no room"},
        {"support_package", "printf '\\n  \\n\\t\\r\\n' >&2; exit 1",
         "WARNING support script failed: job=support_bundle status=1 error="},
        {"system_report", "echo 'killed midway' >&2; kill -KILL $$",
         "WARNING support script failed: job=system_report status=-1 signal=SIGKILL error=killed midway"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ": " + (c.script ? c.script : "missing"));
        SupportPrograms programs;
        if (c.script != nullptr) {
            programs.sendBundle = programs.sendReport = profile.write("script", std::string("#!/bin/sh\n") + c.script);
            std::filesystem::permissions(programs.sendBundle, std::filesystem::perms::owner_all);
        } else {
            programs.sendBundle = programs.sendReport = missing;
        }
        recorder.setPrograms(programs);
        recorder.clear();
        testsupport::LogCapture log;
        feature.createDiagnosticReport(c.type, "abc");
        ASSERT_TRUE(testsupport::jobsDone());
        const auto runs = recorder.runs();
        ASSERT_EQ(1u, runs.size());
        std::vector<std::string> problems;
        for (const auto& record : log.messages())
            if (record.level == "ERROR" || record.level == "WARNING")
                problems.push_back(record.line());
        std::string expected = c.problem;
        if (expected.find("PATH") != std::string::npos)
            expected.replace(expected.find("PATH"), 4, runs[0][1]);
        EXPECT_EQ((std::vector<std::string> {expected}), problems);
        EXPECT_TRUE(temporaryFilesGone());
    }
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(DiagnosticReportTest, UnknownTypeOrNoConnectionRunsNothing)
{
    testsupport::LogCapture log;
    feature.createDiagnosticReport("full", "abc");
    EXPECT_EQ(1, log.count("ERROR", "unexpected type in diag_info request"));
    EXPECT_TRUE(recorder.uploadPaths().empty());

    // recorder.curlConfig is empty: no session.
    feature.createDiagnosticReport("support_package", "abc");
    feature.createDiagnosticReport("system_report", "abc");
    EXPECT_EQ(1, log.count("ERROR", "error creating HTTPS proxy config for support bundle (connection lost?)"));
    EXPECT_EQ(1, log.count("ERROR", "error creating HTTPS proxy config for system report (connection lost?)"));
    EXPECT_EQ(2u, recorder.uploadPaths().size());
    EXPECT_TRUE(entries(testsupport::processTemporaryDir().path()).empty());
    EXPECT_TRUE(recorder.runs().empty());
}

} // namespace
