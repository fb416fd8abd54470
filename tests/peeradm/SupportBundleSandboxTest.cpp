// `peeradm support bundle` with the bundle script of the checkout, run as the
// tool runs it (no argument) and without a usable PATH: the archive gets an
// unguessable name in /var/tmp (a private tmpfs here), is readable by root
// only, holds the profile's state and the host's addresses, and never a key,
// the device id or the server identity.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sched.h>
#include <string>

#include <gtest/gtest.h>

#include "PeeradmSandbox.h"
#include "support/BuildTree.h"
#include "support/ChildProcess.h"

namespace {

using peeradmtest::profilePathOf;
using peeradmtest::writeFile;

class SupportBundleSandbox : public peeradmtest::ProfileStoreTest {
protected:
    void SetUp() override
    {
        ProfileStoreTest::SetUp();
        makeProfile("default", "Default");
        makeActive("default");
        for (const char* name :
             {"hip.log", "hip.log.1", "hip_old_20240131_235959.log", "hipvars.txt", "hip.conf", "sadb.state"})
            writeFile(profilePathOf("default", name), std::string(name) + "\n");
        for (const char* secret : {"device_id", "ostrel_identity", "device.key", "customer.key", "device.csr"})
            writeFile(profilePathOf("default", secret), "SECRET\n", 0600);
        // The peers' status variables, as the daemon writes them.
        writeFile(profilePathOf("default", "peers"), "peers.count=1\npeers.1.ip=192.0.2.1\n");
        ServicePrograms programs = servicePrograms();
        programs.supportBundle = testsupport::sourceDir() + "/packaging/qvr-sendbundle.sh";
        setServicePrograms(programs);
    }

    // Runs the command in a child with /var/tmp on a private tmpfs and the
    // given PATH (nullptr: none); the archive is copied out as bundle.tar.gz
    // and its mode printed after the tool's own output.
    testsupport::ChildResult supportBundle(const char* path)
    {
        const std::string copy = dir.file("bundle.tar.gz");
        return testsupport::runInChild([path, copy] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("qvr-test", "/var/tmp", "tmpfs", 0, "mode=1777") != 0)
                _exit(99);
            if (path != nullptr)
                setenv("PATH", path, 1);
            else
                unsetenv("PATH");
            const peeradmtest::RunResult result = peeradmtest::runPeeradm({"support", "bundle"});
            std::cout << result.out << std::flush;
            for (const auto& entry : std::filesystem::directory_iterator("/var/tmp")) {
                std::filesystem::copy_file(entry.path(), copy);
                struct stat st {};
                stat(entry.path().c_str(), &st);
                std::cout << "mode: " << std::oct << (st.st_mode & 07777) << "\n" << std::flush;
            }
            _exit(result.exitStatus);
        });
    }

    testsupport::TempDir dir;
};

TEST_F(SupportBundleSandbox, BundleWithoutPathIsAnnouncedAndHoldsNoSecret)
{
    const std::regex announced("support bundle: /var/tmp/qvr-support-[0-9]{8}T[0-9]{6}Z-[A-Za-z0-9]{6}\\.tar\\.gz\n"
                               "mode: 600\n");
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(path == nullptr ? "no PATH" : "empty PATH");
        std::filesystem::remove(dir.file("bundle.tar.gz"));
        const testsupport::ChildResult result = supportBundle(path);
        ASSERT_TRUE(result.exited) << result.err;
        EXPECT_EQ(0, result.exitStatus) << result.out << result.err;
        EXPECT_TRUE(std::regex_match(result.out, announced)) << result.out << result.err;

        const testsupport::ChildResult listing = testsupport::runProgram({"tar", "-tzf", dir.file("bundle.tar.gz")});
        ASSERT_EQ(0, listing.exitStatus) << listing.err;
        for (const char* name :
             {"hip.log\n", "hip.log.1\n", "hip_old_20240131_235959.log\n", "hipvars.txt\n", "hip.conf\n",
              "sadb.state\n", "peers\n", "ip-addr.txt\n", "ip-route.txt\n", "ip-link.txt\n", "uname.txt\n"})
            EXPECT_NE(std::string::npos, ("\n" + listing.out).find("\n" + std::string(name))) << name << listing.out;
        for (const char* secret : {".key", "device_id", "ostrel_identity", ".csr"})
            EXPECT_EQ(std::string::npos, listing.out.find(secret)) << secret << listing.out;
        // The host's addresses were really taken.
        const testsupport::ChildResult addresses =
            testsupport::runProgram({"tar", "-xzOf", dir.file("bundle.tar.gz"), "ip-addr.txt"});
        EXPECT_NE(std::string::npos, addresses.out.find("127.0.0.1")) << addresses.out << addresses.err;
    }
}

} // namespace
