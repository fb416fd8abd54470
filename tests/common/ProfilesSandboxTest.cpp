// Runs in the test sandbox: /etc/qvr and /tmp/lock are private tmpfs folders.
#include "common/Profiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileLock.h"
#include "common/FileUtils.h"
#include "common/KeyValueFile.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

using namespace FileUtils;
using testsupport::readFile;

namespace {

// Store root that every expected path below is built from; the trailing slash lets names be
// appended directly.
const std::string kRoot = "/etc/qvr/profiles/";

// Gives each test an empty profile store: SetUp deletes any leftover tree and recreates it, and
// TearDown deletes it again.
class ProfileStore : public testing::Test {
protected:
    void SetUp() override
    {
        removeTree("/etc/qvr/profiles");
        ASSERT_TRUE(makeDir("/etc/qvr/profiles", 0755).isOk());
    }
    void TearDown() override { removeTree("/etc/qvr/profiles"); }

    // A profile directory, with a profile_name file when a name is given.
    static void makeProfile(const std::string& dirName, std::optional<std::string> nameFile = std::nullopt)
    {
        // An ASSERT inside a void helper only returns from the helper; the test carries on but is
        // marked failed.
        ASSERT_TRUE(makeDir(kRoot + dirName, 0755).isOk());
        if (nameFile) {
            ASSERT_TRUE(writeTextFile(kRoot + dirName + "/profile_name", *nameFile, false).isOk());
        }
    }

    static void writeCurrent(const std::string& content)
    {
        ASSERT_TRUE(writeTextFile(kRoot + ".current", content, false).isOk());
    }
};

// Renders each entry as displayName(dirName), e.g. Home#2(b), so both names and order compare as
// one vector.
std::vector<std::string> described(const ProfileList& list)
{
    std::vector<std::string> out;
    for (const ProfileInfo& p : list)
        out.push_back(p.displayName + "(" + p.dirName + ")");
    return out;
}

mode_t profileFileMode(const std::string& path)
{
    // Zero-initialised, so a failed stat gives mode 0 and the comparison fails instead of reading
    // garbage.
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps only the permission and special bits, dropping the file-type bits, so results compare
    // with literals such as 0644.
    return st.st_mode & 07777;
}

} // namespace

TEST_F(ProfileStore, ListingMakesDisplayNamesUniqueAndSortsThem)
{
    makeProfile("a", "Home\n");
    makeProfile("b", "Home\n");
    // c has no name file and d holds only whitespace: both get the default name profile, numbered
    // like duplicates.
    makeProfile("c");
    makeProfile("d", "\n   \n");
    makeProfile("e", "Office\n");
    // The dot-prefixed .factory and a plain file are left out of the list, and .factory's name
    // file is not rewritten.
    makeProfile(".factory", "Home\n");
    ASSERT_TRUE(writeTextFile(kRoot + "loose-file", "x", false).isOk());

    // Prefilled with a stale entry to show that listProfiles replaces the list rather than
    // appending to it.
    ProfileList list {ProfileInfo {true, "stale", "stale", "stale"}};
    ASSERT_TRUE(listProfiles(list));
    // Sorted by display name; of the two Homes, a keeps the plain name and b gets Home#2, written
    // back into its file.
    EXPECT_EQ((std::vector<std::string> {"Home(a)", "Home#2(b)", "Office(e)", "profile(c)", "profile#2(d)"}),
              described(list));
    EXPECT_EQ("Home\n", readFile(kRoot + "a/profile_name"));
    EXPECT_EQ("Home#2\n", readFile(kRoot + "b/profile_name"));
    EXPECT_EQ("profile\n", readFile(kRoot + "c/profile_name"));
    EXPECT_EQ("profile#2\n", readFile(kRoot + "d/profile_name"));
    EXPECT_EQ("Home\n", readFile(kRoot + ".factory/profile_name"));
    // findProfileIndex matches exactly: index 3 is profile(c), and lowercase home finds nothing,
    // giving -1.
    EXPECT_EQ(3, findProfileIndex(list, "profile"));
    EXPECT_EQ(-1, findProfileIndex(list, "home"));

    // Once repaired, a second listing changes nothing.
    ASSERT_TRUE(listProfiles(list));
    // Still five entries: the stale one does not return and no name is renumbered again.
    EXPECT_EQ(5u, list.size());
    EXPECT_EQ("Home#2\n", readFile(kRoot + "b/profile_name"));
}

