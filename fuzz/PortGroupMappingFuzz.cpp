// libFuzzer target for the "port_group_mapping" and discovery inputs: the
// mapping array the management client sends, looked up with the addresses it
// names and a few fixed ones, and every parsed address offered to LAN
// discovery. Beyond "no crash, no leak" it checks that every id found is one
// the mapping names and that discovery stays within its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/JsonUtil.h"
#include "hipcfg/DeviceDiscovery.h"
#include "hipcfg/PortGroupMap.h"

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void noInterfaces(std::vector<NetInterface>&, bool) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<JsonArray> list(JsonUtil::parseArray(std::string(reinterpret_cast<const char*>(data), size)));
    if (!list)
        return 0;
    PortGroupMap map;
    map.set(*list);
    std::set<int> named;
    std::vector<IpAddr> addresses = {IpAddr::fromString("10.1.2.3"), IpAddr::fromString("fd00::1"), IpAddr()};
    for (const JsonNode* element : *list) {
        if (const JsonArray* groups = element->getArray("groups"))
            for (const JsonNode* id : *groups)
                if (id->asNum() != nullptr)
                    named.insert(id->intValue());
        IpPrefix prefix = IpPrefix::fromString(element->getString("ip"));
        if (prefix.isSet())
            addresses.push_back(prefix.address());
    }
    DeviceDiscovery discovery(true, noInterfaces);
    for (const IpAddr& address : addresses) {
        std::set<int> found;
        map.lookup(address, found);
        for (int id : found)
            check(named.count(id) != 0);
        discovery.add(1, address, MacAddr());
    }
    check(discovery.getDevices().size() <= DeviceDiscovery::kMaxDevices);
    return 0;
}
