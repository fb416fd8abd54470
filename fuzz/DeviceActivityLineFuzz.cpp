// libFuzzer target for the device activity reports: any logged frame text
// and port-group id either publish nothing or an address and a MAC that each
// read back as themselves.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/JsonNode.h"
#include "hostnet/LinuxNetManager.h"

namespace {

std::string lastIp;
std::string lastMac;
int published = 0;

LinuxNetManager& manager()
{
    static LinuxNetManager* m = [] {
        NetManagerEnvironment environment;
        environment.publishDeviceEvent = [](const std::string& ip, const std::string& mac) {
            lastIp = ip;
            lastMac = mac;
            ++published;
        };
        auto* made = new LinuxNetManager(environment);
        for (const char* ip : {"0.0.0.0/0", "192.168.10.0/24", "fd00::/8"})
            made->getDeviceAssignments().emplace(0, DeviceAssignment {IpPrefix::fromString(ip), {}, {}});
        return made;
    }();
    return *m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    JsonHash event;
    event.setString("data", std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    event.setInt("pgid", static_cast<int8_t>(data[0]));
    const int before = published;
    manager().reportDeviceActivity(event);
    if (published == before)
        return 0;
    if (IpAddr::fromString(lastIp).toString() != lastIp)
        abort();
    if (!lastMac.empty() && macToString(MacAddr::fromText(lastMac)) != lastMac)
        abort();
    return 0;
}