TEST_F(ProfileStore, ListingFailsWithoutTheStore)
{
    // With the store directory gone, the call fails and also clears the list it was given.
    removeTree("/etc/qvr/profiles");
    ProfileList list {ProfileInfo {}};
    EXPECT_FALSE(listProfiles(list));
    EXPECT_TRUE(list.empty());
}

TEST(UniqueProfileName, NumbersTakenNamesFromTwo)
{
    std::string out;
    // Office does not clash, so the name is returned unchanged.
    uniqueProfileName(out, "Home", {"Office"});
    EXPECT_EQ("Home", out);
    // Home and Home#2 are taken, so counting upwards from 2 gives the first free suffix, 3, even
    // though Home#4 exists.
    uniqueProfileName(out, "Home", {"Home", "Home#2", "Home#4"});
    EXPECT_EQ("Home#3", out);
}

TEST_F(ProfileStore, CurrentDirectoryComesFromTheFirstNonBlankLine)
{
    makeProfile("profile-5", "Five\n");
    writeCurrent("\n\nprofile-5\n");
    std::string dir;
    ASSERT_TRUE(profileCurrentDir(dir));
    EXPECT_EQ("/etc/qvr/profiles/profile-5", dir);
    std::string path;
    ASSERT_TRUE(profilePath(path, "hip.log"));
    EXPECT_EQ("/etc/qvr/profiles/profile-5/hip.log", path);

    CurrentProfile current;
    EXPECT_TRUE(current.ok);
    EXPECT_EQ("/etc/qvr/profiles/.current", current.markerPath);
    EXPECT_EQ("profile-5", current.dirName);
    EXPECT_EQ("/etc/qvr/profiles/profile-5", current.dir);
    EXPECT_EQ("Five", current.displayName);
    EXPECT_EQ("/etc/qvr/profiles/", current.root);

    ProfileInfo info;
    currentProfile(info);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ("Five", info.displayName);
}

TEST_F(ProfileStore, NoCurrentProfileMeansEmptyDirectory)
{
    std::string dir = "stale";
    // Without a marker the call fails and also clears its output, so stale contents never survive.
    EXPECT_FALSE(profileCurrentDir(dir));
    EXPECT_EQ("", dir);
    std::string path;
    // With an empty directory the path lands at the filesystem root and still succeeds; only an
    // empty file name fails, leaving the output unchanged.
    EXPECT_TRUE(profilePath(path, "hip.log"));
    EXPECT_EQ("/hip.log", path);
    EXPECT_FALSE(profilePath(path, ""));
    EXPECT_EQ("/hip.log", path);

    CurrentProfile current;
    // ok stays true without a marker: a missing current profile is not an error, just empty
    // fields.
    EXPECT_TRUE(current.ok);
    EXPECT_EQ("", current.dirName);
    EXPECT_EQ("", current.dir);
}

// A marker line that is not a plain directory name must not lead the daemon
// out of the store.
TEST_F(ProfileStore, MarkerNamingAPathOutsideTheStoreIsRefused)
{
    // Parent references, nested paths, .. and the reserved .factory directory are all rejected as
    // marker contents.
    for (const char* line : {"../../tmp/x", "a/b", "..", ".factory"}) {
        SCOPED_TRACE(line);
        writeCurrent(std::string(line) + "\n");
        std::string dir = "stale";
        EXPECT_FALSE(profileCurrentDir(dir));
        EXPECT_EQ("", dir);
        std::string path;
        profilePath(path, "hip.log");
        EXPECT_EQ("/hip.log", path);
    }
}

