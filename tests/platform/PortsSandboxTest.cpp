#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/NetInterface.h"
#include "platform/PlatformUtils.h"
#include "support/ChildProcess.h"
#include "support/ProgramPaths.h"
#include "support/WaitFor.h"

namespace {

std::string threadNamespace()
{
    char target[256] = {};
    const ssize_t n = readlink("/proc/thread-self/ns/net", target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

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
    BlueNamespace()
    {
        testsupport::programPaths();
        run({"ip", "netns", "add", "blue"});
        // This kernel has no dummy links; one end of a veth pair stands in.
        run({"ip", "-n", "blue", "link", "add", "p1", "type", "veth", "peer", "name", "p1peer"});
    }
    ~BlueNamespace()
    {
        run({"ip", "netns", "del", "blue"});
        EXPECT_TRUE(testsupport::waitFor([] { return access("/var/run/netns/blue", F_OK) != 0; }));
    }
};

TEST(PortsSandboxTest, InterfacesOfOtherNamespacesAreListedWithTheirNamespace)
{
    BlueNamespace blue;
    const std::string home = threadNamespace();

    std::vector<NetInterface> interfaces;
    PlatformUtils::getInterfaces(interfaces, true);
    const auto p1 =
        std::find_if(interfaces.begin(), interfaces.end(), [](const NetInterface& i) { return i.name == "p1"; });
    ASSERT_NE(interfaces.end(), p1);
    EXPECT_EQ("blue", p1->netns);
    EXPECT_EQ(home, threadNamespace()) << "back in the namespace it started in";
    const auto own = std::find_if(interfaces.begin(), interfaces.end(),
                                  [](const NetInterface& i) { return i.name == "lo" && i.netns.empty(); });
    EXPECT_NE(interfaces.end(), own) << "this namespace's own interfaces come first";

    std::vector<NetInterface> here;
    PlatformUtils::getInterfaces(here, false);
    EXPECT_TRUE(std::none_of(here.begin(), here.end(), [](const NetInterface& i) { return i.name == "p1"; }));
}

} // namespace
