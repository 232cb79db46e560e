// Building one 1500-sample block, per output function, with the host's waveform report
// registered. No instrument is connected, so the block's write returns at once and the figure is
// the builder's own cost. One block carries 0.3 s of output; the budget is 50 us.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "api/device_context.h"
#include "engine/apply.h"
#include "engine/block_builder.h"
#include "vesk_sdk.h"
#include "waveforms/generator.h"

namespace {

double reportSink = 0.0;
void VESK_CALL sinkReport(double time, double amplitude) {
    reportSink += time + amplitude;
}

// A loaded waveform of 10 s at 500 samples/s for the user-waveform function.
void loadSyntheticWaveform() {
    constexpr int32_t kCount = 5000;
    std::shared_ptr<double[]> samples(new double[kCount]);
    for (int32_t i = 0; i < kCount; ++i) samples[i] = 50.0 * std::sin(0.01 * i);
    vesk::DeviceContext& c = vesk::ctx();
    std::lock_guard<vesk::Mutex> guard(c.waveformLock);
    c.waveform.samples = samples;
    c.waveform.sampleCount = kCount;
    c.waveform.sampleRate = 500.0;
}

void BM_BuildAndSendBlock(benchmark::State& state) {
    const auto func = static_cast<int32_t>(state.range(0));
    vesk::DeviceContext& c = vesk::ctx();
    RegisterTimeAmpCB(sinkReport);
    loadSyntheticWaveform();
    c.streaming = false;
    c.outputFunc = func;
    c.frequency = func == vesk::kRectPulse || func == vesk::kTrianglePulse ? 2.0 : 10.0;
    vesk::ApplyOutputSettings();  // derives the synthesis state and builds the first block
    for (auto _ : state) {
        vesk::BuildAndSendBlock();
    }
    benchmark::DoNotOptimize(reportSink);
    state.counters["samples/s"] = benchmark::Counter(
        1500.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    c.outputFunc = vesk::kOff;
    vesk::ApplyOutputSettings();
}

BENCHMARK(BM_BuildAndSendBlock)
    ->ArgName("func")
    ->Arg(vesk::kSine)
    ->Arg(vesk::kTriangle)
    ->Arg(vesk::kSquare)
    ->Arg(vesk::kRectPulse)
    ->Arg(vesk::kTrianglePulse)
    ->Arg(vesk::kRecordedWaveform)
    ->Arg(vesk::kTestComplex)
    ->Arg(vesk::kEcgNotched)
    ->Arg(vesk::kEcg)
    ->Arg(vesk::kBiphasicExp)
    ->Arg(vesk::kUserWaveform)
    ->Arg(vesk::kStaircase)
    ->Unit(benchmark::kMicrosecond);

// A sine sweeping in frequency: every sample also steps the sweep.
void BM_BuildAndSendBlockSweeping(benchmark::State& state) {
    vesk::DeviceContext& c = vesk::ctx();
    RegisterTimeAmpCB(sinkReport);
    c.streaming = false;
    c.outputFunc = vesk::kSine;
    c.frequency = 1.0;
    vesk::ApplyOutputSettings();
    for (auto _ : state) {
        {
            vesk::LibraryLock guard(c.engineLock);
            c.frequency = 1.0;
            c.generator.activeFrequency = 1.0;
            c.generator.period = 1.0;
            c.sweepStep = 1e-6;
            c.sweepRunning = true;
        }
        vesk::BuildAndSendBlock();
    }
    c.sweepRunning = false;
    c.outputFunc = vesk::kOff;
    vesk::ApplyOutputSettings();
}
BENCHMARK(BM_BuildAndSendBlockSweeping)->Unit(benchmark::kMicrosecond);

}  // namespace
