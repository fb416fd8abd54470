// The HTTP client trusts only the CA folder its options name: libcurl's
// built-in folder and bundle of system CAs (/etc/ssl/certs on Debian) are
// replaced, in this sandbox's own mount namespace, by ones that vouch for the
// test server, and a request that names no folder must still refuse it.
#include <sys/mount.h>

#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/JsonNode.h"
#include "features/Curler.h"
#include "support/BackgroundProgram.h"
#include "support/BuildTree.h"
#include "support/TestCa.h"
#include "support/WaitFor.h"

namespace {

const char* const kSystemCaDir = "/etc/ssl/certs";

class CurlerSystemCa : public ::testing::Test {
protected:
    void SetUp() override
    {
        ca.issue("server", "/CN=localhost", "DNS:localhost,IP:127.0.0.1");
        ASSERT_EQ(0, mount("qvr-system-ca", kSystemCaDir, "tmpfs", 0, "mode=0755"));
        mounted = true;
        ca.installInto(kSystemCaDir);
        testsupport::TestCa::run({"cp", ca.file("ca.pem"), std::string(kSystemCaDir) + "/ca-certificates.crt"});
        server = std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string> {
            "/usr/bin/python3", testsupport::sourceDir() + "/tools/http-test-server.py", "--cert",
            ca.file("server.pem"), "--key", ca.file("server.key"), "--port-file", ca.file("port")});
        ASSERT_TRUE(testsupport::waitFor([&] {
            std::ifstream in(ca.file("port"));
            return static_cast<bool>(in >> port);
        }));
    }
    void TearDown() override
    {
        server.reset();
        if (mounted)
            umount2(kSystemCaDir, MNT_DETACH);
    }

    // The HTTP code of a GET of /echo with the CA folder named, or with none
    // when it is null; the Curler's status beside it.
    std::pair<int32_t, std::string> request(const char* caPath)
    {
        JsonHash options;
        options.setString("url", "https://localhost:" + std::to_string(port) + "/echo");
        if (caPath != nullptr)
            options.setString("ca_path", caPath);
        Curler curler;
        curler.configure(options);
        curler.doRequest();
        return {curler.getHttpCode(), curler.getStatus()};
    }

    testsupport::TestCa ca;
    bool mounted = false;
    std::unique_ptr<testsupport::BackgroundProgram> server;
    int port = 0;
};

TEST_F(CurlerSystemCa, SystemCaFolderIsTrustedOnlyWhenNamed)
{
    // The folder does vouch for the server when the options name it.
    EXPECT_EQ(200, request(kSystemCaDir).first);
    for (const char* caPath : {static_cast<const char*>(nullptr), ""}) {
        const auto [code, status] = request(caPath);
        EXPECT_EQ(0, code) << (caPath == nullptr ? "no ca_path" : "empty ca_path");
        EXPECT_NE("", status);
    }
}

} // namespace
