/*
 * Checks the OSUtils helpers that need no private network: netmask and address parsing, HIT and
 * LSI tests, temporary files, file status flags, readers of NIC and process data, and JSON output
 * of NetInterface records. The systemd-resolved calls are checked through ResolvedDnsTest. Its
 * SetUp puts a recording busctl script first on PATH, calls() turns the script's log back into
 * per-call argument lists, and TearDown restores PATH and clears BUSCTL_STATUS. Because of this, a
 * test must read calls() only after the code under test has run.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "common/JsonNode.h"
#include "common/JsonUtil.h"
#include "device/DeviceDirectory.h"
#include "device/NetInterface.h"
#include "device/OSUtils.h"
#include "support/TempDir.h"

namespace {

// Splits on newlines. A trailing newline gives no empty last element, because getline stops at end
// of input.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(OSUtilsTest, ParseNetmaskAcceptsTheThreeFormsExactly)
{
    struct Case {
        const char* text;
        uint32_t mask;
    };
    const Case cases[] = {
        {"24", 0xFFFFFF00},
        {"/24", 0xFFFFFF00},
        {"255.255.255.0", 0xFFFFFF00},
        {"0", 0},
        {"/0", 0},
        {"32", 0xFFFFFFFF},
        {"1", 0x80000000},
        {"255.255.255.255", 0xFFFFFFFF},
        {"abc", 0xFFFFFFFF},
        {"024", 0xFFFFFFFF},
        {"255.255.0.255", 0xFFFFFFFF},
        {"", 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseNetmask(c.text), c.mask) << c.text;
    EXPECT_EQ(parseNetmask(nullptr), 0xFFFFFFFF);
}

// Only addresses whose first 28 bits are 2001:001 count as HIT. For example, 2001:1f::1 qualifies,
// while 2001:20::1 and 2001:f::1 fall just outside. The AF_INET check is false for the same bytes.
TEST(OSUtilsTest, HitAddressesAreThoseOfTheOrchidPrefix)
{
    struct Case {
        const char* text;
        bool hit;
    };
    const Case cases[] = {
        {"2001:10::1", true}, {"2001:1f::1", true}, {"2001:20::1", false}, {"2001:f::1", false}, {"2002:10::1", false}};
    for (const Case& c : cases) {
        in6_addr address;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &address), 1);
        EXPECT_EQ(isHitAddress(AF_INET6, address), c.hit) << c.text;
        EXPECT_FALSE(isHitAddress(AF_INET, address)) << c.text;
    }
}

TEST(OSUtilsTest, AddressTextConversions)
{
    SockAddr address;
    // Empty text converts to nothing and returns 0.
    EXPECT_EQ(ptonAgnostic("", address), 0);
    ASSERT_EQ(ptonAgnostic("::1", address), 1);
    EXPECT_EQ(address.family(), AF_INET6);
    EXPECT_EQ(ntopAgnostic(address), "::1");
    ASSERT_EQ(ptonAgnostic("10.1.2.3", address), 1);
    EXPECT_EQ(ntopAgnostic(address), "10.1.2.3");
    EXPECT_EQ(ntopAgnostic(SockAddr()), "");

    const uint8_t mac[6] = {0x4a, 0x06, 0x6a, 0x01, 0xab, 0xff};
    // Bytes are printed as two upper-case hex digits joined by colons.
    EXPECT_EQ(formatMacAddress(mac), "4A:06:6A:01:AB:FF");
}

TEST(OSUtilsTest, MakeTempFileMakesAnEmptyPrivateFile)
{
    std::string path = makeTempFile("bundle");
    ASSERT_FALSE(path.empty());
    std::string expectedStart = FileUtils::tmpDir() + "bundle";
    EXPECT_EQ(path.substr(0, expectedStart.size()), expectedStart);
    // The name is the prefix followed by exactly six generated characters. The file is created
    // with mode 0600 and is empty, and the test unlinks it itself.
    EXPECT_EQ(path.size(), expectedStart.size() + 6);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    unlink(path.c_str());
}

TEST(OSUtilsTest, SetNonBlockingKeepsTheOtherStatusFlags)
{
    testsupport::TempDir dir;
    // O_APPEND is set so the test can show setNonBlocking adds O_NONBLOCK without clearing the
    // other status flags.
    int fd = open(dir.write("f", "").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setNonBlocking(fd), 0);
    int flags = fcntl(fd, F_GETFL);
    EXPECT_TRUE(flags & O_APPEND);
    EXPECT_TRUE(flags & O_NONBLOCK);
    close(fd);
    // An invalid descriptor gives a negative result rather than throwing.
    EXPECT_LT(setNonBlocking(-1), 0);
}

TEST(OSUtilsTest, HostReaders)
{
    NicInfo loopback;
    ASSERT_TRUE(getNicInfo("lo", loopback));
    EXPECT_EQ(loopback.mac, "00:00:00:00:00:00");
    EXPECT_GT(loopback.mtu, 0);
    NicInfo none;
    // A name containing path components is refused. After a refused lookup the record keeps an
    // empty mac and an mtu of 0.
    EXPECT_FALSE(getNicInfo("../../../proc/self", none));
    EXPECT_FALSE(getNicInfo("qvr-no-such-if", none));
    EXPECT_EQ(none.mac, "");
    EXPECT_EQ(none.mtu, 0);

    std::string ownName;
    // The test process's own name, read from /proc/self/comm, must lead back to this pid.
    ASSERT_TRUE(FileUtils::readFirstLine(ownName, "/proc/self/comm").isOk());
    std::vector<pid_t> pids;
    ASSERT_TRUE(findProcessesByName(ownName, pids));
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
    pids.clear();
    EXPECT_FALSE(findProcessesByName("qvr-no-such-process", pids));
}

TEST(OSUtilsTest, InterfaceRecordWritesEscapedJson)
{
    std::ostringstream plain;
    NetInterface("eth0").writeJson(plain);
    // Unset fields are left out of the JSON, so a bare record writes only its name.
    EXPECT_EQ(plain.str(), R"({"name":"eth0"})");

    NetInterface record("e\"th0");
    record.setIp("10.0.0.2");
    std::ostringstream out;
    record.writeJson(out);
    // The quote inside the name is escaped, and the parse that follows recovers the original text.
    EXPECT_EQ(out.str(), R"({"name":"e\"th0","ip":"10.0.0.2"})");
    JsonHash parsed;
    ASSERT_TRUE(JsonUtil::parseInto(out.str(), parsed));
    EXPECT_EQ(parsed.getString("name"), "e\"th0");

    record.setFlags(7);
    NetInterface copy(record);
    // Copying a record keeps its flags.
    EXPECT_EQ(copy.flags, 7u);
}

// busctl is replaced by a script first on PATH that records its arguments,
// one per line, with a line "--" after each call.
class ResolvedDnsTest : public devicetest::DeviceDirectoryTest {
protected:
    void SetUp() override
    {
        DeviceDirectoryTest::SetUp();
        record_ = bin_.file("calls");
        std::string script =
            bin_.write("busctl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + record_ +
                                     "'\necho -- >> '" + record_ + "'\nexit ${BUSCTL_STATUS:-0}\n");
        chmod(script.c_str(), 0755);
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        // The script directory is placed first so that it shadows any real busctl. The old PATH is
        // saved so TearDown can restore it.
        setenv("PATH", (bin_.path() + ":" + savedPath_).c_str(), 1);
    }
    void TearDown() override
    {
        setenv("PATH", savedPath_.c_str(), 1);
        // BUSCTL_STATUS is cleared so a failing status set by one test does not leak into the
        // next.
        unsetenv("BUSCTL_STATUS");
        DeviceDirectoryTest::TearDown();
    }

    // Each call as its argument list.
    std::vector<std::vector<std::string>> calls() const
    {
        // Starts with one open list, and each "--" opens the next. For example, the lines a, b,
        // --, c, -- give [[a,b],[c],[]]. pop_back then drops the empty list opened by the last
        // "--", leaving [[a,b],[c]].
        std::vector<std::vector<std::string>> out(1);
        for (const std::string& line : lines(testsupport::readFile(record_))) {
            if (line == "--")
                out.emplace_back();
            else
                out.back().push_back(line);
        }
        out.pop_back();
        return out;
    }

    testsupport::TempDir bin_;
    std::string record_;
    std::string savedPath_;
};

TEST_F(ResolvedDnsTest, SendsRevertServersAndDomainAsSeparateArguments)
{
    DnsSettings settings {"corp \"lab\".example", {"10.0.0.1", "10.0.0.2"}};
    ASSERT_TRUE(setInterfaceDNSSettings(NetInterface("eth0"), settings));
    // The calls carry hip0's index even though the settings were given for eth0.
    const std::string index = std::to_string(getInterfaceIndex("hip0"));
    const std::vector<std::string> manager {"call", "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                            "org.freedesktop.resolve1.Manager"};
    auto with = [&manager](std::vector<std::string> tail) {
        std::vector<std::string> all = manager;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    auto recorded = calls();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0], with({"RevertLink", "i", index}));
    EXPECT_EQ(recorded[1], with({"SetLinkDNS", "ia(iay)", index, "2", "2", "4", "10", "0", "0", "1", "2", "4", "10",
                                 "0", "0", "2"}));
    // The domain, spaces and quotes included, arrives as a single argument.
    EXPECT_EQ(recorded[2], with({"SetLinkDomains", "ia(sb)", index, "1", "corp \"lab\".example", "false"}));
}

TEST_F(ResolvedDnsTest, RefusesWhatCannotBeSent)
{
    EXPECT_FALSE(setInterfaceDNSSettings(NetInterface("hip0"), DnsSettings {"", {"10.0.0.1"}}));
    // An empty domain is refused only after the revert has already been sent.
    EXPECT_EQ(calls().size(), 1u); // the revert only
    EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(3, {}), -1);
    // An empty server list, or a server text with spaces, is refused before busctl is run.
    EXPECT_EQ(dbus_systemd_resolve1_set_link_dns(3, {"10.0.0.1", "10.0.0.1 1 2 3"}), -1);
    EXPECT_EQ(dbus_systemd_resolve1_set_link_domains(3, ""), -1);
    EXPECT_EQ(calls().size(), 1u);

    setenv("BUSCTL_STATUS", "4", 1);
    // busctl's exit status 4 is passed back unchanged.
    EXPECT_EQ(dbus_systemd_resolve1_revert_link(3), 4);
    EXPECT_FALSE(setInterfaceDNSSettings(NetInterface("hip0"), DnsSettings {"lab", {"10.0.0.1"}}));
    // Two new calls: the direct revert above and the failing revert inside
    // setInterfaceDNSSettings, which then sends nothing more.
    EXPECT_EQ(calls().size(), 3u); // stopped after the failed revert
}

class LsiTest : public devicetest::DeviceDirectoryTest {};

// Without hip.conf the LSI prefix is 1.0.0.0.
TEST_F(LsiTest, LsiNetworkFollowsTheSetting)
{
    EXPECT_TRUE(isInLsiNetwork("1.2.3.0"));
    EXPECT_TRUE(isInLsiNetwork("1.0.0.0"));
    EXPECT_FALSE(isInLsiNetwork("2.0.0.0"));
    EXPECT_FALSE(isInLsiNetwork("not an address"));
    EXPECT_TRUE(isLsiAddress(AF_INET, inet_addr("1.9.8.7")));
    EXPECT_FALSE(isLsiAddress(AF_INET, inet_addr("2.9.8.7")));
    // inet_addr yields network byte order. The same bytes under AF_INET6 are never an LSI address.
    EXPECT_FALSE(isLsiAddress(AF_INET6, inet_addr("1.9.8.7")));
}

} // namespace
