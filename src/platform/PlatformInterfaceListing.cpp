// The host's interfaces across network namespaces, under the names the
// platform gives them.
#include "common/BasicLog.h"
#include "common/Clock.h"
#include "common/FileUtils.h"
#include "device/DeviceUtils.h"
#include "device/NetInterface.h"
#include "netlink/LinuxNamespaces.h"
#include "platform/PlatformUtils.h"

QVR_FILE_LOGGER("nkcommon")

namespace {

// The platform renames a modem some time after its namespace shows it.
constexpr int kRenameChecks = 100;
// 100 checks 100 ms apart give each interface up to about ten seconds to be renamed.
constexpr int64_t kRenameCheckMicros = 100'000;

bool waitForRename(const NetInterface& interface, const std::string& expected)
{
    // A copy, so the caller's interface keeps its current name; the expected name is checked in
    // the same namespace, since sysfsPath uses netns.
    NetInterface renamed(interface);
    renamed.name = expected;
    const std::string path = PlatformUtils::sysfsPath(renamed);
    for (int check = 0; check < kRenameChecks; ++check) {
        if (FileUtils::fileExists(path))
            return true;
        Clock::sleepMicros(kRenameCheckMicros);
    }
    return false;
}

} // namespace

void PlatformUtils::getInterfaces(std::vector<NetInterface>& interfaces, bool allNamespaces)
{
    // Interfaces of the current namespace come first, with netns left empty.
    DeviceUtils::getInterfaces(interfaces, false);
    if (!allNamespaces)
        return;
    const std::string platform = DeviceUtils::getPlatform();
    std::vector<std::string> namespaces;
    listNamespaces(namespaces);
    for (const std::string& ns : namespaces) {
        // The default namespace is skipped because it was listed above; a namespace that cannot be
        // entered is skipped as well.
        if (ns == "default" || !setNamespace(ns))
            continue;
        std::vector<NetInterface> found;
        DeviceUtils::getInterfaces(found, false);
        for (NetInterface& interface : found) {
            interface.netns = ns;
            const std::string expected = platformInterfaceName(platform, interface);
            if (expected != interface.name) {
                QVR_LOG_TRACE(logger(), "Waiting for Interface rename")
                    .addParam("from", interface.name)
                    .addParam("to", expected);
                // After a timeout the interface is still listed, under its current name.
                if (waitForRename(interface, expected))
                    interface.name = expected;
            }
            interfaces.push_back(interface);
        }
    }
    // Returns to the default namespace once all the others have been visited.
    setNamespace("default");
}