TEST_F(ProfileStore, SetCurrentWritesThePlainNameWithMode0644)
{
    makeProfile("profile-1", "One\n");
    writeCurrent("old\n");
    // The existing marker is loosened to 0666 to show that the write sets the mode rather than
    // keeping the old one.
    ASSERT_EQ(0, chmod((kRoot + ".current").c_str(), 0666));
    // A umask of 0 removes the process mask, so the 0644 seen afterwards comes from the code
    // itself.
    mode_t old = umask(0);
    bool ok = setCurrentProfile("profile-1");
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ("profile-1\n", readFile(kRoot + ".current"));
    EXPECT_EQ(0644u, profileFileMode(kRoot + ".current"));
}

TEST_F(ProfileStore, SetCurrentRefusesNamesOutsideTheStoreAndMissingProfiles)
{
    makeProfile("profile-1");
    makeProfile(".factory");
    ASSERT_TRUE(makeDir("/etc/qvr/elsewhere", 0755).isOk());
    writeCurrent("profile-1\n");
    for (const char* name :
         {"", "..", ".", ".factory", "../elsewhere", "a/b", "missing", "/etc/qvr/profiles/profile-1"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(setCurrentProfile(name));
        EXPECT_EQ("profile-1\n", readFile(kRoot + ".current"));
    }
    EXPECT_EQ(0, profile_set_current("missing"));
    EXPECT_EQ(1, profile_set_current("profile-1"));
    removeTree("/etc/qvr/elsewhere");
}

TEST_F(ProfileStore, ReadingAProfileNameRepairsAMissingOne)
{
    makeProfile("x");
    ProfileInfo info;
    profileByDirName(info, "x");
    EXPECT_TRUE(info.valid);
    EXPECT_EQ("/etc/qvr/profiles/x", info.path);
    EXPECT_EQ("x", info.dirName);
    EXPECT_EQ("profile", info.displayName);
    EXPECT_EQ("profile\n", readFile(kRoot + "x/profile_name"));

    std::string name;
    EXPECT_FALSE(readProfileName(name, "/etc/qvr/profiles/missing"));
    EXPECT_EQ("", name);
}

// The repair of a missing display name writes a file, so a directory name
// that leads out of the store must be refused before anything is written.
TEST_F(ProfileStore, LookupByDirectoryNameStaysInsideTheStore)
{
    makeProfile(".factory");
    ASSERT_TRUE(makeDir("/etc/qvr/elsewhere", 0755).isOk());
    for (const char* name : {"../elsewhere", "..", ".factory", "a/b", ""}) {
        SCOPED_TRACE(name);
        ProfileInfo info;
        // Each refused name leaves the info invalid with no display name; the checks below show
        // that nothing was written.
        profileByDirName(info, name);
        EXPECT_FALSE(info.valid);
        EXPECT_EQ("", info.displayName);
    }
    EXPECT_FALSE(fileExists("/etc/qvr/elsewhere/profile_name"));
    EXPECT_FALSE(fileExists(kRoot + ".factory/profile_name"));

    // A marker naming a path outside the store gives no current profile either.
    writeCurrent("../elsewhere\n");
    ProfileInfo current;
    currentProfile(current);
    EXPECT_FALSE(current.valid);
    EXPECT_FALSE(fileExists("/etc/qvr/elsewhere/profile_name"));
    removeTree("/etc/qvr/elsewhere");
}

TEST_F(ProfileStore, LookupByDisplayNameNeverWrites)
{
    makeProfile("a", "Home\n");
    makeProfile("c");
    ProfileInfo info;
    // A miss still records the requested name in displayName but leaves valid false.
    profileByDisplayName(info, "Nowhere");
    EXPECT_FALSE(info.valid);
    EXPECT_EQ("Nowhere", info.displayName);
    // c has no name file, yet this lookup does not create one, unlike the listing and the lookup
    // by directory name.
    EXPECT_FALSE(fileExists(kRoot + "c/profile_name"));

    profileByDisplayName(info, "Home");
    EXPECT_TRUE(info.valid);
    EXPECT_EQ("a", info.dirName);
    EXPECT_EQ("/etc/qvr/profiles/a", info.path);
}

TEST_F(ProfileStore, PathsInsideTheStore)
{
    std::string out;
    configRoot(out);
    EXPECT_EQ("/etc/qvr/", out);
    ASSERT_TRUE(factoryMarkerPath(out));
    EXPECT_EQ("/etc/qvr/profiles/.factory", out);
    ASSERT_TRUE(currentMarkerPath(out));
    EXPECT_EQ("/etc/qvr/profiles/.current", out);
    ASSERT_TRUE(profileFilePath(out, "p", "hip.conf"));
    EXPECT_EQ("/etc/qvr/profiles/p/hip.conf", out);
    EXPECT_FALSE(profileFilePath(out, "p", ""));
    EXPECT_EQ("", out);
    EXPECT_FALSE(profileDir(out, ""));

    makeProfile("profile-5");
    writeCurrent("profile-5\n");
    // The C-style functions copy into a caller buffer: 10 bytes cannot hold the 27-character path
    // plus its terminator, so 0 is returned; 64 bytes can.
    char small[10];
    char big[64];
    EXPECT_EQ(0, profile_current_dir(small, sizeof small));
    EXPECT_EQ(1, profile_current_dir(big, sizeof big));
    EXPECT_STREQ("/etc/qvr/profiles/profile-5", big);
    EXPECT_EQ(1, profile_file_path(big, sizeof big, "p", "device_id"));
    EXPECT_STREQ("/etc/qvr/profiles/p/device_id", big);
    EXPECT_EQ(0, profile_dir(big, sizeof big, "../x"));
}

// Key=value files of a profile are locked in /tmp/lock unless QVR_LOCK_DIR
// says otherwise. The lock folder is chosen once per process, and other tests
// of the program may have chosen it already: each case runs in a freshly
// started copy of the program (a threadsafe death test re-executes it).
TEST_F(ProfileStore, ProfileFilesAreLockedInTheLockDirectory)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    makeProfile("profile-1");
    const std::string conf = kRoot + "profile-1/hip.conf";
    // The child reports through stderr, which EXPECT_EXIT matches against the regex; _exit ends
    // the child without running the fixture's teardown.
    EXPECT_EXIT(
        {
            unsetenv("QVR_LOCK_DIR");
            fprintf(stderr, "%s %d\n", lockFilePathFor(conf).c_str(), setKeyValue(conf, "hip_port", "10500") ? 1 : 0);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^/tmp/lock/hip.conf.lock 1\n$");
    // The lock file outlives the child and is checked from the parent: its mode must be 0600.
    EXPECT_EQ(0600u, profileFileMode("/tmp/lock/hip.conf.lock"));
    EXPECT_EQ("hip_port=10500\n", readFile(conf));
    removeFile("/tmp/lock/hip.conf.lock");
}

TEST_F(ProfileStore, ProfileFilesAreLockedWhereQvrLockDirSays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    makeProfile("profile-1");
    const std::string conf = kRoot + "profile-1/hip.conf";
    EXPECT_EXIT(
        {
            setenv("QVR_LOCK_DIR", "/tmp/lock/alt", 1);
            const bool written = setKeyValue(conf, "hip_port", "10500");
            fprintf(stderr, "%s %d %s\n", lockFilePathFor(conf).c_str(), written ? 1 : 0,
                    getKeyValue(conf, "hip_port").c_str());
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "^/tmp/lock/alt/hip.conf.lock 1 10500\n$");
    // The alt folder must exist afterwards with mode 0700; it is removed so that later tests start
    // without it.
    EXPECT_EQ(0700u, profileFileMode("/tmp/lock/alt"));
    removeTree("/tmp/lock/alt");
}
