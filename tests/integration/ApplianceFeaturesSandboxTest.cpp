// The appliance features through the real management client to the
// management server stand-in (10.77.0.1 in a namespace of its own): the
// customer certificate request published on "oru_publish", and a factory
// reset whose marker records the server's confirmation, or "reset" alone
// when the server leaves the publish unanswered for 3 seconds.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonMessage.h"
#include "device/DeviceUtils.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2SandboxDevice.h"
#include "services/ApplianceEnvironment.h"
#include "services/CustomerPkiFeature.h"
#include "services/FactoryResetFeature.h"
#include "support/BuildTree.h"
#include "support/ManagementServerStandin.h"
#include "support/ScopedEnvironment.h"
#include "support/TempDir.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ManagementServerStandin;

std::string fileText(const std::string& path)
{
    // The whole file as read by FileUtils::readFile into an initially empty string.
    std::string text;
    FileUtils::readFile(text, path);
    return text;
}

TEST(ApplianceFeaturesSandbox, TheRequestAndTheFactoryResetReachTheServer)
{
    testsupport::VethNamespace veth("apf");
    veth.setUp({"10.77.0.2/24"}, {"10.77.0.1/24"}, 1500);
    mgmttest::SandboxDevice device;
    std::string error;
    ASSERT_TRUE(device.stage(error)) << error;
    const std::string profile = device.profile;
    // The server's CA goes into the profile's ca-certs. openssl rehash adds the hash-named links
    // that let that directory serve as a lookup directory.
    std::filesystem::copy_file(mgmttest::certificates().trusted.file("ca.pem"), profile + "ca-certs/server-ca.pem");
    testsupport::TestCa::run({"openssl", "rehash", profile + "ca-certs"});
    // Kept because the confirmed reset deletes mapconfig.static, and the test writes it again
    // before reconnecting.
    const std::string serverUri = "map_uri=https://10.77.0.1:8096\n";
    std::ofstream(profile + "mapconfig.static") << serverUri;
    std::ofstream(profile + "keystore") << "keystore=file\n";

    // The installation scripts' stand-ins, and restarts recorded.
    testsupport::TempDir standins;
    testsupport::ScopedEnvironment environment;
    environment.set("QVR_APPLIANCE_ROOT", standins.file("root"));
    environment.set("QVR_STANDIN_DIR", standins.path());
    environment.set("PATH", testsupport::sourceDir() + "/tools/appliance-scripts:" + std::getenv("PATH"));
    std::filesystem::create_directories(standins.file("root/etc/init.d"));
    std::filesystem::create_symlink(testsupport::sourceDir() + "/tools/appliance-scripts/firewall",
                                    standins.file("root/etc/init.d/firewall"));
    std::vector<std::string> restarts;
    // Restarts are recorded instead of done. No step of this test may cause one, and the hook is
    // cleared at the end.
    DeviceUtils::setRestartHook([&](const std::string& what) { restarts.push_back(what); });

    testsupport::TempDir work;
    ManagementServerStandin::Options options;
    options.cert = mgmttest::certificates().trusted.file("server.pem");
    options.key = mgmttest::certificates().trusted.file("server.key");
    options.clientCa = mgmttest::identity().caCertificatePath();
    options.https = false;
    options.lines = true;
    options.listen = "10.77.0.1";
    options.netns = veth.name();
    options.scenario = work.write("scenario.json", "{}");
    ManagementServerStandin server(options);
    // Returns every line event that is a publish on oru_publish containing part, so callers can
    // both wait for one and count them.
    auto publishLines = [&](const std::string& part) {
        std::vector<std::string> found;
        for (const std::string& event : server.lineEvents())
            if (event.find("\"line\": \"publish ") != std::string::npos &&
                event.find("oru_publish") != std::string::npos && event.find(part) != std::string::npos)
                found.push_back(event);
        return found;
    };

    M2Client& client = M2Client::getInstance();
    client.connect();
    // Both publishes need a session, so the test waits up to 30 seconds for one.
    ASSERT_TRUE(testsupport::waitFor([&] { return client.hasSession(); }, 30s));

    // The request, as the server records it.
    customerPkiFeature().createCSR("/CN=dev1/O=Acme");
    ASSERT_TRUE(testsupport::waitFor([&] { return !publishLines("csr").empty(); }));
    const std::string csrLine = publishLines("csr").front();
    // The payload appears JSON-escaped inside the recorded line, hence the backslash-quote and the
    // doubled backslash before n.
    EXPECT_NE(std::string::npos, csrLine.find(R"({\"csr\":\"-----BEGIN CERTIFICATE REQUEST-----\\n)")) << csrLine;

    // A reset the server confirms.
    FactoryResetFeaturePluggableImpl& reset = factoryResetFeature();
    reset.forget();
    reset.handleFactoryResetRequest(JsonMessage(R"({"msg": "factory reset", "clear_identity": true})"));
    // doPeriodic carries out the reset before returning. The marker then holds "reset" and a UTC
    // timestamp, exactly one factory_reset publish exists, and mapconfig.static is gone.
    reset.doPeriodic();
    EXPECT_TRUE(std::regex_match(fileText(profile + "factory_reset"),
                                 std::regex("reset \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n")))
        << fileText(profile + "factory_reset");
    EXPECT_EQ(1u, publishLines("factory_reset").size());
    EXPECT_FALSE(FileUtils::fileExists(profile + "mapconfig.static"));
    // Only the text from the last reboot.sh call on is compared, so earlier calls do not matter.
    // With clear_identity set, that call must carry factory_reset_clear_identity.
    EXPECT_EQ("reboot.sh factory_reset_clear_identity\n",
              fileText(standins.file("calls")).substr(fileText(standins.file("calls")).rfind("reboot.sh")));

    // The reset removed the server's address; given back, the client that
    // reset connected again takes it up.
    std::ofstream(profile + "mapconfig.static") << serverUri;
    // The client reconnects after the server address is restored, so it picks up the rewritten
    // mapconfig.static.
    client.disconnect(true);
    client.connect();
    ASSERT_TRUE(testsupport::waitFor([&] { return client.hasSession(); }, 30s));

    // A reset the server never answers: "reset" alone, after the 3 seconds.
    ASSERT_TRUE(server.control(R"(set ignore ["publish"])"));
    reset.handleFactoryResetRequest(JsonMessage(R"({"msg": "factory reset"})"));
    const auto started = std::chrono::steady_clock::now();
    reset.doPeriodic();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ("reset\n", fileText(profile + "factory_reset"));
    EXPECT_TRUE(restarts.empty());

    // The client comes from getInstance and the restart hook is static, so both are reset for any
    // later test.
    client.disconnect(true);
    DeviceUtils::setRestartHook(nullptr);
}

} // namespace
