/*
 * Exercises the profile settings helpers against real files in a sandboxed profile store. Each
 * test seeds one or more of a profile's files (hip.conf, nodrik.conf, device_id,
 * mapconfig.static), calls a setter or reader, then checks the exact file text, its permission
 * bits and what the readers report back. The fixture builds one profile in SetUp and fills the
 * ProfileInfo record that the setters take, so setters address the same files the tests write and
 * read. The last test makes and removes veth links with the ip program and asserts that every such
 * call exits with status zero.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "PeeradmSandbox.h"
#include "common/KeyValueFile.h"
#include "peeradm/ConfigControl.h"
#include "peeradm/ProfileSettings.h"
#include "support/ChildProcess.h"

using namespace peeradmtest;

namespace {

// Fixture that adds one profile, directory profile-123123 named office, on top of the store
// fixture and keeps a matching record, so setters run without first looking the profile up by
// name.
class ProfileSettings : public ProfileStoreTest {
protected:
    void SetUp() override
    {
        ProfileStoreTest::SetUp();
        makeProfile("profile-123123", "office");
        // The record mirrors what makeProfile just wrote; the tests expect setters given this
        // record to change the hip.conf at hipConf, so the path and directory name must match it.
        record.valid = true;
        record.dirName = "profile-123123";
        record.path = profilePathOf("profile-123123");
        record.displayName = "office";
    }

    // Uses a fresh FileResult on each call, so no status from an earlier call carries into the
    // next; callers check only the returned result.
    FileResult setInterface(const std::string& value)
    {
        FileResult status;
        return setMasterInterface(status, record, value);
    }

    ProfileInfo record;
    // Built from the same directory name as the profile made in SetUp; tests write and read this
    // file directly to compare against what the setters did.
    const std::string hipConf = profilePathOf("profile-123123", "hip.conf");
};

TEST_F(ProfileSettings, MasterInterfaceReplacesEveryLineOfTheKeyAndKeepsTheRest)
{
    // Two lines carry the key: both must take the new value, while the comment and the other key
    // keep their text and order.
    writeFile(hipConf, "# underlay\nmaster_interface=eth0\nport=10500\nmaster_interface=eth1\n", 0600);
    ASSERT_TRUE(setInterface("eth2").isOk());
    EXPECT_EQ("# underlay\nmaster_interface=eth2\nport=10500\nmaster_interface=eth2\n", readText(hipConf));
    // hip.conf may hold secrets: a rewrite keeps its owner-only mode.
    EXPECT_EQ(0600u, modeOf(hipConf));
    std::string value;
    // Reading back by directory name must give the value just written.
    EXPECT_TRUE(readMasterInterface("profile-123123", value));
    EXPECT_EQ("eth2", value);
}

TEST_F(ProfileSettings, MasterInterfaceIsAddedOnALineOfItsOwn)
{
    // The file lacks a final newline, so a newline is added before the new key instead of gluing
    // it onto 'port=10500'.
    writeFile(hipConf, "port=10500", 0640);
    ASSERT_TRUE(setInterface("auto").isOk());
    EXPECT_EQ("port=10500\nmaster_interface=auto\n", readText(hipConf));

    // With the file gone, the setter creates it holding only the key, and the test expects that
    // new file to be 0640.
    std::filesystem::remove(hipConf);
    ASSERT_TRUE(setInterface("eth0").isOk());
    EXPECT_EQ("master_interface=eth0\n", readText(hipConf));
    EXPECT_EQ(0640u, modeOf(hipConf));
}

TEST_F(ProfileSettings, ValuesThatWouldAddLinesAreRefusedAndChangeNothing)
{
    writeFile(hipConf, "master_interface=eth0\n", 0600);
    // A newline would inject a second line, a space would split the value into words, and an empty
    // value would blank the key; each is refused with InvalidArgument.
    for (const char* bad : {"eth1\nlisten=0.0.0.0", "eth1 x", ""})
        EXPECT_EQ(FileStatus::InvalidArgument, setInterface(bad).code) << bad;
    // The map server host gets the same check: a newline in it is refused before mapconfig.static
    // is created, as the exists check below confirms.
    EXPECT_EQ(FileStatus::InvalidArgument, writeMapUri("h\nmap_uri=evil", 9001, "profile-123123").code);
    EXPECT_EQ("master_interface=eth0\n", readText(hipConf));
    EXPECT_FALSE(std::filesystem::exists(profilePathOf("profile-123123", "mapconfig.static")));
}

TEST_F(ProfileSettings, ReadsTheSettingsTheDetailsShow)
{
    // Blanks around the key, the '=' and the value are trimmed when read back.
    writeFile(hipConf, "  master_interface = eth1 \n", 0600);
    // device_ip appears twice and the later value wins, while device_mask comes from its only
    // line.
    writeFile(profilePathOf("profile-123123", "nodrik.conf"),
              "device_ip=10.0.0.1\n# old\ndevice_mask=255.0.0.0\ndevice_ip=10.0.0.2\nlog_level=debug\n");
    writeFile(profilePathOf("profile-123123", "device_id"), "\n  dev-42 \n");
    writeFile(profilePathOf("profile-123123", "mapconfig.static"), "# server\nmap_uri=https://ostrel.example/x\n");

    std::string value, mask, port;
    EXPECT_TRUE(readMasterInterface("profile-123123", value));
    EXPECT_EQ("eth1", value);
    readOverlayAddress("profile-123123", value, mask);
    EXPECT_EQ("10.0.0.2", value);
    EXPECT_EQ("255.0.0.0", mask);
    EXPECT_TRUE(readDeviceId("profile-123123", value));
    EXPECT_EQ("dev-42", value);
    // The stored URI has a scheme and a path but no port, so the reader gives the bare host and
    // the default port 8096.
    EXPECT_TRUE(readMapUri("profile-123123", value, port));
    EXPECT_EQ("ostrel.example", value);
    EXPECT_EQ("8096", port);
    EXPECT_TRUE(readProfileLogLevel("profile-123123", value));
    EXPECT_EQ("debug", value);

    // A directory with no profile reads as false, and so does the '.current' name here.
    EXPECT_FALSE(readMasterInterface("profile-123124", value));
    EXPECT_FALSE(readMapUri(".current", value, port));
}

TEST_F(ProfileSettings, DetailsShowTheMasterInterfaceTheKeyValueReaderGets)
{
    // One parsing case per file: a duplicate key, quotes, a trailing comment, indentation, blanks
    // around '=', a commented-out key, non-ASCII bytes, an empty quoted value and a missing key.
    const std::string files[] = {
        "master_interface=eth1\n",
        "master_interface=eth0\nport=10500\nmaster_interface=eth1\n",
        "master_interface=\"eth 1\"\n",
        "master_interface='eth2' # chosen by hand\n",
        "   master_interface=eth3\n",
        "\tmaster_interface = eth4\nmaster_interface=eth5\n",
        "#master_interface=eth6\nmaster_interface=eth7\n",
        "master_interface=eth8\xc3\xa9\n",
        "master_interface=\"\"\n",
        "port=10500\n",
    };
    for (const std::string& content : files) {
        writeFile(hipConf, content, 0600);
        KeyValueMap settings;
        ASSERT_TRUE(readKeyValueFile(hipConf, settings)) << content;
        // The details command must print exactly what readKeyValueFile yields, so the two parsers
        // agree; for the missing key operator[] inserts an empty string, so the line is expected
        // as 'network: ' with nothing after, and the surrounding newlines make it match a whole
        // line.
        const std::string details = out({"profile", "details", "office"});
        EXPECT_NE(std::string::npos, details.find("\nnetwork: " + settings["master_interface"] + "\n"))
            << content << details;
    }

    // A rewrite replaces the indented line instead of leaving it to shadow the new one.
    writeFile(hipConf, "  master_interface=eth0\n", 0600);
    ASSERT_TRUE(setInterface("eth2").isOk());
    KeyValueMap settings;
    ASSERT_TRUE(readKeyValueFile(hipConf, settings));
    EXPECT_EQ("eth2", settings["master_interface"]);
}

TEST_F(ProfileSettings, RewriteMapUriReplacesEveryServerLine)
{
    struct Case {
        std::string before;
        std::string host;
        std::string port;
        std::string after;
    };
    // Blanks around the host are trimmed, an empty port becomes 8096, an indented map_uri line is
    // replaced too, an empty host writes an empty value with no scheme, and a file without a final
    // newline gets one before the appended line.
    const Case cases[] = {
        {"# server\nmap_uri=https://old:1\nother=1\n", " h ", "9001", "# server\nmap_uri=https://h:9001\nother=1\n"},
        {"map_uri=a\n  map_uri=b\n", "10.0.0.5", "", "map_uri=https://10.0.0.5:8096\nmap_uri=https://10.0.0.5:8096\n"},
        {"map_uri=https://old:1\n", "", "9001", "map_uri=\n"},
        {"other=1", "h", "1", "other=1\nmap_uri=https://h:1\n"},
    };
    const std::string path = profilePathOf("profile-123123", "mapconfig.static");
    for (const Case& c : cases) {
        writeFile(path, c.before, 0640);
        EXPECT_TRUE(rewriteMapUri(c.host, c.port, "profile-123123").isOk()) << c.before;
        EXPECT_EQ(c.after, readText(path)) << c.before;
        EXPECT_EQ(0640u, modeOf(path));
    }
    // With the file removed, the rewrite creates it holding only the server line.
    std::filesystem::remove(path);
    EXPECT_TRUE(rewriteMapUri("h", "2", "profile-123123").isOk());
    EXPECT_EQ("map_uri=https://h:2\n", readText(path));

    // A newline in the host or a space in the port is refused, and the file from the step before
    // stays as it was.
    for (const auto& [host, port] : {std::pair {"h\nmap_uri=evil", "1"}, {"h", "1 2"}})
        EXPECT_EQ(FileStatus::InvalidArgument, rewriteMapUri(host, port, "profile-123123").code) << host << port;
    EXPECT_EQ("map_uri=https://h:2\n", readText(path));
}

TEST_F(ProfileSettings, MapUriFileOfANewProfile)
{
    struct Case {
        std::string host;
        int port;
        std::string content;
    };
    // Ports 0 and 65536 both give a URI with no port part, and an empty host gives an empty value.
    const Case cases[] = {
        {"10.0.0.5", 9001, "map_uri=https://10.0.0.5:9001\n"},
        {"h", 0, "map_uri=https://h\n"},
        {"h", 65536, "map_uri=https://h\n"},
        {"", 9001, "map_uri=\n"},
    };
    const std::string path = profilePathOf("profile-123123", "mapconfig.static");
    for (const Case& c : cases) {
        FileResult status;
        // Each call replaces the whole file, since each case expects only its own line.
        ASSERT_TRUE(writeMapUriFile(status, record, c.host, c.port).isOk()) << c.host;
        EXPECT_EQ(c.content, readText(path));
    }
    EXPECT_EQ(0640u, modeOf(path));
}

TEST_F(ProfileSettings, BothLogLevelKeysAreSet)
{
    const std::string nodrik = profilePathOf("profile-123123", "nodrik.conf");
    writeFile(nodrik, "device_ip=10.0.0.1\nlog_level=info\n", 0600);
    ASSERT_TRUE(setProfileLogLevel("profile-123123", "warning").isOk());
    // The existing log_level line is rewritten and an idcore.log_level line is appended, so both
    // keys hold the same value while the owner-only mode is kept.
    EXPECT_EQ("device_ip=10.0.0.1\nlog_level=warning\nidcore.log_level=warning\n", readText(nodrik));
    EXPECT_EQ(0600u, modeOf(nodrik));
}

TEST_F(ProfileSettings, UsableNetworksLeaveOutLoopbackTapAndLinkLocal)
{
    // Runs ip with the given words and fails unless it exits with status zero; an ASSERT inside a
    // lambda returns only from the lambda.
    auto ip = [](std::vector<std::string> words) {
        words.insert(words.begin(), "ip");
        ASSERT_EQ(0, testsupport::runProgram(words).exitStatus);
    };
    ip({"link", "add", "v0", "type", "veth", "peer", "name", "tap0"});
    ip({"link", "add", "v1", "type", "veth", "peer", "name", "v2"});
    ip({"addr", "add", "10.1.2.3/24", "dev", "v0"});
    // v0 also gets a link-local address, yet the expected list shows v0 only once, for its other
    // address.
    ip({"addr", "add", "169.254.10.1/16", "dev", "v0"});
    // tap0 gets an address, yet the expected list leaves it out.
    ip({"addr", "add", "10.9.9.9/24", "dev", "tap0"});
    ip({"addr", "add", "10.4.4.4/24", "dev", "v2"});
    // Two addresses on v2 give two entries, so the list holds one name per usable address rather
    // than one per device.
    ip({"addr", "add", "10.4.5.4/24", "dev", "v2"});

    StringList networks;
    ASSERT_TRUE(read_networks(networks));
    std::vector<std::string> names;
    for (int i = 0; i < networks.size(); ++i)
        names.push_back(networks.at(i));
    // Sorted because the order of the list is not part of what is checked.
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string> {"v0", "v2", "v2"}), names);

    // Deleting one end of a veth pair also removes its peer, so these two calls remove all four
    // links.
    ip({"link", "del", "v0"});
    ip({"link", "del", "v1"});
}

} // namespace
