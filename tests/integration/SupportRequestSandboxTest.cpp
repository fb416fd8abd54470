// The support feature in a running daemon, driven by the management server
// stand-in: B of the two-daemon pair is managed by the stand-in at 10.77.0.1
// (on the bridge between the daemons), which pushes support requests onto
// B's own notify channel. An overlay ping towards A's LSI answers with three
// support publishes, and a system report is uploaded over HTTPS with B's certificate.
// The daemons see the bundle and report scripts of the checkout at their
// installed paths, through an overlay on /usr/bin private to this test.
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/ManagedOverlay.h"
#include "support/ChildProcess.h"
#include "support/TestTiming.h"

namespace {

using namespace overlaytest;
using testsupport::ManagementServerStandin;
using namespace std::chrono_literals;

// /usr/bin with the installation scripts of the checkout added, for this
// process and the daemons it starts; removed when the object goes.
class InstalledScripts {
public:
    InstalledScripts()
    {
        const std::string upper = base_ + "/upper";
        fs::create_directories(upper);
        fs::create_directories(base_ + "/work");
        const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + base_ + "/work";
        mounted_ = mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) == 0;
        for (const char* script : {"qvr-sendbundle.sh", "qvr-sendreport.sh"})
            fs::copy_file(testsupport::sourceDir() + "/packaging/" + script, std::string("/usr/bin/") + script);
    }
    ~InstalledScripts()
    {
        if (mounted_)
            umount2("/usr/bin", MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }
    InstalledScripts(const InstalledScripts&) = delete;
    InstalledScripts& operator=(const InstalledScripts&) = delete;

    bool ok() const { return mounted_; }

private:
    std::string base_ = "/dev/shm/" + testsupport::uniqueName("qvrbin");
    bool mounted_ = false;
};

class SupportRequestSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scripts.ok());
        ASSERT_TRUE(pair.ok()) << pair.error();
        ASSERT_TRUE(managed.stage()) << managed.error();
        // The temporary files of the uploads, on the sandbox's scratch space.
        fs::create_directories(temporary);
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            node->addEnvironment("QVR_TMP_DIR=" + temporary + "/");
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(temporary, ignored);
    }

    // The line protocol on 8096 and the HTTPS uploads on 443 of 10.77.0.1.
    std::unique_ptr<ManagementServerStandin> startServer()
    {
        ManagementServerStandin::Options options = managed.serverOptions();
        options.httpsPort = 443;
        options.store = store.path();
        return std::make_unique<ManagementServerStandin>(options);
    }

    // The options of B's support publishes under the key, in order.
    std::vector<std::string> supportReplies(const ManagementServerStandin& server, const std::string& key)
    {
        std::vector<std::string> replies;
        const std::string channel = "nodrik:" + b.uid + ":oru_fasttrack";
        for (const std::string& text : server.lineEvents()) {
            JsonHash event;
            JsonUtil::parseInto(text, event);
            const std::string line = event.getString("line");
            if (line.rfind("publish ", 0) != 0 || line.find('{') == std::string::npos)
                continue;
            JsonHash publish;
            JsonUtil::parseInto(line.substr(line.find('{')), publish);
            const JsonHash* data = publish.getHash("data");
            if (publish.getString("channel") != channel || data == nullptr || data->getString("type") != "support")
                continue;
            JsonHash request;
            JsonUtil::parseInto(data->getString("json"), request);
            if (request.getString("key") == key && request.getHash("options") != nullptr)
                replies.push_back(request.getHash("options")->toJson());
        }
        return replies;
    }

    // Starts both daemons and waits until each has its overlay device and
    // knows its peer.
    void startBoth()
    {
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            ASSERT_TRUE(node->start()) << node->name();
        for (OverlayNode* node : {&pair.a(), &pair.b()})
            ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(*node); }, 60))
                << node->name() << node->statusVars() << logs();
    }

    std::string logs() const { return managed.logs(); }

    InstalledScripts scripts;
    OverlayPair pair {OverlayPair::Layout::Bridge};
    ManagedOverlay managed {pair};
    const NodeIdentity& a = managed.a();
    const NodeIdentity& b = managed.b();
    testsupport::TempDir store;
    const std::string temporary = "/dev/shm/" + testsupport::uniqueName("qvrtmp");
};

TEST_F(SupportRequestSandbox, OverlayPingAndSystemReportAskedByTheServer)
{
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    ASSERT_NO_FATAL_FAILURE(startBoth());
    // The tunnel carries traffic before the server asks for a ping across it.
    ASSERT_TRUE(waitFor(
        [&] {
            return pair.b().exec({"ping", "-c", "1", "-W", "2", a.lsi}).out.find(" 1 received") != std::string::npos;
        },
        30))
        << logs();

    const std::string notify = "nodrik:" + b.uid + ":notify";
    ASSERT_TRUE(server->control("push " + notify +
                                R"( {"support":{"request":"ping_ovl","key":"k1","options":{"ip_address":")" + a.lsi +
                                R"("}}})"));
    std::vector<std::string> replies;
    EXPECT_TRUE(waitFor([&] { return (replies = supportReplies(*server, "k1")).size() >= 3; }, 30)) << logs();
    EXPECT_EQ(
        (std::vector<std::string> {R"({"status":"started"})", R"({"replies":[")" + a.lsi + R"("],"status":"update"})",
                                   R"({"status":"done"})"}),
        replies);

    ASSERT_TRUE(server->control("push " + notify + R"( {"diag_info":{"type":"system_report","key":"r1"}})"));
    ASSERT_TRUE(waitFor([&] { return !server->requests().empty(); }, 60)) << logs();
    JsonHash upload;
    JsonUtil::parseInto(server->requests().front(), upload);
    EXPECT_EQ("/nodrik_support/diagnostic/r1", upload.getString("path"));
    EXPECT_EQ("package", upload.getString("part.0.name"));
    EXPECT_EQ("1", upload.getString("header.x-qvr-proxy"));
    EXPECT_EQ(b.uid, upload.getString("client_cn"));
    const std::string report = readFile(store.file(upload.getString("stored")));
    EXPECT_EQ(0u, report.rfind("== uname ==\n", 0)) << report;
    EXPECT_NE(std::string::npos, report.find("== hipvars ==\n")) << report;
    // The job removed its temporary file.
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(temporary); }, 10));
}

