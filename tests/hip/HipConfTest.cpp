/*
 * Reads hip.conf text into the process-wide HCNF record and checks what it ends up holding: the
 * defaults, the rule each key is held to, the HIP and ESP transform lists and the suites offered
 * when a list is empty, the LSI prefix, and which file is read. Each test starts and ends on
 * hip_conf_defaults, so no value read here reaches another test. Files are written into a
 * temporary directory, and a log recorder collects the engine's lines so that a test can match a
 * whole WARNING, ERROR or INFO line. The table-driven tests go back to defaults and clear the log
 * before each case, so every case is judged from the same starting point.
 */
#include "hip/hip_conf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hip/hip_hi.h"
#include "support/NkLogRecorder.h"
#include "support/TempDir.h"

namespace {

class HipConf : public ::testing::Test {
protected:
    // HCNF is process-wide, so it is reset both before and after each test to keep values read
    // here from reaching other tests.
    void SetUp() override { hip_conf_defaults(&HCNF); }
    void TearDown() override { hip_conf_defaults(&HCNF); }

    // Reads a hip.conf of these lines into HCNF.
    int read(const std::string& text) { return read_conf_file(&HCNF, dir.write("hip.conf", text).c_str()); }

    // dir.write creates a file under the test's own directory and returns its path; dir.file only
    // names a path, which is how absent.conf stays missing.
    testsupport::TempDir dir;
    testsupport::NkLogRecorder log;
};

TEST_F(HipConf, RecordStartsAtTheDefaults)
{
    // A default-constructed hip_conf must already hold the same values that hip_conf_defaults
    // writes.
    hip_conf fresh;
    EXPECT_EQ(fresh.max_hits, 1024);
    EXPECT_EQ(fresh.cookie_lifetime, 39);
    EXPECT_EQ(fresh.send_hi_name, 1);
    EXPECT_EQ(fresh.dh_group, 3);
    EXPECT_EQ(fresh.enable_xdp, 1);
    EXPECT_EQ(fresh.udp_port, 10500);
    EXPECT_EQ(fresh.overlay_mtu, 65535);
    EXPECT_EQ(fresh.sadb_save_interval, 10);
    EXPECT_EQ(fresh.icmp_timeout, 1); // a restarted peer is told of lost SAs
    EXPECT_EQ(fresh.sa_stats_window.load(), 300);
    EXPECT_EQ(fresh.conf_filename[0], '\0');
    EXPECT_EQ(hip_conf_transforms(&fresh).hip, hip_transform_list {});
    // The LSI prefix byte defaults to 1, which is why an own LSI built from a HIT starts with 1 in
    // HipHiTest.
    EXPECT_EQ(hip_lsi_prefix_byte(&fresh), 1);
    EXPECT_EQ(hip_lsi_prefix_value(&fresh), 1u);

    // Both a plain field and an atomic one are changed, to show that hip_conf_defaults resets both
    // kinds.
    HCNF.max_hits = 2;
    HCNF.relay_probe_interval.store(40);
    hip_conf_defaults(&HCNF);
    EXPECT_EQ(HCNF.max_hits, 1024);
    EXPECT_EQ(HCNF.relay_probe_interval.load(), 0);
}

TEST_F(HipConf, KeyRules)
{
    // Each case gives a hip.conf body, a getter for the field it sets, the value expected after
    // reading, and either the whole WARNING line expected or nullptr when no warning may appear.
    struct Case {
        const char* file;
        std::function<int()> field;
        int expected;
        const char* logged; // whole log line, or none
    };
    // The cases show: a relay probe interval of 5 is refused and the field stays 0, while 6 is
    // kept; a handoff interval equal to the probe interval (30) is refused, while 31 is kept; a
    // trailing "# comment" is ignored; a bad number or an out-of-range udp_port or dh_group keeps
    // the default; an unknown key is skipped without a warning and the lines after it are still
    // read.
    const Case cases[] = {
        {"relay_probe_interval=5\n", [] { return HCNF.relay_probe_interval.load(); }, 0,
         "WARNING read_conf_file(): Invalid relay probe interval '5'"},
        {"relay_probe_interval=6\n", [] { return HCNF.relay_probe_interval.load(); }, 6, nullptr},
        {"relay_probe_interval=30\nrelay_handoff_interval=30\n", [] { return HCNF.relay_handoff_interval; }, 0,
         "WARNING read_conf_file(): Invalid relay handoff interval '30'"},
        {"relay_probe_interval=30\nrelay_handoff_interval=31\n", [] { return HCNF.relay_handoff_interval; }, 31,
         nullptr},
        {"peer_autoconnect_interval=1\n", [] { return HCNF.peer_autoconnect_interval; }, 0,
         "WARNING read_conf_file(): Invalid peer autoconnect interval '1'"},
        {"send_hi_name=yesterday\n", [] { return HCNF.send_hi_name; }, 1, nullptr},
        {"send_hi_name=YES\n", [] { return HCNF.send_hi_name; }, 0, nullptr},
        {"enable_xdp=no\n", [] { return HCNF.enable_xdp; }, 0, nullptr},
        {"max_hits=7 # comment\n", [] { return HCNF.max_hits; }, 7, nullptr},
        {"failure_timeout=soon\n", [] { return HCNF.failure_timeout; }, 25,
         "WARNING read_conf_file(): Invalid value for failure_timeout 'soon', keeping 25"},
        {"udp_port=70000\n", [] { return static_cast<int>(HCNF.udp_port); }, 10500,
         "WARNING read_conf_file(): Invalid value for udp_port '70000', keeping 10500"},
        {"udp_port=40000\n", [] { return static_cast<int>(HCNF.udp_port); }, 40000, nullptr},
        {"dh_group=259\n", [] { return static_cast<int>(HCNF.dh_group); }, 3,
         "WARNING read_conf_file(): Invalid value for dh_group '259', keeping 3"},
        {"unknown_key=1\nmsl=9\n", [] { return HCNF.msl; }, 9, nullptr},
    };
    // Defaults are restored and the log cleared for each case, so every expectation is measured
    // from the same starting record.
    for (const Case& c : cases) {
        hip_conf_defaults(&HCNF);
        log.clear();
        ASSERT_EQ(read(c.file), 0) << c.file;
        EXPECT_EQ(c.field(), c.expected) << c.file;
        std::vector<std::string> problems = log.at("WARNING");
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << c.file;
        else
            EXPECT_TRUE(problems.empty()) << c.file << ": " << problems.front();
    }
}

TEST_F(HipConf, TransformListsFillFromTheFront)
{
    // Entries keep their file order, and a space after a comma is accepted ("9, 1").
    ASSERT_EQ(read("hip_sa_transforms=1,3\nesp_sa_transforms=9, 1\n"), 0);
    hip_transforms lists = hip_conf_transforms(&HCNF);
    EXPECT_EQ(lists.hip, (hip_transform_list {1, 3}));
    EXPECT_EQ(lists.esp, (hip_transform_list {9, 1}));
    // The INFO line gives the first entry of the HIP list and then the first entry of the ESP
    // list.
    EXPECT_TRUE(log.has("INFO Preferred transform is 1 9"));
}

TEST_F(HipConf, TransformListStopsAtABadToken)
{
    // The bad token "x3" ends the HIP list after 1, so the valid 5 after it is lost too; the ESP
    // list of 14 keeps its first 13 and warns about the 14th.
    ASSERT_EQ(read("hip_sa_transforms=1,x3,5\nesp_sa_transforms=1,2,3,4,5,6,7,8,9,10,11,12,13,14\n"), 0);
    hip_transforms lists = hip_conf_transforms(&HCNF);
    EXPECT_EQ(lists.hip, (hip_transform_list {1}));
    EXPECT_EQ(lists.esp, (hip_transform_list {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_TRUE(log.has("WARNING read_conf_file(): Invalid transform 'x3' in hip_sa_transforms, list ends before it"));
    EXPECT_TRUE(log.has("WARNING read_conf_file(): More than 13 transforms in esp_sa_transforms, ignoring '14'"));
}

TEST_F(HipConf, EmptyTransformListOffersTheDefaultRowAtStart)
{
    // The suites offered when a list is empty after hip_read_settings.
    const hip_transform_list fallback {7, 8, 1};
    struct Case {
        const char* file; // nullptr: no hip.conf at all
        hip_transform_list esp;
        hip_transform_list hip;
        // Each list that falls back logs one such INFO line, so the count is 0, 1 or 2.
        int infoLines; // "No ... offering the default suites 7,8,1"
    };
    // With no file, or a file that sets neither key, both lists fall back. A HIP list whose first
    // token is bad ends up empty and also falls back, while its ESP list is read as given.
    const Case cases[] = {
        {nullptr, fallback, fallback, 2},
        {"udp_port=10500\n", fallback, fallback, 2},
        {"esp_sa_transforms=11\n", {11}, fallback, 1},
        {"hip_sa_transforms=x9\nesp_sa_transforms=9,10\n", {9, 10}, fallback, 1},
        {"hip_sa_transforms=5\nesp_sa_transforms=5\n", {5}, {5}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        hip_conf_defaults(&HCNF);
        log.clear();
        const std::string path = c.file ? dir.write("hip.conf", c.file) : dir.file("absent.conf");
        // hip_read_settings takes no path; it reads the file named in conf_filename.
        snprintf(HCNF.conf_filename, sizeof HCNF.conf_filename, "%s", path.c_str());
        hip_read_settings(&HCNF);
        const hip_transforms lists = hip_conf_transforms(&HCNF);
        EXPECT_EQ(lists.esp, c.esp);
        EXPECT_EQ(lists.hip, c.hip);
        const std::vector<std::string> lines = log.at("INFO");
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.find("offering the default suites 7,8,1") != std::string::npos;
                                }),
                  c.infoLines);
        // When the ESP list falls back, its own INFO line is checked word for word.
        if (c.esp == fallback) {
            EXPECT_TRUE(log.has("INFO No esp_sa_transforms in hip.conf, offering the default suites 7,8,1"));
        }
    }
}

TEST_F(HipConf, SuiteListText)
{
    // The same comma text parser used for the file lists, with the same cap of 13 entries; an
    // empty string gives an empty list.
    EXPECT_EQ(hip_suite_list("7,8,1"), (hip_transform_list {7, 8, 1}));
    EXPECT_EQ(hip_suite_list("12,11,10,9"), (hip_transform_list {12, 11, 10, 9}));
    EXPECT_EQ(hip_suite_list(""), hip_transform_list {});
    EXPECT_EQ(hip_suite_list("1,2,3,4,5,6,7,8,9,10,11,12,13,14"),
              (hip_transform_list {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST_F(HipConf, PublishedTransformListsAreReadWhole)
{
    hip_transforms lists {};
    lists.esp = {7};
    lists.hip = {9, 8};
    // Publishing stores both lists together, and the read that follows returns both whole.
    hip_conf_publish_transforms(&HCNF, lists);
    hip_transforms read_back = hip_conf_transforms(&HCNF);
    EXPECT_EQ(read_back.esp, lists.esp);
    EXPECT_EQ(read_back.hip, lists.hip);
}

TEST_F(HipConf, LsiPrefixOutsideItsFirstByteIsReportedAndKept)
{
    // Only the first byte of the prefix address is kept; an address with more bits set is reported
    // as an error but not refused.
    ASSERT_EQ(read("lsi_prefix=10.1.0.0\n"), 0);
    EXPECT_TRUE(log.has("ERROR LSI prefix not an 8-bit network address 10.1.0.0"));
    EXPECT_EQ(hip_lsi_prefix_byte(&HCNF), 10);

    hip_hit hit {0x20, 0x01, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0xef};
    // The LSI is the prefix byte followed by the last three HIT bytes: 10, then 0xab = 171, 0xcd =
    // 205, 0xef = 239.
    hip_lsi lsi = lsi_from_hit(hit);
    char text[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &lsi, text, sizeof text), "10.171.205.239");
    // The prefix tests match no address while the prefix is not clean.
    EXPECT_FALSE(lsi_in_prefix(10));
    // peer_lsi, given the LSI built from the same HIT, returns that same address.
    EXPECT_EQ(peer_lsi(lsi, hit).s_addr, lsi.s_addr) << "rebuilt again from the same HIT";
}

TEST_F(HipConf, LsiPrefixErrors)
{
    // An IPv6 prefix is refused with an error naming its address family; the file itself still
    // reads without failure.
    ASSERT_EQ(read("lsi_prefix=fd00::\n"), 0);
    EXPECT_TRUE(log.has("ERROR Invalid LSI prefix address family AF_INET6"));
    log.clear();
    ASSERT_EQ(read("lsi_prefix=ten\n"), 0);
    EXPECT_TRUE(log.has("ERROR Invalid LSI prefix address 'ten'"));
}

TEST_F(HipConf, MissingFileKeepsTheDefaults)
{
    snprintf(HCNF.conf_filename, sizeof HCNF.conf_filename, "%s", dir.file("absent.conf").c_str());
    // A missing file gives -1, but hip_read_settings still accepts the configuration and leaves
    // the defaults in place.
    EXPECT_EQ(hip_read_settings(&HCNF), -1);
    EXPECT_TRUE(log.has("WARNING Problem with configuration file, using defaults."));
    EXPECT_TRUE(hip_config_accepted());
    EXPECT_EQ(HCNF.max_hits, 1024);

    // read_conf_file on its own also returns -1 for a missing file.
    EXPECT_EQ(read_conf_file(&HCNF, dir.file("absent.conf").c_str()), -1);
}

TEST_F(HipConf, GivenFileIsUsed)
{
    std::string path = dir.write("mine.conf", "max_hits=3\n");
    snprintf(HCNF.conf_filename, sizeof HCNF.conf_filename, "%s", path.c_str());
    EXPECT_EQ(hip_read_settings(&HCNF), 0);
    EXPECT_EQ(HCNF.max_hits, 3);
    // The file in use is logged after a tab.
    EXPECT_TRUE(log.has("INFO Using configuration file:\t" + path));
}

} // namespace
