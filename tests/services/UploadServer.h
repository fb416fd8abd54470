#pragma once

// The management server stand-in as the target of the features' uploads: it
// stores the part "package" of each upload, and the recorder's upload options
// point at it with the test CA's client identity.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "features/JobQueue.h"
#include "services/SupportFeature.h"
#include "support/ManagementServerStandin.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/TestCa.h"
#include "support/WaitFor.h"
#include "SupportRecorder.h"

namespace testsupport {

// The temporary directory ($QVR_TMP_DIR), chosen once per process: the
// foundation reads it once.
inline TempDir& processTemporaryDir()
{
    static TempDir dir;
    static const bool chosen = (setenv("QVR_TMP_DIR", (dir.path() + "/").c_str(), 1), true);
    (void)chosen;
    return dir;
}
// Chosen while the program starts, before any test of the program resolves
// the directory.
inline const bool processTemporaryDirChosen = (processTemporaryDir(), true);

// A test CA with the stand-in's certificate for localhost, a device
// certificate "device-42" and the CA folder "ca-certs".
inline TestCa* makeUploadCa()
{
    auto* ca = new TestCa();
    ca->issue("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
    ca->issue("client", "/CN=device-42", "");
    ca->installInto(ca->file("ca-certs"));
    return ca;
}

// The CA must hold "server" (/CN=localhost), "client" and "ca-certs".
// answer: "200", "500", "none" or "trickle". The stand-in listens on
// `address` of the network namespace `netns` ("": the test's own), which the
// uploads reach under the name localhost.
inline std::unique_ptr<ManagementServerStandin> startUploadServer(TestCa& ca, const std::string& store,
                                                                  const std::string& answer, SupportRecorder& recorder,
                                                                  const std::string& netns = "",
                                                                  const std::string& address = "127.0.0.1")
{
    ManagementServerStandin::Options options;
    options.cert = ca.file("server.pem");
    options.key = ca.file("server.key");
    options.clientCa = ca.file("ca.pem");
    options.store = store;
    options.supportAnswer = answer;
    options.netns = netns;
    options.listen = address;
    auto server = std::make_unique<ManagementServerStandin>(options);
    const int port = server->port();
    recorder.curlConfig = [&ca, port, address](const std::string& path) {
        auto config = std::make_unique<JsonHash>();
        JsonUtil::parseInto(R"({"headers":["X-QVR-Proxy: 1"],"ssl_verifypeer":true,"ssl_verifyhost":true})", *config);
        config->setString("url", "https://localhost:" + std::to_string(port) + path);
        auto* resolve = new JsonArray();
        resolve->append("localhost:" + std::to_string(port) + ":" + address);
        config->set("resolve", resolve);
        config->setString("sslcert", ca.file("client.pem"));
        config->setString("sslkey", ca.file("client.key"));
        config->setString("ca_path", ca.file("ca-certs"));
        return config;
    };
    return server;
}

// The requests the stand-in recorded, once `count` arrived (or the wait ended).
inline std::vector<JsonHash> uploadRequests(const ManagementServerStandin& server, size_t count)
{
    waitFor([&] { return server.requests().size() >= count; });
    std::vector<JsonHash> parsed;
    for (const std::string& line : server.requests()) {
        parsed.emplace_back();
        JsonUtil::parseInto(line, parsed.back());
    }
    return parsed;
}

// The world of a test of support uploads: the job queues started once per
// program (the client thread starts them in the daemon), a test CA for the
// stand-in and the device, the device's paths at a profile folder, and a
// recorder that runs the scripts for real.
class SupportUploadFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        processTemporaryDir();
        static const bool started = (JobQueue::getInstance().start(), JobQueue::getSupportInstance().start(), true);
        (void)started;
        ca = makeUploadCa();
    }
    static void TearDownTestSuite()
    {
        delete ca;
        ca = nullptr;
    }
    void SetUp() override { paths.pointAt(profile.path()); }

    static inline TestCa* ca = nullptr;
    TempDir profile;
    PointedPaths paths;
    TempDir store;
    SupportRecorder recorder {0, true};
    SupportFeaturePluggableImpl& feature = supportFeature();
};

// True once every support job posted before has run: their queue runs them in order.
inline bool jobsDone()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    JobQueue::getSupportInstance().postJob(new AsyncJob([done](AsyncJob*) { *done = true; }, "drained"));
    return waitFor([&] { return done->load(); });
}

} // namespace testsupport
