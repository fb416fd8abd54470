/*
 * Checks the parts of M2Utils map-server discovery that work without a DNS server: the static and
 * cached config files, parsing of dig output and single SRV lines, search domains from the
 * domain_name file and a resolv.conf, saving the cached config, and peer certificate paths and
 * SHA-1 fingerprints. The fixture removes the four state files from the program directory before
 * each test, and each test then writes the files it needs and calls the static M2Utils functions
 * directly.
 */
#include "chanmodel/M2Utils.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/MapServerInfo.h"
#include "common/BasicLog.h"
#include "common/StatusVars.h"
#include "support/ChildProcess.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace {

// Collects getUrl of each server, keeping the order of the list.
std::vector<std::string> urls(std::vector<MapServerInfo>& servers)
{
    std::vector<std::string> out;
    for (MapServerInfo& server : servers)
        out.push_back(server.getUrl());
    return out;
}

class M2UtilsServerFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = testsupport::programPaths().path();
        for (const char* name : {"mapconfig.static", "mapconfig.cached", "domain_name", "dns_srv"})
            std::filesystem::remove(dir_ + "/" + name);
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }

    std::string dir_;
};

TEST_F(M2UtilsServerFiles, StaticServersByFamilyThenCached)
{
    // The expected order puts map_shared_uri first, then map_uri, then m2_uri; the repeated a:1 of
    // map_uri2 adds no second static entry, while the cached a:1 is still appended at the end.
    write("mapconfig.static", "map_uri=https://a:1\nmap_shared_uri=https://b:2\nmap_uri2=https://a:1\n"
                              "m2_uri=https://c:3\nmap_cert_path=/c.pem\nmap_pkey_passwd=secret-word\n");
    write("mapconfig.cached", "map_uri=https://a:1\n");
    testsupport::LogCapture capture(BasicLog::TRACE);
    std::vector<MapServerInfo> servers;
    M2Utils::getMapServers(servers);
    EXPECT_EQ((std::vector<std::string> {"https://b:2", "https://a:1", "https://c:3", "https://a:1"}), urls(servers));
    std::string published;
    // The published URL is the map_uri value, not the URL of the first server in the list.
    ASSERT_TRUE(globalstate_get(published, "ostrel.url"));
    EXPECT_EQ("https://a:1", published);
    // Certificate path and key password from the static file travel with the first server;
    // priority 0, host "b" and port 2 come from that server's URL.
    EXPECT_EQ("/c.pem", servers[0].getCertPath());
    EXPECT_EQ("secret-word", servers[0].getKeyPassword());
    EXPECT_EQ(0, servers[0].getPriority());
    EXPECT_EQ("b", servers[0].getHost());
    EXPECT_EQ(2, servers[0].getPort());
    // The key's password never reaches the log.
    for (const std::string& line : capture.lines())
        EXPECT_EQ(std::string::npos, line.find("secret-word")) << line;
    // Static servers need no SRV lookup, so no dns_srv file is written.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/dns_srv"));
}

// A URL without a port gets 8096, an IPv6 host is bracketed in the URL, port 0 gives an empty URL,
// and a default-built server has priority 99 and no URL.
TEST(MapServerInfo, UrlHostAndPort)
{
    MapServerInfo noPort;
    noPort.setUrl("https://m2.test.lan");
    EXPECT_EQ(8096, noPort.getPort());
    EXPECT_EQ("m2.test.lan", noPort.getHost());
    MapServerInfo v6("fd77::1", 8096, 10);
    EXPECT_EQ("https://[fd77::1]:8096", v6.getUrl());
    MapServerInfo portZero("h", 0, 10);
    EXPECT_EQ("", portZero.getUrl());
    MapServerInfo unset;
    EXPECT_EQ(99, unset.getPriority());
    EXPECT_EQ("", unset.getUrl());
}

