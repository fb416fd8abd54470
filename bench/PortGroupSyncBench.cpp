// One sync of the host network manager with 200 devices over 4 port groups
// (addresses, routes, bridge and NAT rules in every namespace, the mapping),
// and one full platform status report over 16 ports. Needs root and its own
// network namespace: run through scripts/sandbox-run. The ebtables commands
// are counted, not run (this kernel has no atomic ebtables); iptables runs.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchScratch.h"
#include "chanmodel/M2DeviceConfig.h"
#include "common/FileUtils.h"
#include "common/ProcessRunner.h"
#include "common/StringUtils.h"
#include "common/JsonUtil.h"
#include "device/DeviceUtils.h"
#include "hostnet/LinuxNetManager.h"
#include "linkmon/NetworkMonitorFeature.h"

namespace {

// Device d goes to port group d % kGroups + 1, so the 200 devices fall 50 to each of the 4 groups.
constexpr int kGroups = 4;
constexpr int kDevices = 200;
constexpr int kPorts = 16;

// Splits the arguments on single spaces, so no argument here may itself contain a space; the exit
// status is collected but not read.
void ip(const std::string& args)
{
    std::vector<std::string> argv {"ip"};
    for (const std::string& word : split(args, ' '))
        argv.push_back(word);
    int status = 0;
    runProgram(findProgram("ip"), argv, status);
}

// Sends nothing: the publishing override only records how many entries the platform status array
// held, then deletes the data and the handler it was given.
class CountingMonitor final : public NetworkMonitorFeaturePluggableImpl {
public:
    using NetworkMonitorFeaturePluggableImpl::publishPlatformStatus;
    size_t entries = 0;

protected:
    bool hasSession() override { return true; }
    void publishWithStatusHandler(const std::string&, JsonNode* data, M2StatusHandler* handler) override
    {
        const JsonArray* status = data->getPath("platform_status/status")->asArrayConst();
        // A missing or non-array status counts as zero entries.
        entries = status ? status->size() : 0;
        delete data;
        delete handler;
    }
};

// The device layer's folders: a scratch folder of this run, so the state files
// the manager writes ("ul_info", "device_map") never land in the working
// directory.
const std::string& scratch()
{
    return benchscratch::deviceFolder("/tmp/portgroup-bench.XXXXXX");
}

void PortGroupSync(benchmark::State& state)
{
    scratch();
    DeviceUtils::setDeviceIdentity("bench-device");
    const std::string uid = DeviceUtils::getBHI_UID();
    std::string links;
    // For g = 1 this adds the veth pair bpg1/bpp1 and the link
    // {"id":1,"role":"device","interfaces":["bpg1"]}.
    for (int g = 1; g <= kGroups; ++g) {
        ip("link add bpg" + std::to_string(g) + " type veth peer name bpp" + std::to_string(g));
        links += std::string(g > 1 ? "," : "") + R"({"id":)" + std::to_string(g) +
                 R"(,"role":"device","interfaces":["bpg)" + std::to_string(g) + R"("]})";
    }
    PlatformConfig platform;
    platform.load(R"({"links":[)" + links + "]}");
    std::string devices;
    for (int d = 0; d < kDevices; ++d) {
        const int g = d % kGroups + 1;
        devices += std::string(d ? "," : "") + "\"d" + std::to_string(d) + R"(":{"ip":"1.0.)" + std::to_string(g) +
                   "." + std::to_string(d + 1) + R"(","ip_priv":"192.168.)" + std::to_string(g) + "." +
                   std::to_string(d + 1) + R"(","port_group":)" + std::to_string(g) + "}";
    }
    std::unique_ptr<JsonNode> channels(JsonUtil::parse(
        R"({"nodrik:)" + uid + R"(:attributes":{"peer_id":1},"nodrik:)" + uid + R"(:policy":{},"nodrik:)" + uid +
        R"(:devices":{)" + devices + R"(},"peer:1:attributes":{"nodrik_uid":")" + uid +
        R"(","lsi":"10.1.2.3","hit":"2001:10::1","overlay_ip":{"ip":"192.168.1.1","netmask":"255.255.0.0"}}})"));
    M2DeviceConfig view(*channels);

    // The installation's firewall script makes the NAT chains.
    const std::string source = __FILE__;
    // The repository root is taken from this source file's path cut at "/bench/"; writing under
    // /etc is one reason the run needs root inside the sandbox.
    FileUtils::copyFile(source.substr(0, source.rfind("/bench/")) + "/tools/firewall-pg-standin", "/etc/firewall.pg");
    chmod("/etc/firewall.pg", 0755);
    size_t commands = 0;
    NetManagerEnvironment environment = NetManagerEnvironment::system();
    environment.transparentMode = [] { return false; };
    environment.localOverlayAddress = [](int family) {
        return std::string(family == AF_INET6 ? "2001:10::1" : "10.1.2.3");
    };
    // The real runner is kept so that the wrapper counts every command yet skips only ebtables,
    // reporting success for it.
    const auto real = environment.runCommand;
    environment.runCommand = [&commands, real](const std::vector<std::string>& argv) {
        ++commands;
        return argv[0] == "ebtables" ? true : real(argv);
    };
    environment.hasSession = [] { return false; };
    LinuxNetManager manager(environment);
    // Configuring happens before the counter is cleared, so commands_per_sync counts only what the
    // timed syncs run.
    manager.configure(platform, false);
    size_t runs = 0;
    commands = 0;
    for (auto _ : state) {
        manager.sync(platform, view);
        ++runs;
    }
    // The guard keeps a skipped or empty run from dividing by zero.
    state.counters["commands_per_sync"] = runs ? double(commands) / double(runs) : 0;
    // Deleting bpgN also removes its veth peer bppN, so these deletions take down every pair made
    // above.
    manager.destroyConfig(&platform, nullptr);
    for (int g = 1; g <= kGroups; ++g)
        ip("link del bpg" + std::to_string(g));
}
BENCHMARK(PortGroupSync)->Unit(benchmark::kMillisecond)->Iterations(3);

void FullPlatformReport(benchmark::State& state)
{
    const std::string& dir = scratch();
    std::string ports;
    for (int p = 0; p < kPorts; ++p) {
        ip("link add brp" + std::to_string(p) + " type veth peer name brq" + std::to_string(p));
        // Port p gets 192.168.200.(p + 1)/24, so the 16 ports hold .1 to .16 on one subnet.
        ip("addr add 192.168.200." + std::to_string(p + 1) + "/24 dev brp" + std::to_string(p));
        ports += std::string(p ? "," : "") + R"({"type":"wired","interfaces":[{"ifname":"brp)" + std::to_string(p) +
                 R"("}]})";
    }
    FileUtils::writeTextFile(dir + "/platform.json", R"({"ports":[)" + ports + R"(],"links":[]})", false);
    CountingMonitor feature;
    feature.reloadPlatformConfig();
    // If the configuration path does not lead to the platform.json written above, the description
    // is invalid and the run is reported as skipped.
    if (!feature.platformConfig()->isValid())
        state.SkipWithError(("no platform description in " + DeviceUtils::getConfigPath("platform.json")).c_str());
    for (auto _ : state)
        feature.publishPlatformStatus();
    // Holds the entry count from the last publish in the timed loop.
    state.counters["entries"] = double(feature.entries);
    for (int p = 0; p < kPorts; ++p)
        ip("link del brp" + std::to_string(p));
}
BENCHMARK(FullPlatformReport)->Unit(benchmark::kMillisecond);

} // namespace
