// The management client's road of a pushed change: "update" bodies of small
// peer channels from handleUpdate to the delta posted to the plug-in and the
// features, in a complete cache of 100 peers; and the matching of a reply to
// its request while 0 or 1,000 other subscribes wait for theirs (the handler
// look-up walks the list).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "channels/M2ConfigReceiver.h"
#include "common/JsonUtil.h"
#include "BenchScratch.h"
#include "device/DeviceUtils.h"
#include "hipcfg/HipConfigMsgDirectWriter.h"
#include "mgmt/M2Client.h"

namespace {

const std::string& scratchDir()
{
    return benchscratch::deviceFolder("/tmp/m2updatebench.XXXXXX");
}

// Counts the messages posted for the plug-in and drops them.
class CountingQueue : public MessageHandler<JsonMessage> {
public:
    CountingQueue() : MessageHandler<JsonMessage>("bench-plugin") {}
    void post(JsonMessage* message) override
    {
        ++count;
        delete message;
    }
    void handle(JsonMessage*) override {}
    int64_t count = 0;
};

class BenchClient : public M2Client {
public:
    BenchClient()
    {
        std::lock_guard<std::mutex> guard(mutex);
        connState = 2;
        sessionId = "S1";
    }
    void drain()
    {
        std::lock_guard<std::mutex> guard(mutex);
        sendQueue.clear();
    }
    void receive(std::string line)
    {
        line += "\n";
        handlePollData(line.data(), line.size());
    }
    M2::M2SubscriptionTracker& subscriptions() { return tracker; }
    // The request id the newest reply handler waits for.
    std::string newestRequestId()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return statusHandlers.back()->getMessageId();
    }
};

std::unique_ptr<JsonHash> parseHash(const std::string& text)
{
    std::unique_ptr<JsonNode> node(JsonUtil::parse(text));
    return std::unique_ptr<JsonHash>(static_cast<JsonHash*>(node.release()));
}

void PushedPeerUpdateToDelta(benchmark::State& state)
{
    scratchDir();
    CountingQueue plugin;
    HipConfigMsgDirectWriter::setHandler(&plugin);
    int64_t features = 0;
    setM2ConfigReceiver([&features](const std::string&) { ++features; });
    BenchClient client;
    constexpr int kPeers = 100;
    for (int id = 0; id < kPeers; ++id) {
        const std::string channel = "peer:" + std::to_string(id) + ":attributes";
        client.getCache().update(channel,
                                 *parseHash(R"({"nodrik_uid":"BHI@32473#dev)" + std::to_string(id) +
                                            R"(","hit":"2001:10::1","lsi":"1.0.0.1","overlay_ip":["10.1.0.1"]})"),
                                 "m");
        client.subscriptions().setState(channel, M2::Subscribed);
    }
    client.getCache().setState(M2::CACHE_COMPLETE);
    // Bodies that each change the peer's overlay address.
    std::vector<std::unique_ptr<JsonHash>> bodies;
    for (int i = 0; i < 2 * kPeers; ++i)
        bodies.push_back(parseHash(R"({"channel":"peer:)" + std::to_string(i % kPeers) + R"(:attributes","marker":"m)" +
                                   std::to_string(i) + R"(","data":{"overlay_ip":["10.1.)" +
                                   std::to_string(i / kPeers) + R"(.1"]}})"));
    size_t next = 0;
    for (auto _ : state) {
        std::unique_ptr<JsonHash> body(bodies[next].get()->clone());
        client.handleUpdate(*body);
        next = (next + 1) % bodies.size();
    }
    client.drain();
    state.SetItemsProcessed(state.iterations());
    state.counters["deltas_per_update"] =
        benchmark::Counter(static_cast<double>(plugin.count + features) / static_cast<double>(state.iterations()));
    HipConfigMsgDirectWriter::setHandler(nullptr);
    setM2ConfigReceiver(nullptr);
}
BENCHMARK(PushedPeerUpdateToDelta);

void ReplyMatchingWithPendingSubscribes(benchmark::State& state)
{
    scratchDir();
    BenchClient client;
    for (int i = 0; i < state.range(0); ++i)
        client.subscribe("peer:" + std::to_string(100000 + i) + ":attributes", "");
    client.drain();
    const std::string refusal = R"( S1 {"error_code":"not_allowed","status":"error"})";
    for (auto _ : state) {
        // Queued behind every waiting handler, answered at once.
        client.subscribe("peer:1:attributes", "");
        client.receive("status " + client.newestRequestId() + refusal);
        client.drain();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ReplyMatchingWithPendingSubscribes)->Arg(0)->Arg(1000);

} // namespace
