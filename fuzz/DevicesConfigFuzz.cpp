// libFuzzer target for the overlay addressing the management server sends:
// the input is a JSON object whose members replace parts of a working device
// configuration ("devices_basic", "device_activity" and "routes" of the own
// attributes, "devices" for the own devices channel, "peer_devices" for the
// devices behind peers, "lsi" for the own LSI). It goes through the route
// manager and the devices-basic feature twice over a recording host, then
// one verify pass. Beyond "no crash, no leak" every address or route handed
// to the host must be a canonical IPv4 text with a contiguous netmask, and
// nodrik.conf must keep one line per key.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FuzzScratch.h"
#include "chanmodel/M2DeviceConfig.h"
#include "common/BasicLog.h"
#include "common/FileUtils.h"
#include "common/JsonUtil.h"
#include "hostnet/DevicesBasicFeature.h"
#include "hostnet/RouteMan.h"

#include "../tests/hostnet/FakeOverlayHost.h"

namespace {

using fuzzscratch::check;

// The host that the kernel would be, checking each request before it keeps it.
class CheckingHost : public hostnettest::FakeOverlayHost {
public:
    void addAddress(const NetInterface& interface, const std::string& address, const std::string& netmask) override
    {
        check(RouteMan::isIpv4Text(address) && RouteMan::isIpv4Netmask(netmask));
        FakeOverlayHost::addAddress(interface, address, netmask);
    }
    void deleteAddress(const NetInterface& interface, const std::string& address, const std::string& netmask) override
    {
        check(RouteMan::isIpv4Text(address) && RouteMan::isIpv4Netmask(netmask));
        FakeOverlayHost::deleteAddress(interface, address, netmask);
    }
    bool addRoute(const NetInterface& interface, const Route& route) override
    {
        checkRoute(route);
        return FakeOverlayHost::addRoute(interface, route);
    }
    void deleteRoute(const NetInterface& interface, const Route& route) override
    {
        checkRoute(route);
        FakeOverlayHost::deleteRoute(interface, route);
    }

private:
    static void checkRoute(const Route& route)
    {
        check(RouteMan::isIpv4PrefixText(route.prefixText()));
        check(route.getNextHop().empty() || RouteMan::isIpv4Text(route.getNextHop()));
        check(route.getSrc().empty() || RouteMan::isIpv4Text(route.getSrc()));
    }
};

// Replaces the member `key` of the object at `path` by the input's member.
void splice(JsonNode& config, const JsonHash& input, const char* member, const std::string& path, const char* key)
{
    const JsonNode* value = input.get(member);
    JsonNode* target = config.getPath(path);
    if (value == nullptr || target == nullptr || target->asHash() == nullptr)
        return;
    target->asHash()->set(key, value->clone());
}

void spliceChannel(JsonNode& config, const JsonHash& input, const char* member, const std::string& channel)
{
    const JsonNode* value = input.get(member);
    if (value != nullptr && config.asHash() != nullptr)
        config.asHash()->set(channel, value->clone());
}

const std::string& confPath()
{
    static const std::string path = [] {
        fuzzscratch::deviceFolder("/tmp/devices-config-fuzz.XXXXXX");
        setDefaultLogLevel(BasicLog::FATAL);
        // Holds the registry's name for the process, so that the features
        // made per input are never looked up after they are gone.
        static hostnettest::FakeOverlayHost idle;
        static DevicesBasicFeaturePluggableImpl holder(idle);
        return DeviceUtils::getAppConfPath();
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = confPath();
    std::unique_ptr<JsonNode> input(JsonUtil::parse(std::string(reinterpret_cast<const char*>(data), size)));
    const JsonHash* members = input ? input->asHash() : nullptr;
    if (members == nullptr)
        return 0;

    std::string skeleton = hostnettest::kDeviceConfig;
    const std::string& own = DeviceUtils::getBHI_UID();
    for (size_t at = skeleton.find("OWN"); at != std::string::npos; at = skeleton.find("OWN", at + own.size()))
        skeleton.replace(at, 3, own);
    std::unique_ptr<JsonNode> config(JsonUtil::parse(skeleton));
    check(config != nullptr);
    const std::string attributes = "nodrik:" + own + ":attributes";
    for (const char* key : {"devices_basic", "device_activity", "routes"})
        splice(*config, *members, key, attributes, key);
    splice(*config, *members, "lsi", "peer:1:attributes", "lsi");
    spliceChannel(*config, *members, "devices", "nodrik:" + own + ":devices");
    spliceChannel(*config, *members, "peer_devices", "device_group:2:attributes");

    FileUtils::removeFile(path);
    CheckingHost host;
    RouteMan routeMan(NetInterface("hip0"), host);
    const M2DeviceConfig deviceConfig(*config);
    routeMan.updateConfig(deviceConfig);
    routeMan.updateConfig(deviceConfig);
    routeMan.isDeviceAddress(members->getString("lsi"));

    DevicesBasicFeaturePluggableImpl feature(host);
    feature.handleDevicesConfig(*config);
    feature.handleDevicesConfig(*config);
    feature.verifyConfig();
    for (auto& message : host.posted)
        feature.handleIpComms(*message);

    std::string saved;
    FileUtils::readFile(saved, path);
    size_t lines = 0;
    for (char c : saved)
        lines += c == '\n';
    check(lines <= 2);
    return 0;
}
