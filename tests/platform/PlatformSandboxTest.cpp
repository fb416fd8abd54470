#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "device/NetInterface.h"
#include "platform/PlatformProbes.h"
#include "platform/PlatformUtils.h"
#include "support/ChildProcess.h"
#include "support/KernelNames.h"
#include "support/ProgramPaths.h"
#include "support/TempDir.h"

namespace {

// Wraps the out-parameter reader so a DMI file's first line can go straight into a comparison.
std::string firstLine(const std::string& path)
{
    std::string line;
    FileUtils::readFirstLine(line, path);
    return line;
}

// The real dmidecode on this machine: what the platform should be is worked
// out from what the machine shows of itself.
TEST(PlatformSandboxTest, RealDmidecodeGivesThePlatformThisMachineShows)
{
    const PlatformProbes probes;
    // The default probe record is used; a dmidecode that is not executable fails the test instead
    // of skipping it.
    ASSERT_EQ(0, access(probes.dmidecode.c_str(), X_OK)) << probes.dmidecode << " is missing: run scripts/setup";
    // The DMI expectation below only describes x86_64 detection, so other architectures skip.
    if (PlatformUtils::getArch() != "x86_64")
        GTEST_SKIP() << "detection through DMI is the x86 path";

    // The expected value stays empty for DMI with an unknown vendor, or for no DMI and no
    // hypervisor.
    std::string expected;
    if (!FileUtils::fileExists("/sys/firmware/dmi")) {
        // Without DMI, a hypervisor guest is expected as one of two virtual ids, chosen by
        // hasProcXen.
        if (PlatformUtils::isHypervisor())
            expected = PlatformUtils::hasProcXen() ? "620v-104" : "620v-105";
    } else if (PlatformUtils::isKnownDmiVendor(firstLine("/sys/class/dmi/id/sys_vendor"))) {
        const std::string product = firstLine("/sys/class/dmi/id/product_name");
        // For this product name the lookup table would not predict the result, so the test cannot
        // build an expectation.
        if (product == "OpenStack Nova")
            GTEST_SKIP() << "an OpenStack guest is named by its chassis";
        expected = PlatformUtils::lookupPlatform(product);
    }
    // stdout is captured around the call so any printing by detectPlatform fails the test.
    testing::internal::CaptureStdout();
    EXPECT_EQ(expected, PlatformUtils::detectPlatform(true));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// Debian installs lspci in /usr/bin, the appliance in /usr/sbin.
TEST(PlatformSandboxTest, RealLspciFindsNoCaviumDeviceUnlessTheMachineHasOne)
{
    PlatformProbes probes;
    // The path is overridden so the test and detectCaviumFIPS both use the same lspci binary.
    probes.lspci = "/usr/bin/lspci";
    ASSERT_EQ(0, access(probes.lspci.c_str(), X_OK)) << probes.lspci << " is missing: run scripts/setup";
    setPlatformProbes(probes);
    // The test runs lspci -n itself; detectCaviumFIPS must be true exactly when that id appears in
    // the listing.
    const testsupport::ChildResult listing = testsupport::runProgram({probes.lspci, "-n"});
    testing::internal::CaptureStdout();
    EXPECT_EQ(listing.out.find("177d:0007") != std::string::npos, PlatformUtils::detectCaviumFIPS());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // Sets a default record again so later tests do not inherit the override.
    setPlatformProbes(PlatformProbes());
}

// The real lsusb and lspci on the ARM path, with a device-tree model of the
// test's own (this kernel has no device tree).
TEST(PlatformSandboxTest, RealBusProbesOnTheArmPath)
{
    testsupport::TempDir dir;
    PlatformProbes probes;
    probes.lspci = "/usr/bin/lspci";
    // The model text ends in a NUL byte, and the probe record points at this temp file instead of
    // the host's device tree.
    probes.deviceTreeModel = dir.write("model", std::string("Corvane Networks Tessaro 470") + '\0');
    ASSERT_EQ(0, access(probes.lsusb.c_str(), X_OK)) << probes.lsusb << " is missing: run scripts/setup";
    const std::string usb = testsupport::runProgram({probes.lsusb}).out;
    const std::string pci = testsupport::runProgram({probes.lspci, "-n"}).out;
    // The expected id assumes that none of these USB or PCI ids is present, so any match skips the
    // test.
    for (const char* id : {"1199:68c0", "1519:0443", "168c:003c", "10ec:8821", "11ab:2b38", "1b4b:2b42"})
        if ((usb + pci).find(id) != std::string::npos)
            GTEST_SKIP() << "this machine has a modem or Wi-Fi card of an appliance: " << id;
    setPlatformProbes(probes);
    testing::internal::CaptureStdout();
    // With that model and no such devices, aarch64 detection must give 470e-202 without printing.
    EXPECT_EQ("470e-202", PlatformUtils::detectPlatformARM("aarch64", false));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    setPlatformProbes(PlatformProbes());
}

// A namespace holding a veth pair p1/eth0, with its own sysfs mounted where
// the platform code looks for a namespace's interfaces, as `ip netns exec`
// mounts one.
class VethNamespaceSysfs {
public:
    // Creates a uniquely named namespace, adds the veth pair inside it, makes the state
    // directories parent first, then mounts sysfs from a thread inside the namespace.
    VethNamespaceSysfs() : ns_(testsupport::uniqueName("qvrpl"))
    {
        testsupport::programPaths();
        ip({"netns", "add", ns_});
        ip({"-n", ns_, "link", "add", "p1", "type", "veth", "peer", "name", "eth0"});
        sys_ = DeviceUtils::getStatePath("ns") + "/" + ns_ + "/sys";
        EXPECT_TRUE(FileUtils::makeDir(DeviceUtils::getStatePath("ns"), 0755).isOk());
        EXPECT_TRUE(FileUtils::makeDir(DeviceUtils::getStatePath("ns") + "/" + ns_, 0755).isOk());
        EXPECT_TRUE(FileUtils::makeDir(sys_, 0755).isOk());
        // sysfs shows the network namespace of the task that mounts it.
        inside([this] { mounted_ = mount("sysfs", sys_.c_str(), "sysfs", 0, nullptr) == 0; });
        EXPECT_TRUE(mounted_) << sys_;
    }
    // Tears down in reverse order. The sysfs mount is detached lazily, and only if mounted_ shows
    // it was made. Deleting p1 also removes its veth peer eth0, and the namespace goes last.
    ~VethNamespaceSysfs()
    {
        if (mounted_)
            umount2(sys_.c_str(), MNT_DETACH);
        EXPECT_TRUE(testsupport::removeLink("p1", ns_));
        testsupport::runProgram({"ip", "netns", "del", ns_});
    }

    // The namespace's interfaces as the daemon lists them.
    std::vector<NetInterface> interfaces()
    {
        std::vector<NetInterface> list;
        // getInterfaces runs inside the namespace, so it lists lo, p1 and eth0 instead of the
        // host's interfaces; each is then tagged with the namespace name.
        inside([&] { DeviceUtils::getInterfaces(list, false); });
        for (NetInterface& interface : list)
            interface.netns = ns_;
        return list;
    }

private:
    // setns changes only the calling thread's namespace, so the work runs on a fresh thread joined
    // before returning and the test thread stays in the host namespace. A failed ASSERT returns
    // from the lambda only, and then work does not run.
    void inside(const std::function<void()>& work)
    {
        std::thread thread([&] {
            // The file that `ip netns add` binds the namespace to.
            const int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(0, setns(fd, CLONE_NEWNET));
            close(fd);
            work();
        });
        thread.join();
    }
    // Prepends "ip" and requires a normal exit with status 0. On failure the ASSERT returns only
    // from this helper, and the caller continues.
    static void ip(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv {"ip"};
        argv.insert(argv.end(), args.begin(), args.end());
        const testsupport::ChildResult result = testsupport::runProgram(argv);
        ASSERT_TRUE(result.exited && result.exitStatus == 0) << result.err;
    }

    std::string ns_;
    std::string sys_;
    // Written by the namespace thread in the constructor and read by the destructor.
    bool mounted_ = false;
};

TEST(PlatformSandboxTest, VirtualPortsOfARealNamespaceByPlatform)
{
    VethNamespaceSysfs ns;
    const std::vector<NetInterface> interfaces = ns.interfaces();
    ASSERT_GE(interfaces.size(), 3u) << "lo, p1 and eth0";

    // Each platform picks a different share of the same interfaces as ports: 440-201 takes p1,
    // 410e-201 takes eth0 and the virtual 620v-105 takes none. The joined names are therefore one
    // name or empty.
    const std::pair<const char*, const char*> cases[] = {{"440-201", "p1"}, {"410e-201", "eth0"}, {"620v-105", ""}};
    for (const auto& [platform, port] : cases) {
        std::vector<Port> ports;
        PlatformUtils::platformInterfaces(platform, interfaces, ports);
        std::string names;
        for (const Port& p : ports)
            names += p.name;
        EXPECT_EQ(port, names) << platform;
    }
}

} // namespace
