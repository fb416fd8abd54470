// The command dispatcher's side of a configuration change, with features that
// do nothing. DeltaThroughput: "config" delta messages built by postConfig,
// queued, handled on the worker "m2mh" and fanned out key by key; items per
// second is messages per second. FullConfig: one configuration of 1,000 peers
// as the line the cache posts, parsed into its message and fanned out on the
// calling thread ("full": the four whole-configuration calls; "initial": those
// and every per-key section).
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>

#include "BenchScratch.h"
#include "chanmodel/M2Utils.h"
#include "common/JsonUtil.h"
#include "features/FeaturePluggables.h"
#include "hipcfg/HipConfigFifoWriter.h"
#include "mgmt/M2Client.h"
#include "mgmt/M2MsgHandler.h"

namespace {

std::atomic<int64_t> relayCalls {0};

// Counts the one call each delta ends in, so the bench knows the worker is done.
class CountingHipConfig : public HipConfigFeaturePluggable {
public:
    void configureRelay(bool) override { relayCalls.fetch_add(1, std::memory_order_relaxed); }
};

CountingHipConfig hipConfig;
DevicesBasicFeaturePluggable devicesBasic;
PlatformFeaturePluggable platform;
HAFeaturePluggable ha;
DhcpFeaturePluggable dhcp;
MonitorFeaturePluggable monitor;
LinkManagerFeaturePluggable linkManager;
HealthReportingFeaturePluggable health;
StatsReportingFeaturePluggable stats;

M2Client& client()
{
    static M2Client* made = [] {
        benchscratch::deviceFolder("/tmp/m2dispatchbench.XXXXXX");
        for (FeatureBase* feature : std::initializer_list<FeatureBase*> {
                 &hipConfig, &devicesBasic, &platform, &ha, &dhcp, &monitor, &linkManager, &health, &stats})
            feature->setEnabled(true);
        return new M2Client;
    }();
    return *made;
}

std::unique_ptr<JsonNode> parse(const std::string& text)
{
    return std::unique_ptr<JsonNode>(JsonUtil::parse(text));
}

void DeltaThroughput(benchmark::State& state)
{
    M2Client& owner = client();
    M2MsgHandler dispatcher(owner);
    dispatcher.start();
    // A delta as the client forwards one change of the own attributes.
    const std::unique_ptr<JsonNode> delta =
        parse("{\"" + M2Utils::deviceChannel("attributes") +
              R"(":{"relay":true,"dhcp_settings":{"lan":{"start":"10.0.0.10","end":"10.0.0.99"}},)"
              R"("device_activity":{"interval":60},"lm_global":{"mode":"failover"},"monitors":["m1","m2"]}})");
    const int64_t batch = state.range(0);
    for (auto _ : state) {
        const int64_t target = relayCalls.load() + batch;
        for (int64_t i = 0; i < batch; ++i)
            dispatcher.postConfig(delta.get(), "delta");
        while (relayCalls.load(std::memory_order_relaxed) < target) {}
    }
    dispatcher.stop();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(DeltaThroughput)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The line of a configuration of `peers` peers, each with its attributes as
// the server sends them, plus the own channels and one overlay.
std::string configurationLine(int peers, const std::string& type)
{
    std::string config = "{\"" + M2Utils::deviceChannel("attributes") +
                         R"(":{"managed":true,"peer_id":1,"relay":false,"monitors":[]},"overlay:7:attributes":)"
                         R"({"enabled":true,"name":"seven"},"system::attributes":{"hip_port":10500})";
    for (int id = 100; id < 100 + peers; ++id) {
        const std::string n = std::to_string(id);
        config += ",\"peer:" + n + ":attributes\":{\"lsi\":\"1.0." + std::to_string(id / 250) + "." +
                  std::to_string(id % 250) + "\",\"hit\":\"2001:10::" + n + "\",\"nodrik_uid\":\"BHI@32473#dev" + n +
                  "\",\"overlay_ip\":[\"10.1.0." + std::to_string(id % 250) +
                  "\"],\"ip_nat\":false,\"underlay_ip\":[\"192.0.2.1\"],\"name\":\"device " + n + "\"}";
    }
    config += "}";
    const std::unique_ptr<JsonNode> value = parse(config);
    return HipConfigFifoWriter::configEnvelope(value.get(), type);
}

void FullConfig(benchmark::State& state, const char* type)
{
    M2Client& owner = client();
    M2MsgHandler dispatcher(owner);
    const std::string line = configurationLine(static_cast<int>(state.range(0)), type);
    for (auto _ : state) {
        JsonMessage message(line);
        dispatcher.handle(&message);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK_CAPTURE(FullConfig, full, "full")->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FullConfig, initial, "initial")->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace
