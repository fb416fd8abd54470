// The logging thread only pushes a pointer; the output thread pays for the
// formatting. These measure both halves and the JSON text of a record.
#include <benchmark/benchmark.h>

#include <cstring>

#include "common/BasicLog.h"
#include "common/Emitters.h"
#include "common/LogOutput.h"
#include "common/jsObject.h"

namespace {

class NullEmitter : public BasicLog::Emitter {
public:
    void write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text) override
    {
        benchmark::DoNotOptimize(prefix.size() + text.size());
    }
    const char* name() const override { return "NullEmitter"; }
};

BasicLog::LogMessage sampleMessage()
{
    BasicLog::LogMessage m;
    m.time = 1614780187123456;
    strcpy(m.text, "connected");
    m.keys.add("peer");
    m.values.add("10.0.0.1");
    m.keys.add("port");
    m.values.add("10500");
    return m;
}

// Cost on the logging thread: build the record and queue it.
void BM_LogStatementToQueue(benchmark::State& state)
{
    BasicLog::Logger* logger = getLogger("test");
    for (auto _ : state) {
        QVR_LOG_INFO(logger, "connected").addParam("peer", "10.0.0.1").addLong("port", 10500);
        if (state.iterations() % 1000 == 0) {
            state.PauseTiming();
            drainLogOutput();
            state.ResumeTiming();
        }
    }
    drainLogOutput();
}
BENCHMARK(BM_LogStatementToQueue);

// Cost on the output thread: render one line.
void BM_RenderLine(benchmark::State& state)
{
    NullEmitter emitter;
    BasicLog::LogMessage m = sampleMessage();
    for (auto _ : state)
        emitter.emit(m);
}
BENCHMARK(BM_RenderLine);

void BM_JsonLogText(benchmark::State& state)
{
    BasicLog::LogMessage m = sampleMessage();
    std::string out;
    for (auto _ : state) {
        out.clear();
        jsonLogText(out, m);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_JsonLogText);

// Shared scalars cost no allocation.
void BM_SharedScalars(benchmark::State& state)
{
    for (auto _ : state) {
        jsObject* v = jsObject::makeNumber(1.0);
        jsObject::release(v);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_SharedScalars);

} // namespace
