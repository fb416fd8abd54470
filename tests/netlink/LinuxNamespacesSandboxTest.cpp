// Named network namespaces in the test sandbox, where /var/run/netns starts
// empty and every namespace made here vanishes with the sandbox.

#include "netlink/LinuxNamespaces.h"
#include "netlink/RtnlTestSupport.h"

#include "common/FileUtils.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace rtnltest;
using testsupport::LogCapture;

// Inode of the calling thread's network namespace.
ino_t ownNamespace()
{
    // Stats the per-thread namespace link rather than the per-process one, because switching
    // namespace affects only the calling thread. Two namespaces are compared by this inode. If
    // stat fails, the EXPECT records the failure and the zeroed inode is returned.
    struct stat st {};
    EXPECT_EQ(stat("/proc/thread-self/ns/net", &st), 0);
    return st.st_ino;
}

// The file under NETNS_DIR is bound to the namespace, so its inode matches what ownNamespace()
// reports from inside that namespace.
ino_t namespaceOf(const std::string& name)
{
    struct stat st {};
    EXPECT_EQ(stat((std::string(NETNS_DIR) + "/" + name).c_str(), &st), 0);
    return st.st_ino;
}

// Each test may create any of the names that TearDown deletes. TearDown first checks that the
// thread is back where the fixture found it.
class LinuxNamespacesTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Back home first, whatever the test did to this thread.
        EXPECT_EQ(ownNamespace(), start);
        // Names a test never created are still deleted here; deleting a missing namespace counts
        // as success, as DeleteOfMissingNamespaceIsSuccess shows.
        for (const std::string& name : {"blue", "a", "b", "default"})
            deleteNamespace(name, "");
        // sys1 is deleted with the sysfs base path, so the private sysfs that
        // PrivateSysfsShowsTheNamespacesDevices set up for it goes with it.
        deleteNamespace("sys1", sysfsBase.path());
    }
    // Initialised when the fixture is constructed, before the test body can move the thread to
    // another namespace.
    const ino_t start = ownNamespace();
    testsupport::TempDir sysfsBase;
};

