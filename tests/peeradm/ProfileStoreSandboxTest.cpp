/*
 * Runs the peeradm command line inside the sandboxed store and checks its printed output, the
 * profile directories and marker files it leaves, and the init-system calls it records. Each test
 * seeds profiles with makeProfile, makeActive and the .factory template, then compares the output
 * of out(...) word for word. The suite covers create, listing, details, delete, rename and
 * activate, the rules that keep dir= selectors inside the store and away from links, and a race in
 * which many processes create one name at once.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "PeeradmSandbox.h"

using namespace peeradmtest;

namespace {

// Expected output when a name or dir= selector resolves to no profile.
const char* kNotFound = "status_text: profile not found\nstatus_code: 0x12001001\n";
// Expected output for a refused argument, such as a marker name or a dir= path leading out of the
// store.
const char* kInvalidArgument = "status_text: invalid argument\nstatus_code: 0x10000003\n";

class ProfileStore : public ProfileStoreTest {
protected:
    // Path of a file inside the store's .factory template, the source that create copies from.
    static std::string factory(const std::string& file) { return std::string(kStore) + ".factory/" + file; }
};

TEST_F(ProfileStore, CreateMakesAProfileFromTheTemplate)
{
    // Seeds the template: top-level files and ca-certs are expected in the new profile, extras is
    // expected to be left out, and the link's content must be readable there.
    writeFile(factory("hip.conf"), "port=10500\n", 0600);
    writeFile(factory("nodrik.conf"), "device_ip=10.1.0.7\ndevice_mask=255.255.0.0\nlog_level=info\n", 0600);
    writeFile(factory("dataplane.conf"), "{}\n");
    writeFile(factory("ca-certs/root.pem"), "root\n");
    writeFile(factory("extras/skipped"), "not copied\n");
    std::filesystem::create_symlink("dataplane.conf", factory("dataplane.link"));

    // Create prints the new profile's details, filled from the template's nodrik.conf and the
    // ostrel argument, with network auto and an empty deviceID, then the name once more.
    EXPECT_EQ("profile_dir: profile-123123\n"
              "profile_name: office\n"
              "network: auto\n"
              "deviceID: \n"
              "overlay_device_ip: 10.1.0.7\n"
              "overlay_mask: 255.255.0.0\n"
              "ostrel: 10.0.0.5:9001\n"
              "log_level: info\n"
              "profile_name: office\n",
              out({"profile", "create", "office", "ostrel=10.0.0.5:9001"}));

    const std::string dir = profilePathOf("profile-123123");
    EXPECT_EQ(0755u, modeOf(dir));
    EXPECT_EQ("office\n", readText(dir + "/profile_name"));
    // The ostrel argument becomes map_uri with https added, and hip.conf gets
    // master_interface=auto appended after the template text.
    EXPECT_EQ("map_uri=https://10.0.0.5:9001\n", readText(dir + "/mapconfig.static"));
    EXPECT_EQ("port=10500\nmaster_interface=auto\n", readText(dir + "/hip.conf"));
    EXPECT_EQ(0600u, modeOf(dir + "/nodrik.conf"));
    EXPECT_EQ("{}\n", readText(dir + "/dataplane.link"));
    EXPECT_EQ("root\n", readText(dir + "/ca-certs/root.pem"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/extras"));
    // Made, not activated.
    EXPECT_FALSE(std::filesystem::exists(std::string(kStore) + ".current"));
    // No init call is made, because the profile is only created.
    EXPECT_EQ("", init.calls());

    // A second create of a taken name gets '#2' and the next directory number; --quiet leaves only
    // the name line.
    EXPECT_EQ("profile_name: office#2\n", out({"profile", "create", "office", "ostrel=h", "--quiet"}));
    EXPECT_EQ("office#2\n", readText(profilePathOf("profile-123124", "profile_name")));
}

TEST_F(ProfileStore, CreateWithATakenNameThatMayNotChangeLeavesNothingBehind)
{
    makeProfile("profile-123123", "office");
    // With allow_rename=false a taken name fails and no second directory is left behind.
    EXPECT_EQ("status_text: application error\nstatus_code: 0x12000001\n",
              out({"profile", "create", "office", "ostrel=h", "allow_rename=false"}));
    EXPECT_FALSE(std::filesystem::exists(profilePathOf("profile-123124")));

    // A newline in the name is refused before any directory is made.
    EXPECT_EQ("status_text: invalid argument (invalid profile name)\nstatus_code: 0x10000003\n",
              out({"profile", "create", "new\nline", "ostrel=h"}));
    EXPECT_FALSE(std::filesystem::exists(profilePathOf("profile-123124")));
}

TEST_F(ProfileStore, CreateWithActivateMakesItActiveAndStartsTheDaemon)
{
    // An empty name becomes 'profile'; activate writes .current with mode 0644 and starts hip
    // through systemctl.
    EXPECT_EQ("profile_name: profile\n", out({"profile", "create", "", "ostrel=h:1", "activate", "--quiet"}));
    EXPECT_EQ("profile-123123\n", current());
    EXPECT_EQ(0644u, modeOf(std::string(kStore) + ".current"));
    EXPECT_EQ("systemctl start hip\n", init.calls());
}

TEST_F(ProfileStore, ConcurrentCreatesOfOneNameLeaveOneProfile)
{
    writeFile(factory("hip.conf"), "port=10500\n");
    // Twelve creators per round over ten rounds give a race many chances to show.
    constexpr int kCreators = 12;
    for (int round = 0; round < 10; ++round) {
        int gate[2];
        ASSERT_EQ(0, ::pipe(gate));
        std::vector<pid_t> creators;
        for (int i = 0; i < kCreators; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // All start together when the gate closes.
                ::close(gate[1]);
                char byte;
                // read returns 0 only once every write end is closed, including each child's own
                // copy, which is why each child closes gate[1] first; until then it blocks.
                while (::read(gate[0], &byte, 1) > 0) {}
                // A child exits 0 only if its create printed exactly the success line.
                const auto result =
                    runPeeradm({"profile", "create", "office", "ostrel=h", "allow_rename=false", "--quiet"});
                ::_exit(result.out == "profile_name: office\n" ? 0 : 1);
            }
            creators.push_back(pid);
        }
        ::close(gate[0]);
        ::close(gate[1]);
        int created = 0;
        for (pid_t pid : creators) {
            int status = 0;
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
            // A child counts as a creator only if it exited normally with status 0.
            created += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
        }
        // Exactly one create wins, and the listing shows a single office with no active profile.
        EXPECT_EQ(1, created) << "round " << round;
        EXPECT_EQ("office\ncurrent_name: \n", out({"list", "profiles"})) << "round " << round;
        // Every directory a creator could have taken is removed, so each round starts with no
        // profiles.
        std::filesystem::remove_all(profilePathOf("profile-123123"));
        for (int n = 123124; n < 123124 + kCreators; ++n)
            std::filesystem::remove_all(profilePathOf("profile-" + std::to_string(n)));
    }
}

TEST_F(ProfileStore, ListingSortsByNameAndMakesNamesUnique)
{
    // Two profiles share 'office', one directory has no profile_name file, and the active profile
    // is the second office.
    makeProfile("profile-123125", "profile#2");
    makeProfile("profile-123123", "office");
    makeProfile("profile-123124", "office");
    std::filesystem::create_directories(profilePathOf("profile-123126"));
    makeActive("profile-123124");

    // Listing sorts by name, turns the duplicate into 'office#2', names the nameless directory
    // 'profile', and writes those names into the profile_name files, as the next two checks read
    // back.
    EXPECT_EQ("office\noffice#2\nprofile\nprofile#2\ncurrent_name: office#2\n", out({"list", "profiles"}));
    EXPECT_EQ("office#2\n", readText(profilePathOf("profile-123124", "profile_name")));
    EXPECT_EQ("profile\n", readText(profilePathOf("profile-123126", "profile_name")));

    // The verbose form keeps name order, not directory order, and quotes each name after its
    // directory.
    EXPECT_EQ("method: list profiles\n"
              "status_text: success\n"
              "status_code: 0x00000001\n"
              "profile-123123\t'office'\n"
              "profile-123124\t'office#2'\n"
              "profile-123126\t'profile'\n"
              "profile-123125\t'profile#2'\n"
              "current_dir: profile-123124\n"
              "current_name: office#2\n"
              "root_dir: /etc/qvr/profiles/\n",
              out({"list", "profiles", "--verbose"}));
}

TEST_F(ProfileStore, DetailsOfTheActiveProfileTheTemplateAndByName)
{
    // With no active profile, .current is not found.
    EXPECT_EQ(kNotFound, out({"profile", "details", ".current"}));

    writeFile(factory("mapconfig.static"), "map_uri=https://ostrel.example:443\n");
    writeFile(factory("nodrik.conf"), "log_level=debug\n");
    // The template can be shown directly, and both its directory and its name are '.factory'.
    EXPECT_EQ("profile_dir: .factory\nprofile_name: .factory\nnetwork: \ndeviceID: \noverlay_device_ip: \n"
              "overlay_mask: \nostrel: ostrel.example:443\nlog_level: debug\n",
              out({"profile", "details", ".factory"}));

    makeProfile("profile-123123", "office");
    writeFile(profilePathOf("profile-123123", "device_id"), "dev-7\n");
    makeActive("profile-123123");
    const std::string office = "profile_dir: profile-123123\nprofile_name: office\nnetwork: \ndeviceID: dev-7\n"
                               "overlay_device_ip: \noverlay_mask: \nlog_level: \n";
    // An empty name, '.current', '--active', the display name and the dir= form all resolve to the
    // same active profile; the expected text has no ostrel line.
    for (const char* name : {"", ".current", "--active", "office", "dir=profile-123123"})
        EXPECT_EQ(office, out({"profile", "details", name})) << name;
    // Name matching is case-sensitive.
    EXPECT_EQ(kNotFound, out({"profile", "details", "Office"}));
}

TEST_F(ProfileStore, DirectoryNamesNeverLeaveTheStore)
{
    std::filesystem::create_directories("/etc/qvr/outside");
    makeProfile("profile-123123", "office");
    // Each selector climbs upward, is absolute, names the template, is empty or is '..'; all are
    // refused as invalid arguments.
    const std::vector<std::vector<std::string>> refused = {
        {"profile", "delete", "dir=../../x"},   {"profile", "delete", "dir=../outside"},
        {"profile", "details", "dir=../x"},     {"profile", "details", "dir=../outside"},
        {"profile", "details", "dir=/etc/qvr"}, {"profile", "activate", "dir=.factory"},
        {"profile", "details", "dir="},         {"profile", "rename", "dir=..", "new_name=x"},
    };
    for (const auto& words : refused)
        EXPECT_EQ(kInvalidArgument, out(words)) << words[1] << " " << words[2];
    // A well-formed dir= that does not exist is not found rather than invalid.
    EXPECT_EQ(kNotFound, out({"profile", "details", "dir=profile-999999"}));
    // The outside directory got no profile_name and was not deleted.
    EXPECT_FALSE(std::filesystem::exists("/etc/qvr/outside/profile_name"));
    EXPECT_TRUE(std::filesystem::exists("/etc/qvr/outside"));
    EXPECT_TRUE(std::filesystem::exists(profilePathOf("profile-123123")));
    std::filesystem::remove_all("/etc/qvr/outside");
}

TEST_F(ProfileStore, ALinkInTheStoreIsNoProfileAndItsTargetStaysUntouched)
{
    testsupport::TempDir victim;
    // Fills a directory outside the store with files a profile holds; the link named evil inside
    // the store points at it.
    for (const char* file : {"hip.conf", "hipvars.txt", "sadb.state", "peers", "ca-certs/ca.pem",
                             "customer-certs/customer.pem", "peer_certs/peer.pem", "hip.log"})
        victim.write(file, "kept\n");
    std::filesystem::create_symlink(victim.path(), profilePathOf("evil"));
    makeProfile("profile-123123", "office");
    // Snapshot of the target taken before any command runs, compared at the end.
    const auto before = treeSnapshot(victim.path());

    // Each command that takes dir= must treat the link as no profile and report not found.
    const std::vector<std::vector<std::string>> byDir = {
        {"profile", "details", "dir=evil"},
        {"profile", "delete", "dir=evil"},
        {"support", "reset", "dir=evil"},
        {"profile", "activate", "dir=evil"},
        {"profile", "rename", "dir=evil", "new_name=x"},
        {"profile", "modify", "dir=evil", "network=eth1"},
        {"list", "log", "dir=evil"},
    };
    for (const auto& words : byDir)
        EXPECT_EQ(kNotFound, out(words)) << words[1] << " " << words[2];

    // Named as the active profile it is no profile either.
    makeActive("evil");
    for (const char* command : {"details", "delete"})
        EXPECT_EQ(kNotFound, out({"profile", command, "--active"})) << command;
    // An empty name selects the active profile, which here is the link, so it is not found either.
    EXPECT_EQ(kNotFound, out({"support", "reset", ""}));
    // The listing must begin with office and then the current_name line, so the link is neither
    // listed nor reported as current.
    EXPECT_EQ(0u, out({"list", "profiles"}).find("office\ncurrent_name: ")) << "the link is listed";

    // The target's files are unchanged, the link itself is still there, and no daemon call was
    // made.
    EXPECT_EQ(before, treeSnapshot(victim.path()));
    EXPECT_TRUE(std::filesystem::is_symlink(profilePathOf("evil")));
    EXPECT_EQ("", init.calls());
}

TEST_F(ProfileStore, DeleteRefusesTheMarkersAndTheRunningProfile)
{
    makeProfile("profile-123123", "office");
    makeActive("profile-123123");
    // Marks the active profile as running, so deleting it by name must be refused.
    daemonStatus("profile-123123", 1);
    EXPECT_EQ(kInvalidArgument, out({"profile", "delete", ".current"}));
    EXPECT_EQ(kInvalidArgument, out({"profile", "delete", ".factory"}));
    EXPECT_EQ("status_text: command cannot be executed while the profile is running\nstatus_code: 0x12001002\n",
              out({"profile", "delete", "office"}));
    EXPECT_TRUE(std::filesystem::exists(profilePathOf("profile-123123", "profile_name")));
    EXPECT_TRUE(std::filesystem::exists(std::string(kStore) + ".factory"));
}

TEST_F(ProfileStore, DeletingTheActiveProfileActivatesTheFirstListed)
{
    // Names are chosen so that alpha sorts first although its directory is not the lowest number.
    makeProfile("profile-123123", "zeta");
    makeProfile("profile-123124", "alpha");
    makeProfile("profile-123125", "office");
    writeFile(profilePathOf("profile-123125", "ca-certs/ca.pem"), "ca\n");
    makeActive("profile-123125");

    // Deleting the active profile removes its whole directory, subdirectories included, and points
    // .current at the first name in list order without any daemon call.
    EXPECT_EQ("", out({"profile", "delete", "office"}));
    EXPECT_FALSE(std::filesystem::exists(profilePathOf("profile-123125")));
    EXPECT_EQ("profile-123124\n", current());
    EXPECT_EQ("", init.calls());

    // A profile that is not the active one goes without touching ".current".
    writeFile(profilePathOf("profile-123124", "hip.conf"), "master_interface=auto\n");
    EXPECT_EQ("", out({"profile", "delete", "zeta"}));
    EXPECT_EQ("profile-123124\n", current());
}

TEST_F(ProfileStore, DeletingTheLastProfileMakesAFreshActiveOne)
{
    writeFile(factory("hip.conf"), "port=10500\n");
    makeProfile("profile-123124", "office");
    makeActive("profile-123124");

    EXPECT_EQ("", out({"profile", "delete", "office"}));
    // With nothing left, a fresh 'profile' is made from the template in the lowest directory
    // number, with an empty map_uri, and made active.
    EXPECT_EQ("profile\n", readText(profilePathOf("profile-123123", "profile_name")));
    EXPECT_EQ("port=10500\n", readText(profilePathOf("profile-123123", "hip.conf")));
    EXPECT_EQ("map_uri=\n", readText(profilePathOf("profile-123123", "mapconfig.static")));
    EXPECT_FALSE(std::filesystem::exists(profilePathOf("profile-123124")));
    EXPECT_EQ("profile-123123\n", current());
    EXPECT_EQ("profile\ncurrent_name: profile\n", out({"list", "profiles"}));
}

TEST_F(ProfileStore, RenameTakesOnlyAFreeUsableName)
{
    makeProfile("profile-123123", "office");
    makeProfile("profile-123124", "lab");
    const std::string invalidName = "status_text: invalid argument (invalid profile name)\nstatus_code: 0x10000003\n";
    // Refused: the name it already has, a name another profile holds, a marker name, and a name
    // with a newline.
    EXPECT_EQ(invalidName, out({"profile", "rename", "office", "new_name=office"}));
    EXPECT_EQ(invalidName, out({"profile", "rename", "office", "new_name=lab"}));
    EXPECT_EQ(invalidName, out({"profile", "rename", "office", "new_name=.factory"}));
    EXPECT_EQ(invalidName, out({"profile", "rename", "office", "new_name=home\nsecond"}));
    EXPECT_EQ("status_text: invalid argument (profile name not provided)\nstatus_code: 0x10000003\n",
              out({"profile", "rename", "office", "new_name="}));
    // Renaming an unknown profile is not found, and office keeps its name.
    EXPECT_EQ(kNotFound, out({"profile", "rename", "home", "new_name=x"}));
    EXPECT_EQ("office\n", readText(profilePathOf("profile-123123", "profile_name")));

    // Spaces inside the new name are allowed.
    EXPECT_EQ("profile_name: home office\n", out({"profile", "rename", "office", "new_name=home office"}));
    EXPECT_EQ("home office\n", readText(profilePathOf("profile-123123", "profile_name")));
}

TEST_F(ProfileStore, ActivateSwitchesTheDaemonToTheProfile)
{
    makeProfile("profile-123123", "office");
    makeProfile("profile-123124", "lab");
    makeActive("profile-123123");
    daemonStatus("profile-123123", 1);

    // Switching away from a running profile stops hip, then starts it again, and writes .current
    // with mode 0644.
    EXPECT_EQ("profile_name: lab\n", out({"profile", "activate", "lab", "sys=systemd"}));
    EXPECT_EQ("profile-123124\n", current());
    EXPECT_EQ(0644u, modeOf(std::string(kStore) + ".current"));
    EXPECT_EQ("systemctl stop hip\nsystemctl start hip\n", init.calls());

    // Active but stopped: only a start. Active and running: nothing.
    init.clearCalls();
    EXPECT_EQ("profile_name: lab\n", out({"profile", "activate", "lab"}));
    EXPECT_EQ("systemctl start hip\n", init.calls());
    init.clearCalls();
    daemonStatus("profile-123124", 1);
    EXPECT_EQ("profile_name: lab\n", out({"profile", "activate", "--active"}));
    EXPECT_EQ("", init.calls());
}

TEST_F(ProfileStore, ActivateReportsAFailedStart)
{
    makeProfile("profile-123123", "office");
    // The stubbed init exits with 1, so the start fails, yet .current has already been switched.
    init.exitWith("1");
    EXPECT_EQ("status_text: child process returned nonzero exit code\nstatus_code: 0x16001001\n",
              out({"profile", "activate", "office"}));
    EXPECT_EQ("profile-123123\n", current());
}

TEST_F(ProfileStore, ActivateNeedsTheSuperuser)
{
    makeProfile("profile-123123", "office");
    makeProfile("profile-123124", "lab");
    makeActive("profile-123123");
    // With the superuser probe returning false, activate is refused and neither .current nor the
    // daemon is touched.
    setSuperuserProbe([] { return false; });
    EXPECT_EQ("status_text: authentication error (peeradm requires sudo for this command)\n"
              "status_code: 0x12000002\n",
              out({"profile", "activate", "lab"}));
    EXPECT_EQ("profile-123123\n", current());
    EXPECT_EQ("", init.calls());
}

} // namespace