// A bundle that takes longer than the 30 s programs get by default (as on
// a slow device with its logs at their default limits): the installed script
// waits 40 s before it runs the shipped one; the bundle is uploaded and the
// job leaves nothing in the temporary folder.
TEST_F(SupportRequestSandbox, SlowBundleScriptCompletesAndItsBundleIsUploaded)
{
    fs::rename("/usr/bin/qvr-sendbundle.sh", "/usr/bin/qvr-sendbundle-shipped.sh");
    {
        std::ofstream script("/usr/bin/qvr-sendbundle.sh", std::ios::trunc);
        script << "#!/bin/sh\nsleep 40\nexec /usr/bin/qvr-sendbundle-shipped.sh \"$@\"\n";
    }
    fs::permissions("/usr/bin/qvr-sendbundle.sh", fs::perms::owner_all);
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    ASSERT_TRUE(pair.b().start());
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(pair.b()); }, 60)) << logs();

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        server->control("push nodrik:" + b.uid + R"(:notify {"diag_info":{"type":"support_package","key":"b1"}})"));
    ASSERT_TRUE(waitFor([&] { return !server->requests().empty(); }, 120)) << logs();
    EXPECT_GT(std::chrono::steady_clock::now() - asked, 40s);
    JsonHash upload;
    JsonUtil::parseInto(server->requests().front(), upload);
    EXPECT_EQ("/nodrik_support/support_bundle/b1", upload.getString("path"));
    EXPECT_EQ("", upload.getString("incomplete"));
    const testsupport::ChildResult listed =
        testsupport::runProgram({"tar", "-tzf", store.file(upload.getString("stored"))});
    EXPECT_NE(std::string::npos, listed.out.find("hipvars.txt\n")) << listed.out << listed.err;
    EXPECT_TRUE(waitFor([&] { return fs::is_empty(temporary); }, 10));
    EXPECT_EQ(std::string::npos, pair.b().log().find("support script stopped")) << logs();
}

// A daemon sent SIGTERM while its bundle script hangs: the job queue's stop
// ends the script and everything it started, and the daemon's stop takes
// under five seconds. The copy the script staged is gone too, although the
// script ended without removing it.
TEST_F(SupportRequestSandbox, SigtermDuringAHangingBundleScriptEndsTheDaemonWithinFiveSeconds)
{
    const std::string scriptPid = temporary + "/script.pid";
    const std::string helperPid = temporary + "/helper.pid";
    {
        std::ofstream script("/usr/bin/qvr-sendbundle.sh", std::ios::trunc);
        script << "#!/bin/sh\nstage=$(mktemp -d)\nuname -a > \"$stage/uname.txt\"\necho $$ > " << scriptPid
               << "\nsleep 600 &\necho $! > " << helperPid << "\nwait\n";
    }
    std::unique_ptr<ManagementServerStandin> server = startServer();
    ASSERT_GT(server->port(), 0);
    ASSERT_TRUE(pair.b().start());
    ASSERT_TRUE(waitFor([&] { return ManagedOverlay::configured(pair.b()); }, 60)) << logs();

    ASSERT_TRUE(server->control("push nodrik:" + b.uid + R"(:notify {"diag_info":{"type":"support_package","key":"s1"}})"));
    pid_t pids[2] = {0, 0};
    ASSERT_TRUE(waitFor(
        [&] {
            std::ifstream script(scriptPid);
            std::ifstream helper(helperPid);
            return static_cast<bool>(script >> pids[0]) && static_cast<bool>(helper >> pids[1]);
        },
        60))
        << logs();
    // Only what the job made stays in the temporary folder, the script's
    // staged copy among it.
    fs::remove(scriptPid);
    fs::remove(helperPid);
    bool staged = false;
    for (const auto& entry : fs::recursive_directory_iterator(temporary))
        staged = staged || entry.path().filename() == "uname.txt";
    EXPECT_TRUE(staged);

    // Kept open: the daemon's mount namespace goes with it.
    const HeldFile log(pair.b().path(pair.b().profile() + "hip.log"));
    ASSERT_TRUE(log.ok());
    // SIGKILL after 5 s (longer in a slow tree): the status is then not 0.
    EXPECT_EQ(0, pair.b().stop(5)) << logs();
    // The daemon's own stop, by its log's clock.
    const std::string text = log.read();
    const std::optional<std::chrono::microseconds> took = loggedStopTime(text);
    ASSERT_TRUE(took) << text;
    EXPECT_LT(*took, std::chrono::seconds(5)) << text;
    for (pid_t pid : pids)
        EXPECT_TRUE(waitFor([&] { return testsupport::processEnded(pid); }, 10)) << pid;
    EXPECT_TRUE(server->requests().empty());
    EXPECT_TRUE(fs::is_empty(temporary));
}

} // namespace
