// The dispatcher's two commands that run scripts, against stand-ins of the
// scripts bind-mounted over their fixed paths in this private mount
// namespace: every argument reaches the script as it is, a failed report is
// not put in place, and the Wi-Fi key is seen by nobody but the script.
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "M2ClientTestPeer.h"
#include "chanmodel/M2Utils.h"
#include "common/JsonUtil.h"
#include "features/JobQueue.h"
#include "mgmt/M2MsgHandler.h"
#include "support/WaitFor.h"
#include "support/BuildTree.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The directory gets an overlay whose upper layer is in the sandbox's tmpfs,
// so that the paths can be made and the stand-ins (of tools/) bound over
// them; the host's directory is not touched. False when it failed.
bool overlayWithStandins(const std::string& directory, const std::string& tag,
                         std::initializer_list<std::pair<const char*, const char*>> standins)
{
    // The scratch directory is named by tag and process id, so the two overlays and two concurrent
    // test processes each get their own upper and work directories. The work directory must sit on
    // the same filesystem as the upper one.
    const std::string scratch = "/dev/shm/qvr-" + tag + "-" + std::to_string(getpid());
    std::filesystem::create_directories(scratch + "/upper");
    std::filesystem::create_directories(scratch + "/work");
    const std::string options =
        "lowerdir=" + directory + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    // The overlay is mounted over the directory it reads from. Later writes land in the tmpfs
    // upper layer and vanish with the namespace.
    if (mount("overlay", directory.c_str(), "overlay", 0, options.c_str()) != 0)
        return false;
    for (const auto& [standin, path] : standins) {
        // A bind mount needs an existing file as its mount point, so an empty file is created at
        // the path inside the overlay first.
        std::ofstream(path).flush();
        const std::string source = testsupport::sourceDir() + "/tools/" + standin;
        // Any failure returns false at once, leaving mounts already made in place.
        if (mount(source.c_str(), path, nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

// The two scripts of /usr/bin; once per process.
bool installStandins()
{
    // The function-local static runs the overlay once per process. Every later call returns the
    // first result, so a failed mount fails every test that asks.
    static const bool installed = overlayWithStandins(
        "/usr/bin", "standins",
        {{"system-report-standin.sh", "/usr/bin/system_report.sh"}, {"wifi-standin.sh", "/usr/bin/wifi.sh"}});
    return installed;
}

// The cloud metadata script of /etc/init.d; once per process.
bool installCloudStandin()
{
    static const bool installed =
        overlayWithStandins("/etc/init.d", "initd", {{"cloud-metadata-standin.sh", "/etc/init.d/rc.cloud-metadata"}});
    return installed;
}

class M2MsgHandlerSandbox : public mgmttest::ClientFixture {
protected:
    void SetUp() override
    {
        ClientFixture::SetUp();
        // A failed mount stops the test here, before any dispatcher exists.
        ASSERT_TRUE(installStandins());
        dispatcher = std::make_unique<M2MsgHandler>(*client);
        log = scratch.file("log");
        setenv("QVR_STANDIN_LOG", log.c_str(), 1);
        setenv("QVR_STANDIN_EXIT", "0", 1);
    }
    void TearDown() override
    {
        unsetenv("QVR_STANDIN_LOG");
        unsetenv("QVR_STANDIN_EXIT");
        // The dispatcher is built on *client, so it is released before the client fixture is torn
        // down.
        dispatcher.reset();
        ClientFixture::TearDown();
    }
    void run(const JsonHash& members)
    {
        JsonMessage message(members.toJson());
        // Dispatch is synchronous, so the script has run when this returns.
        dispatcher->handle(&message);
    }
    void report(const std::string& file)
    {
        JsonHash message;
        message.setString("msg", "diag report");
        message.setString("report_file", file);
        run(message);
    }

    testsupport::TempDir scratch;
    std::string log;
    std::unique_ptr<M2MsgHandler> dispatcher;
};

TEST_F(M2MsgHandlerSandbox, AReportIsPutInPlaceOnlyWhenTheScriptSucceeded)
{
    const std::string file = scratch.file("report");
    // Failure runs first so that the report does not yet exist when the failure case is checked.
    // The successful run then shows the ".tmp" moved into place.
    for (const char* code : {"1", "0"}) {
        SCOPED_TRACE(code);
        setenv("QVR_STANDIN_EXIT", code, 1);
        testsupport::LogCapture logs;
        report(file);
        EXPECT_EQ(file + ".tmp\n", fileText(log));
        // The log is removed so the next run's text is only its own line.
        std::filesystem::remove(log);
        const bool ok = std::string(code) == "0";
        EXPECT_EQ(ok ? 0 : 1, logs.count("ERROR", "/usr/bin/system_report.sh failed to run "));
        EXPECT_EQ(ok, std::filesystem::exists(file));
        EXPECT_EQ(!ok, std::filesystem::exists(file + ".tmp"));
    }
}

TEST_F(M2MsgHandlerSandbox, AReportPathIsOneArgumentAndMustBeAbsoluteWithoutDotDot)
{
    const std::string T = scratch.path();
    // If the path passed through a shell, the "$(touch ...)" would create x and the quote would
    // split it. The script must get it as one unchanged argument.
    const std::string odd = T + "/r$(touch " + T + "/x)\"q";
    report(odd);
    EXPECT_EQ(odd + ".tmp\n", fileText(log));
    EXPECT_FALSE(std::filesystem::exists(T + "/x"));
    std::filesystem::remove(log);

    // A relative path, one with a ".." segment and one ending in ".." are each refused with the
    // error, and the script is not run.
    for (const std::string& refused : {std::string("report"), T + "/../report", std::string("/tmp/..")}) {
        SCOPED_TRACE(refused);
        testsupport::LogCapture logs;
        report(refused);
        EXPECT_EQ(1, logs.count("ERROR", "refusing diag report: the file must be an absolute path without '..'"));
        EXPECT_FALSE(std::filesystem::exists(log));
    }
}

TEST_F(M2MsgHandlerSandbox, CloudAttributesArePublishedFromAJobAndEmptyWhenTheScriptFails)
{
    ASSERT_TRUE(installCloudStandin());
    // The publication comes from a job, so the job queue must run, and the result is polled for.
    JobQueue::getInstance().start();
    struct Case {
        const char* exitCode;
        const char* attributes; // the "cloud_attributes" file, or null
        const char* published;
    } cases[] = {
        {"1", "region=eu\n", R"("data":{"cloud_attributes_data":{}})"},
        {"0", "region=eu\n", R"("data":{"cloud_attributes_data":{"region":"eu"}})"},
        {"0", nullptr, R"("data":{})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.published);
        setenv("QVR_STANDIN_EXIT", c.exitCode, 1);
        // Each case starts without the attributes file, and writes one only where the case gives
        // its text.
        std::filesystem::remove(dir + "/cloud_attributes");
        if (c.attributes)
            std::ofstream(dir + "/cloud_attributes") << c.attributes;
        std::filesystem::remove(log);
        // Earlier sends are drained so the wait below sees only this case's publication.
        client->takeSent();
        std::unique_ptr<JsonNode> notify(JsonUtil::parse(R"({"cloud_attributes":{}})"));
        JsonHash config;
        // Releasing passes the parsed node to config. A "cloud_attributes" member in the own
        // notify channel is what starts the script.
        config.set(M2Utils::deviceChannel("notify"), notify.release());
        dispatcher->handleDeltaConfig(config);
        std::vector<std::string> sent;
        ASSERT_TRUE(testsupport::waitFor([&] {
            sent = client->takeSent();
            return !sent.empty();
        }));
        ASSERT_EQ(1u, sent.size());
        EXPECT_NE(std::string::npos, sent[0].find(M2Utils::deviceChannel("oru_publish") + "\"," + c.published))
            << sent[0];
        // The script runs once per case, with the single argument "start", whatever its exit code.
        EXPECT_EQ("start\n", fileText(log));
    }
}

TEST_F(M2MsgHandlerSandbox, WifiKeyReachesOnlyTheScriptsInput)
{
    const std::string own = M2Utils::deviceChannel("attributes");
    std::unique_ptr<JsonNode> attributes(JsonUtil::parse(R"({"other":1,"wifi_configs":[{"ssid":"a"}]})"));
    // The cache holds a Wi-Fi list next to an unrelated member, so the test can see which one the
    // command clears.
    client->getCache().update(own, *attributes->asHash(), "m1");
    JsonHash message;
    message.setString("msg", "wifi_configure");
    message.setString("ssid", "my \"net\"");
    message.setString("encryption", "psk2");
    message.setString("key", "s3cret");

    // Exit code 3 makes the first run fail. The cached list must still be an array afterwards.
    setenv("QVR_STANDIN_EXIT", "3", 1);
    {
        // TRACE captures every level, so the check on the key covers the most verbose logging.
        testsupport::LogCapture logs(BasicLog::TRACE);
        run(message);
        EXPECT_EQ(1, logs.count("ERROR", "/usr/bin/wifi.sh failed to run "));
    }
    std::unique_ptr<JsonNode> configs = client->getCache().getNodeCopy(own, "wifi_configs");
    ASSERT_TRUE(configs);
    EXPECT_EQ(JSON_ARRAY, configs->type());
    for (const char* name : {"", ".stdin", ".proc"})
        std::filesystem::remove(log + name);

    setenv("QVR_STANDIN_EXIT", "0", 1);
    testsupport::LogCapture logs(BasicLog::TRACE);
    run(message);
    // SSID and encryption arrive as separate arguments, the quotes in the SSID intact. The key
    // arrives only on standard input, and the process listing shows the script but never the key.
    EXPECT_EQ("my \"net\"\npsk2\n", fileText(log));
    EXPECT_EQ("s3cret\n", fileText(log + ".stdin"));
    const std::string proc = fileText(log + ".proc");
    EXPECT_NE(std::string::npos, proc.find("/usr/bin/wifi.sh")) << proc;
    EXPECT_EQ(std::string::npos, proc.find("s3cret")) << proc;
    bool redacted = false;
    for (const std::string& line : logs.lines()) {
        EXPECT_EQ(std::string::npos, line.find("s3cret")) << line;
        redacted = redacted || line.find("<redacted>") != std::string::npos;
    }
    EXPECT_TRUE(redacted);
    EXPECT_EQ(0, logs.count("ERROR", "/usr/bin/wifi.sh failed to run "));

    // After success the Wi-Fi list is nulled while the other attribute member stays.
    configs = client->getCache().getNodeCopy(own, "wifi_configs");
    ASSERT_TRUE(configs);
    EXPECT_TRUE(configs->isNull());
    EXPECT_EQ(1, client->getCache().getInt(own, "other"));
}

} // namespace
