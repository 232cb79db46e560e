// The demo: drives the library against the built-in virtual instrument, exactly as a host program
// drives real hardware, and prints what the instrument received.
//
//   vesk_demo [--quick] [--csv DIR]
//
// --quick plays each output function for a shorter time; --csv writes every decoded sample the
// instrument received to DIR/<function>.csv (time_s,code,output_units,marker) for plotting.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/test_hooks.h"
#include "vesk_sdk.h"
#include "virtual_instrument.h"

namespace {

using namespace std::chrono_literals;

struct Options {
    bool quick = false;
    std::string csvDir;
};

const char* orNone(const char* text) {
    return text != nullptr ? text : "(none)";
}

struct Measurement {
    size_t blocks = 0;
    int firstFrame = -1, lastFrame = -1;
    int minCode = 4096, maxCode = -1;
    double minUnits = 0, maxUnits = 0;
    double frequency = 0;  // from upward zero crossings
    size_t markers = 0;
};

Measurement measure(const std::vector<vesksim::VirtualInstrument::Block>& blocks) {
    Measurement m;
    m.blocks = blocks.size();
    if (blocks.empty()) return m;
    m.firstFrame = blocks.front().frameNumbers[0];
    m.lastFrame = blocks.back().frameNumbers[49];
    std::vector<double> units;
    for (const auto& block : blocks) {
        for (size_t i = 0; i < block.codes.size(); ++i) {
            m.minCode = std::min<int>(m.minCode, block.codes[i]);
            m.maxCode = std::max<int>(m.maxCode, block.codes[i]);
            units.push_back(block.outputUnits[i]);
            if (block.markers[i]) ++m.markers;
        }
    }
    m.minUnits = *std::min_element(units.begin(), units.end());
    m.maxUnits = *std::max_element(units.begin(), units.end());
    double mid = (m.minUnits + m.maxUnits) / 2;
    std::vector<size_t> crossings;
    for (size_t i = 1; i < units.size(); ++i) {
        if (units[i - 1] < mid && units[i] >= mid) crossings.push_back(i);
    }
    if (crossings.size() >= 2) {
        double samples = static_cast<double>(crossings.back() - crossings.front());
        m.frequency = static_cast<double>(crossings.size() - 1) / (samples / 5000.0);
    }
    return m;
}

void writeCsv(const std::string& path,
              const std::vector<vesksim::VirtualInstrument::Block>& blocks) {
    std::ofstream out(path);
    out << "time_s,code,output_units,marker\n";
    size_t n = 0;
    for (const auto& block : blocks) {
        for (size_t i = 0; i < block.codes.size(); ++i, ++n) {
            out << static_cast<double>(n) / 5000.0 << ',' << block.codes[i] << ','
                << block.outputUnits[i] << ',' << (block.markers[i] ? 1 : 0) << '\n';
        }
    }
}

void report(const char* what, const Measurement& m) {
    std::printf("  %-22s %3zu blocks, frames %3d..%3d, codes %4d..%4d", what, m.blocks,
                m.firstFrame, m.lastFrame, m.minCode, m.maxCode);
    std::printf(", %.3f..%.3f output units", m.minUnits, m.maxUnits);
    if (m.frequency > 0) std::printf(", %.2f Hz", m.frequency);
    if (m.markers > 0) std::printf(", %zu marked samples", m.markers);
    std::printf("\n");
}

// Streams the selected function in real time with the instrument pacing its requests.
void playFor(vesksim::VirtualInstrument& inst, const Options& options, const char* name,
             int32_t func, std::chrono::milliseconds duration) {
    inst.clearRecord();
    if (SetOutputFunc(func) != 0) {
        std::printf("  %-22s refused\n", name);
        return;
    }
    std::this_thread::sleep_for(duration);
    SetOutputFunc(0);
    auto blocks = inst.blocks();
    report(name, measure(blocks));
    if (!options.csvDir.empty()) writeCsv(options.csvDir + "/" + name + ".csv", blocks);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            options.quick = true;
        } else if (std::strcmp(argv[i], "--csv") == 0 && i + 1 < argc) {
            options.csvDir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: vesk_demo [--quick] [--csv DIR]\n");
            return 2;
        }
    }

    vesksim::DeviceTree tree;
    vesksim::VirtualInstrument inst(tree);
    vesk::testSetDeviceRoots(tree.sysRoot().c_str(), tree.devRoot().c_str());
    std::printf("virtual instrument on %s\n", inst.portPath().c_str());

    if (!InitVESK()) {
        std::printf("no instrument answered\n");
        return 1;
    }
    std::printf(
        "connected: port %s, serial %s, hardware %s, firmware %s, hardware version %s, "
        "model %s, SDK %s\n",
        GetUSBPort(), orNone(GetSerialNo()), orNone(GetHWInfo()), orNone(GetFWVersion()),
        orNone(GetHWVersion()), IsLYNX2() ? "LYNX2" : "standard", GetSDKVersion());

    inst.startPacing();
    const auto duration = options.quick ? 700ms : 2000ms;
    std::printf("playing, %lld ms each, amplitude %.0f uV, frequency %.1f Hz:\n",
                static_cast<long long>(duration.count()), GetAmplitude(), GetFrequency());
    playFor(inst, options, "sine", 1, duration);

    auto stats = inst.pacingStats();
    std::vector<double> latencies = stats.latenciesMs;
    std::sort(latencies.begin(), latencies.end());
    std::printf("instrument: %llu samples played, %llu data requests, %llu underruns",
                static_cast<unsigned long long>(stats.samplesPlayed),
                static_cast<unsigned long long>(stats.requests),
                static_cast<unsigned long long>(stats.underruns));
    if (!latencies.empty()) {
        std::printf(", request to block median %.1f ms", latencies[latencies.size() / 2]);
    }
    std::printf("\n");

    CloseVESK();
    std::printf("closed\n");
    return 0;
}
