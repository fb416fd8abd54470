// Discovery through the real dig, against dnsmasq in a namespace of its own
// (10.77.0.1), with this sandbox's /etc/resolv.conf pointing at it.
#include "chanmodel/M2Utils.h"

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/MapServerInfo.h"
#include "common/BasicLog.h"
#include "support/BackgroundProgram.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"
#include "support/VethNamespace.h"
#include "support/WaitFor.h"

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class M2UtilsDnsSandbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        veth_ = std::make_unique<testsupport::VethNamespace>("dns");
        veth_->setUp({"10.77.0.2/24"}, {"10.77.0.1/24"}, 1500);
        // Runs dnsmasq inside the namespace with no config file, no upstream servers and no hosts
        // file, answering only the three SRV records; x has priority 20, so it sorts after y and
        // z, which share priority 10.
        dnsmasq_ = std::make_unique<testsupport::BackgroundProgram>(std::vector<std::string> {
            "ip", "netns", "exec", veth_->name(), "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
            "--no-hosts", "--pid-file", "--user=root", "--listen-address=10.77.0.1", "--bind-interfaces",
            "--srv-host=_ifmap._tcp.test.lan,x.test.lan,8096,20,0",
            "--srv-host=_ifmap._tcp.test.lan,y.test.lan,8096,10,0",
            "--srv-host=_ifmap._tcp.test.lan,z.test.lan,8096,10,5"});
        // dnsmasq starts in the background, so dig is retried every 50 ms, for up to 30 s, until
        // it exits with status 0 and prints an answer; only then can the tests rely on the server.
        ASSERT_TRUE(testsupport::waitFor(
            [] {
                testsupport::ChildResult r = testsupport::runProgram(
                    {"dig", "@10.77.0.1", "+short", "+time=1", "+tries=1", "-t", "SRV", "_ifmap._tcp.test.lan"});
                return r.exited && r.exitStatus == 0 && !r.out.empty();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(50)))
            << "dnsmasq does not answer";
        // SetUp runs for every test, but the bind mount over /etc/resolv.conf is made once per
        // process; the empty file is written first because a bind mount needs an existing source,
        // and mount returns 0 on success.
        static const bool bound = [] {
            resolvConf().write("resolv.conf", "");
            return mount(resolvConf().file("resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        }();
        ASSERT_TRUE(bound);
        // Removes the four state files left by earlier tests, so each test starts with no static,
        // cached, domain or SRV record file.
        dir_ = testsupport::programPaths().path();
        for (const char* name : {"mapconfig.static", "mapconfig.cached", "domain_name", "dns_srv"})
            std::filesystem::remove(dir_ + "/" + name);
    }

    // A function-local static, so the directory and its resolv.conf live as long as the process
    // and the bind mount that shows them.
    static testsupport::TempDir& resolvConf()
    {
        static testsupport::TempDir dir;
        return dir;
    }
    // Rewritten in place: the bind mount shows the same file.
    static void resolverSays(const std::string& text) { std::ofstream(resolvConf().file("resolv.conf")) << text; }

    // Returns the URLs in the order getMapServers lists the servers.
    std::vector<std::string> discover()
    {
        std::vector<MapServerInfo> servers;
        M2Utils::getMapServers(servers);
        std::vector<std::string> out;
        for (MapServerInfo& s : servers)
            out.push_back(s.getUrl());
        return out;
    }

    std::unique_ptr<testsupport::VethNamespace> veth_;
    std::unique_ptr<testsupport::BackgroundProgram> dnsmasq_;
    std::string dir_;
};

TEST_F(M2UtilsDnsSandbox, SrvRecordsOfTheSearchDomainWhenTheStaticFileIsEmpty)
{
    // An empty static file leaves discovery to the SRV lookup; the cached server still comes after
    // the three SRV results.
    std::ofstream(dir_ + "/mapconfig.static").flush();
    std::ofstream(dir_ + "/mapconfig.cached") << "map_uri=https://cached.test.lan:8096\n";
    // none.lan has no SRV records, so only test.lan yields servers.
    resolverSays("nameserver 10.77.0.1\nsearch none.lan test.lan\n");
    EXPECT_EQ((std::vector<std::string> {"https://y.test.lan:8096", "https://z.test.lan:8096",
                                         "https://x.test.lan:8096", "https://cached.test.lan:8096"}),
              discover());
    // The three SRV results are written as map_uri, map_uri2 and map_uri3, in the same order, and
    // the text ends with a blank line.
    EXPECT_EQ("map_uri=https://y.test.lan:8096\nmap_uri2=https://z.test.lan:8096\nmap_uri3=https://x.test.lan:8096\n\n",
              readText(dir_ + "/dns_srv"));

    // No server found: the record of the last lookup goes.
    resolverSays("nameserver 10.77.0.1\nsearch none.lan\n");
    EXPECT_EQ(std::vector<std::string> {"https://cached.test.lan:8096"}, discover());
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/dns_srv"));
}

// Both the domain_name file and the search line hold shell syntax that would create the marker
// file if it ran; both entries are expected to be skipped with a warning, while test.lan still
// yields its three servers.
TEST_F(M2UtilsDnsSandbox, DomainsThatAreNoHostNamesNeverReachDig)
{
    const std::string marker = dir_ + "/ran";
    std::ofstream(dir_ + "/domain_name") << "test.lan;touch " << marker;
    // ${IFS} keeps the command substitution free of spaces, so it stays one word of the search
    // line.
    resolverSays("nameserver 10.77.0.1\nsearch $(touch${IFS}" + marker + ") test.lan\n");
    testsupport::LogCapture capture;
    EXPECT_EQ(3u, discover().size());
    EXPECT_EQ(2, capture.count("WARNING", "ignoring search domain that is no host name"));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

} // namespace
