// A long stream against the virtual instrument, which plays 5000 samples/s from a queue of two
// blocks and asks for each further one. Reports underruns, the time from each data request to
// the complete block (median and 99th percentile, in ms) and the CPU time the process spent per
// second of streaming. The process includes the virtual instrument's own I/O thread, so the CPU
// figure is an upper bound for the library.
//
//   vesk_stream_bench --benchmark_filter=BM_Stream/60
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "api/test_hooks.h"
#include "process_cpu.h"
#include "vesk_sdk.h"
#include "virtual_instrument.h"

namespace {

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

void VESK_CALL ignoreReport(double, double) {}

void BM_Stream(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(state.range(0));
    vesksim::DeviceTree tree;
    vesksim::VirtualInstrument instrument(tree);
    vesk::testSetDeviceRoots(tree.sysRoot().c_str(), tree.devRoot().c_str());
    if (!InitVESK()) {
        state.SkipWithError("no connection to the virtual instrument");
        return;
    }
    RegisterTimeAmpCB(ignoreReport);
    SetFrequency(10.0);
    instrument.startPacing();
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds();
        const auto wallBefore = std::chrono::steady_clock::now();
        SetOutputFunc(1);
        std::this_thread::sleep_for(seconds);
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wallBefore;
        state.counters["cpu_s_per_s"] = (cpuSeconds() - cpuBefore) / wall.count();
        SetOutputFunc(0);
    }
    const vesksim::VirtualInstrument::PacingStats stats = instrument.pacingStats();
    state.counters["underruns"] = static_cast<double>(stats.underruns);
    state.counters["requests"] = static_cast<double>(stats.requests);
    state.counters["samples"] = static_cast<double>(stats.samplesPlayed);
    state.counters["latency_p50_ms"] = percentile(stats.latenciesMs, 0.50);
    state.counters["latency_p99_ms"] = percentile(stats.latenciesMs, 0.99);
    state.counters["latency_max_ms"] = percentile(stats.latenciesMs, 1.0);
    CloseVESK();
}

// Wall time is the stream's length; the counters carry the results.
BENCHMARK(BM_Stream)->Arg(60)->Arg(5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