// Only answer lines up to the first blank line count: after-blank and the second answer section,
// whose last line has no newline, give no server; fields may be split by tabs as well as spaces,
// and the result is ordered by priority, y and z (10) before x (20).
TEST(M2UtilsSrv, AnswerLinesInPriorityOrder)
{
    std::string output = "; <<>> DiG <<>> -t SRV _ifmap._tcp.test.lan\n"
                         ";; ANSWER SECTION:\n"
                         "_ifmap._tcp.test.lan. 0 IN SRV 20 5 8096 x.test.lan.\n"
                         "_ifmap._tcp.test.lan. 0 IN SRV 10 0 8096 y.test.lan.\n"
                         "_ifmap._tcp.test.lan.\t0\tIN\tSRV\t10 9 9000 z.test.lan.\n"
                         "\n"
                         "_ifmap._tcp.test.lan. 0 IN SRV 1 0 8096 after-blank.test.lan.\n"
                         ";; ANSWER SECTION:\n"
                         "_ifmap._tcp.test.lan. 0 IN SRV 1 0 8096 last-line.test.lan.";
    std::vector<MapServerInfo> servers;
    M2Utils::parseDigOutput(output, servers);
    EXPECT_EQ(
        (std::vector<std::string> {"https://y.test.lan:8096", "https://z.test.lan:9000", "https://x.test.lan:8096"}),
        urls(servers));

    // parseSrvRecord appends one entry even for bad input: a non-numeric priority gives priority 0
    // and no URL, and port 0 leaves the URL empty.
    struct Case {
        const char* line;
        const char* url;
        int priority;
    } cases[] = {
        {"n 0 IN SRV 5 0 8096 fd77::1 ", "https://[fd77::1]:8096", 5},
        {"n 0 IN SRV 5 0 0 h. ", "", 5},
        // A leading blank is an empty first word.
        {" 0 IN SRV 7 0 8096 h ", "https://h:8096", 7},
        {"n 0 IN SRV x 0 y h ", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        std::vector<MapServerInfo> one;
        M2Utils::parseSrvRecord(c.line, one);
        ASSERT_EQ(1u, one.size()) << c.line;
        EXPECT_EQ(c.url, one[0].getUrl()) << c.line;
        EXPECT_EQ(c.priority, one[0].getPriority()) << c.line;
    }
}

// The domain_name entry comes first, then the search and domain entries in file order, each
// duplicate only once; the final search line has no newline and is not taken.
TEST_F(M2UtilsServerFiles, SearchDomainsOnceEach)
{
    testsupport::TempDir work;
    std::string resolv = work.write("resolv.conf", "nameserver 10.0.0.1\nsearch b.lan a.lan b.lan\ndomain a.lan\n"
                                                   "domainx c.lan\nsearch last.lan");
    write("domain_name", "own.lan");
    testsupport::LogCapture capture(BasicLog::TRACE);
    std::vector<std::string> domains;
    M2Utils::getDefaultDomains(domains, resolv);
    // "domainx" begins with "domain": its words from the seventh character on.
    EXPECT_EQ((std::vector<std::string> {"own.lan", "b.lan", "a.lan", "x", "c.lan"}), domains);
    // Only four of the five domains log this trace.
    EXPECT_EQ(4, capture.count("TRACE", "M2Utils adding domain"));

    std::vector<std::string> none;
    // Without a resolv.conf an error is logged and only the domain_name entry is returned.
    M2Utils::getDefaultDomains(none, work.file("missing"));
    EXPECT_EQ(std::vector<std::string> {"own.lan"}, none);
    EXPECT_EQ(1, capture.count("ERROR", "no /etc/resolv.conf found"));
}

// saveConfig writes one map_uri line; if the file cannot be opened, for example because its
// directory is missing, it logs an error instead.
TEST_F(M2UtilsServerFiles, SaveConfigWritesOneLine)
{
    M2Utils::saveConfig(dir_ + "/mapconfig.cached", "https://m2.test.lan:8096");
    std::ifstream in(dir_ + "/mapconfig.cached");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("map_uri=https://m2.test.lan:8096\n", text);
    testsupport::LogCapture capture;
    M2Utils::saveConfig(dir_ + "/no-such-dir/mapconfig.cached", "https://x:1");
    EXPECT_EQ(1, capture.count("ERROR", "failed to save MAP configuration - file open failed"));
}

// Only a name of exactly 40 lowercase hex characters maps to a path under peer_certs; upper case,
// 39 or 41 characters, an empty name and relative paths all give "".
TEST_F(M2UtilsServerFiles, PeerCertificatesByDigestOnly)
{
    const std::string digest = "0123456789abcdef0123456789abcdef01234567";
    EXPECT_EQ(dir_ + "/peer_certs/" + digest, M2Utils::peerCertPath(digest));
    for (const std::string& name : {std::string("../hip.conf"), std::string("0123456789ABCDEF0123456789abcdef01234567"),
                                    digest.substr(1), digest + "0", std::string(), "../" + digest.substr(3)})
        EXPECT_EQ("", M2Utils::peerCertPath(name)) << name;

    std::string file = dir_ + "/peer.pem";
    std::ofstream(file) << std::string(20000, 'c') << "end\n";
    testsupport::ChildResult sum = testsupport::runProgram({"sha1sum", file});
    ASSERT_TRUE(sum.exited && sum.exitStatus == 0);
    // The fingerprint must equal the first 40 characters of sha1sum's output; an unreadable file
    // gives "".
    EXPECT_EQ(sum.out.substr(0, 40), M2Utils::getFingerprint(file));
    EXPECT_EQ("", M2Utils::getFingerprint(dir_ + "/missing.pem"));
}

} // namespace