TEST_F(LinuxNamespacesTest, CreatedNamespaceHoldsOnlyLoopbackAndSecondCreateSaysExists)
{
    LogCapture log(BasicLog::DEBUG);
    ASSERT_TRUE(createNamespace("blue", ""));
    struct stat st {};
    ASSERT_EQ(stat("/var/run/netns/blue", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A different inode from the thread's own shows that a new namespace was made, not a link to
    // the current one.
    EXPECT_NE(st.st_ino, start);
    const std::string links = ip({"netns", "exec", "blue", "ip", "-br", "link"});
    EXPECT_EQ(links.substr(0, 3), "lo ");
    // Exactly one line of output, starting with "lo ", means loopback is the only link.
    EXPECT_EQ(links.find('\n'), links.size() - 1) << links;

    log.clear();
    // A repeated create still returns true and only leaves a debug line.
    EXPECT_TRUE(createNamespace("blue", ""));
    EXPECT_EQ(log.lines(), std::vector<std::string> {"DEBUG cannot create namespace: exists already: ns_name=blue"});
    EXPECT_EQ(ownNamespace(), start);
}

TEST_F(LinuxNamespacesTest, UnsafeNamesAreRefusedBeforeAnyPath)
{
    // Among the refused names: path separators, dot entries, the empty name, a space, and a
    // 16-character name. The 15-character name below is accepted.
    for (const std::string name : {"../x", "..", ".", "", "a/b", "sixteen-chars-xx", "sp ace"}) {
        EXPECT_FALSE(isValidNamespaceName(name)) << name;
        EXPECT_FALSE(createNamespace(name, "")) << name;
        EXPECT_FALSE(setNamespace(name)) << name;
        EXPECT_FALSE(deleteNamespace(name, "")) << name;
    }
    for (const std::string name : {"a", "Port_1.b-2", "fifteen-chars-x"})
        EXPECT_TRUE(isValidNamespaceName(name)) << name;
    // "../x" under /var/run/netns would resolve to /var/run/x, so its absence shows that no call
    // touched the filesystem.
    EXPECT_FALSE(FileUtils::fileExists("/var/run/x"));
    EXPECT_EQ(access("/var/run/x", F_OK), -1);
    std::vector<std::string> names;
    listNamespaces(names);
    EXPECT_TRUE(names.empty());
}

TEST_F(LinuxNamespacesTest, DeleteOfMissingNamespaceIsSuccess)
{
    LogCapture log(BasicLog::DEBUG);
    // A missing namespace returns true with a debug line, so callers can delete without checking
    // first.
    EXPECT_TRUE(deleteNamespace("missing", ""));
    EXPECT_EQ(log.lines(), std::vector<std::string> {"DEBUG deleteNamespace: namespace not found: ns_name=missing"});
    ASSERT_TRUE(createNamespace("blue", ""));
    EXPECT_TRUE(deleteNamespace("blue", ""));
    EXPECT_EQ(access("/var/run/netns/blue", F_OK), -1);
    // ip netns list printing nothing shows the entry is gone for other tools too.
    EXPECT_EQ(ip({"netns", "list"}), "");
}

TEST_F(LinuxNamespacesTest, VisitsEachNamespaceInsideItAndReturnsTheThreadHome)
{
    std::vector<std::string> visited;
    // With no namespaces at all, the call returns false and never invokes the callback.
    EXPECT_FALSE(forEachNamespace([&](const std::string& n) { visited.push_back(n); }, true));
    EXPECT_TRUE(visited.empty());

    ASSERT_TRUE(createNamespace("a", ""));
    ASSERT_TRUE(createNamespace("b", ""));
    // The "default" entry refers to the thread's current namespace, as the inode check on the next
    // line confirms.
    ASSERT_TRUE(createDefaultNamespace());
    EXPECT_EQ(namespaceOf("default"), start);

    std::vector<std::pair<std::string, ino_t>> seen;
    // The callback records the inode seen from inside each visit. Each recorded inode matching its
    // name's file shows the thread really entered that namespace. With false, two of the three
    // entries are visited.
    ASSERT_TRUE(forEachNamespace([&](const std::string& n) { seen.emplace_back(n, ownNamespace()); }, false));
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& [name, inode] : seen)
        EXPECT_EQ(inode, namespaceOf(name)) << name;
    EXPECT_EQ(ownNamespace(), start);

    seen.clear();
    // Passing true takes the visit count from two to three.
    ASSERT_TRUE(forEachNamespace([&](const std::string& n) { seen.emplace_back(n, ownNamespace()); }, true));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(ownNamespace(), start);
}

TEST_F(LinuxNamespacesTest, ThreadComesHomeWithoutDefaultEntryAndAfterAThrow)
{
    ASSERT_TRUE(createNamespace("a", ""));
    // The exception escapes forEachNamespace, yet the thread is still moved back to its starting
    // namespace.
    EXPECT_THROW(forEachNamespace([](const std::string&) { throw std::runtime_error("visit failed"); }, false),
                 std::runtime_error);
    EXPECT_EQ(ownNamespace(), start);

    ASSERT_TRUE(setNamespace("a"));
    EXPECT_EQ(ownNamespace(), namespaceOf("a"));
    // "default" returns the thread home although this test made no "default" entry.
    EXPECT_TRUE(setNamespace("default"));
    EXPECT_EQ(ownNamespace(), start);
    EXPECT_FALSE(setNamespace("missing"));
}

TEST_F(LinuxNamespacesTest, PrivateSysfsShowsTheNamespacesDevices)
{
    const std::string net = sysfsBase.file("sys1/sys/class/net/");
    // Passing a directory mounts the namespace's own sysfs there, so its class/net folder lists
    // the namespace's loopback.
    ASSERT_TRUE(createNamespace("sys1", sysfsBase.file("sys1")));
    EXPECT_EQ(access((net + "lo").c_str(), F_OK), 0);
    // The veth pair is made in the test's current namespace, not in sys1, so it must not appear in
    // sys1's sysfs.
    ip({"link", "add", "nsveth0", "type", "veth", "peer", "name", "nsveth1"});
    EXPECT_EQ(access((net + "nsveth0").c_str(), F_OK), -1);
    ip({"link", "del", "nsveth0"});
    EXPECT_TRUE(deleteNamespace("sys1", sysfsBase.path()));
    // Deleting with the base path also removes the sysfs mount, leaving no class/net folder
    // behind.
    EXPECT_EQ(access(net.c_str(), F_OK), -1);
}

TEST_F(LinuxNamespacesTest, PlainListingFunctions)
{
    // A non-null sentinel shows that netns_list leaves the array pointer unwritten when it finds
    // nothing.
    char** names = reinterpret_cast<char**>(0x1);
    int count = -1;
    EXPECT_EQ(netns_list(&names, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(names, reinterpret_cast<char**>(0x1));

    ASSERT_EQ(netns_create("a", nullptr), 0);
    EXPECT_EQ(netns_list(&names, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "a");
    // The caller owns the result and releases each name and then the array with free().
    free(names[0]);
    free(names);
    // The plain function refuses the same unsafe names, returning -1 instead of false.
    EXPECT_EQ(netns_create("../a", nullptr), -1);
    EXPECT_EQ(netns_delete("a", nullptr), 0);
}

} // namespace
