// The monitor scheduler's costs. Pass500: one scheduler pass over 500
// monitors, none due (range 0: the pass ends at its next-pending check) or 50
// due (range 50: each of them built and handed to a worker; the results come
// back outside the timing). DueToStartLatency: from runNow to the start of the
// run's exec with the scheduler polling once a second (manual time); runNow
// comes at a random point of the second, as it would from outside.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "common/Clock.h"
#include "common/JsonUtil.h"
#include "linkmon/MonitorMan.h"

namespace {

constexpr int kMonitors = 500;

// What the runs report: how many were delivered, and when the last exec
// started.
struct Delivered {
    std::mutex mutex;
    std::condition_variable changed;
    int64_t count = 0;
    int64_t lastStart = 0;

    void waitFor(int64_t target)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return count >= target; });
    }
};

Delivered delivered;

class CountingRun : public RunConfiguration {
public:
    explicit CountingRun(Monitor& monitor) : RunConfiguration(monitor.id) {}
    void exec() override
    {
        std::lock_guard<std::mutex> guard(delivered.mutex);
        delivered.lastStart = Clock::monotonicMicros();
    }
    void update(Monitor& monitor) override
    {
        RunConfiguration::update(monitor);
        std::lock_guard<std::mutex> guard(delivered.mutex);
        ++delivered.count;
        delivered.changed.notify_all();
    }
};

void registerType()
{
    static const bool registered = [] {
        benchscratch::deviceFolder("/tmp/monitormanbench.XXXXXX");
        MonitorMan::registerMonitorType(
            "counting", new MonitorRunConfigurationFactory([](Monitor& m) { return new CountingRun(m); }),
            new MonitorFactory([](const std::string& id, const JsonHash& c) { return new Monitor(id, c); }));
        return true;
    }();
    (void)registered;
}

JsonHash config(const std::string& json)
{
    JsonHash hash;
    JsonUtil::parseInto(json, hash);
    return hash;
}

void Pass500(benchmark::State& state)
{
    registerType();
    const int due = static_cast<int>(state.range(0));
    MonitorMan manager;
    // Enough workers that none of the due monitors is skipped.
    manager.initialize({{"max_monitor_threads", "64"}});
    // An hour apart: never due while measured. Without "freq_s": due again
    // as soon as its last run is back.
    const JsonHash idle = config(R"({"ident":"counting","params":{"freq_s":3600}})");
    const JsonHash eager = config(R"({"ident":"counting"})");
    for (int i = 0; i < kMonitors; ++i)
        manager.configureMonitor("m" + std::to_string(i), i < due ? eager : idle);
    int64_t expected = delivered.count;
    for (auto _ : state) {
        manager.schedulePass();
        if (due > 0) {
            state.PauseTiming();
            expected += due;
            delivered.waitFor(expected);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * due);
    manager.stop();
}
BENCHMARK(Pass500)->Arg(0)->Arg(50)->Unit(benchmark::kMicrosecond);

void DueToStartLatency(benchmark::State& state)
{
    registerType();
    MonitorMan manager;
    manager.initialize({});
    manager.configureMonitor("probe", config(R"({"ident":"counting","params":{"freq_s":3600}})"));
    manager.run();
    int64_t expected = delivered.count;
    std::mt19937 random(1);
    std::uniform_int_distribution<int> phase(0, 999);
    for (auto _ : state) {
        // Right after a delivery the next pass is a whole second away.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        const int64_t asked = Clock::monotonicMicros();
        manager.runNow("probe");
        delivered.waitFor(++expected);
        int64_t started = 0;
        {
            std::lock_guard<std::mutex> guard(delivered.mutex);
            started = delivered.lastStart;
        }
        state.SetIterationTime(static_cast<double>(started - asked) / 1e6);
    }
    manager.stop();
}
BENCHMARK(DueToStartLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
