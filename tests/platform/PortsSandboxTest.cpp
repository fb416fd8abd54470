/*
 * Tests, run in a sandbox, of listing network interfaces across namespaces. BlueNamespace uses the
 * ip tool to create a namespace "blue" holding one veth end, and deletes it again when it goes out
 * of scope. The first test checks three things: a foreign interface carries its namespace name,
 * the calling thread ends up back in its own namespace, and the single-namespace listing leaves
 * the foreign interface out. The second test fakes a namespace sysfs view and checks how the
 * listing waits for a modem to be renamed.
 */
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "device/NetInterface.h"
#include "device/ProductDefinition.h"
#include "platform/PlatformUtils.h"
#include "support/ChildProcess.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"

namespace {

// Returns the link target of the calling thread's network namespace file, which identifies the
// namespace, or an empty string when readlink fails. It reads thread-self because a namespace
// switch applies to one thread.
std::string threadNamespace()
{
    char target[256] = {};
    const ssize_t n = readlink("/proc/thread-self/ns/net", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// Runs a program and fails the test, showing argv[0], argv[1] and stderr, unless it exits with
// status 0. The return value says whether it did. argv must hold at least two entries, since
// argv[1] is always streamed.
bool run(const std::vector<std::string>& argv)
{
    const testsupport::ChildResult result = testsupport::runProgram(argv);
    EXPECT_TRUE(result.exited && result.exitStatus == 0) << argv[0] << " " << argv[1] << ": " << result.err;
    return result.exited && result.exitStatus == 0;
}

// A namespace "blue" holding a link p1. The sandbox gives this program a
// /run of its own, so the name meets no other namespace.
class BlueNamespace {
public:
    explicit BlueNamespace(const std::string& link = "p1")
    {
        testsupport::programPaths();
        run({"ip", "netns", "add", "blue"});
        // This kernel has no dummy links; one end of a veth pair stands in.
        run({"ip", "-n", "blue", "link", "add", link, "type", "veth", "peer", "name", "peer0"});
    }
    ~BlueNamespace()
    {
        run({"ip", "netns", "del", "blue"});
        // The namespace file must vanish before the destructor ends, so that the next
        // BlueNamespace can add "blue" again.
        EXPECT_TRUE(testsupport::waitFor([] { return access("/var/run/netns/blue", F_OK) != 0; }));
    }
};

TEST(PortsSandboxTest, InterfacesOfOtherNamespacesAreListedWithTheirNamespace)
{
    BlueNamespace blue;
    const std::string home = threadNamespace();

    std::vector<NetInterface> interfaces;
    // Passing true lists every namespace, so the call has to enter "blue"; the check below
    // confirms the thread was switched back.
    PlatformUtils::getInterfaces(interfaces, true);
    const auto p1 =
        std::find_if(interfaces.begin(), interfaces.end(), [](const NetInterface& i) { return i.name == "p1"; });
    ASSERT_NE(interfaces.end(), p1);
    EXPECT_EQ("blue", p1->netns);
    EXPECT_EQ(home, threadNamespace()) << "back in the namespace it started in";
    const auto own = std::find_if(interfaces.begin(), interfaces.end(),
                                  [](const NetInterface& i) { return i.name == "lo" && i.netns.empty(); });
    // Interfaces of the calling namespace carry an empty netns.
    EXPECT_NE(interfaces.end(), own) << "this namespace's own interfaces come first";

    std::vector<NetInterface> here;
    PlatformUtils::getInterfaces(here, false);
    // Passing false lists only the current namespace, so p1 must be absent.
    EXPECT_TRUE(std::none_of(here.begin(), here.end(), [](const NetInterface& i) { return i.name == "p1"; }));
}

// On a 470 the modem of slot 2 is renamed cell0 once its namespace shows it;
// the listing waits for the new name in the namespace's sysfs view, 100
// checks 100 ms apart, and keeps the old name when it never comes.
TEST(PortsSandboxTest, ARenamedModemIsWaitedFor)
{
    BlueNamespace blue("wwan1");
    ProductDefinition product = ProductDefinition::builtIn();
    product.platform = "470gd-203";
    DeviceUtils::installProductDefinition(product, "");
    const std::string view = DeviceUtils::getStatePath("ns") + "/blue/sys/class/net/";
    // The fake view lives under the state path. wwan1 there is only a symlink; nothing is created
    // at its target.
    ASSERT_EQ(0, system(("mkdir -p " + view).c_str()));
    ASSERT_EQ(0,
              symlink("../../devices/platform/soc/f1058000.usb/usb1/1-1/1-1:1.4/net/wwan1", (view + "wwan1").c_str()));

    // The first pass runs without cell0. The second creates cell0, which stays in place, so the
    // order of the passes matters.
    for (const bool appears : {false, true}) {
        SCOPED_TRACE(appears ? "cell0 shows up" : "cell0 never shows up");
        if (appears) {
            ASSERT_TRUE(FileUtils::makeDir(view + "cell0", 0755).isOk());
        }
        testsupport::FakeClock clock;
        testsupport::LogCapture capture(BasicLog::TRACE);
        std::vector<NetInterface> interfaces;
        PlatformUtils::getInterfaces(interfaces, true);
        std::vector<std::string> names;
        for (const NetInterface& interface : interfaces) {
            if (interface.netns == "blue")
                names.push_back(interface.name);
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(appears ? (std::vector<std::string> {"cell0", "lo", "peer0"})
                          : (std::vector<std::string> {"lo", "peer0", "wwan1"}),
                  names);
        // The trace line appears once per pass, even when cell0 already exists.
        EXPECT_EQ(1, capture.count("TRACE", "Waiting for Interface rename"));
        // The sleep count is 0 when cell0 is present and 100 when it never appears, matching the
        // 100 checks described above.
        EXPECT_EQ(appears ? 0 : 100, clock.sleeps());
    }
    // Restores the built-in product and removes the fake view so that later tests see neither.
    DeviceUtils::restoreProductDefinition();
    FileUtils::removeTree(DeviceUtils::getStatePath("ns") + "/blue");
}

} // namespace
