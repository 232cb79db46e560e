// The CPU cost of one block answered end to end: a process holding only the library streams to
// the virtual instrument, which runs in a child process and asks for the next block the moment
// the last one has arrived. The figure is the library process's CPU time (all its threads: the
// receive thread that builds and writes, the port's writer, the monitor) divided by the blocks
// the instrument received, so it includes everything the in-process block-builder benchmark
// leaves out: the receive passes, the write through the pty and the threads' hand-overs.
//
//   vesk_end_to_end_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "api/test_hooks.h"
#include "process_cpu.h"
#include "vesk_sdk.h"
#include "virtual_instrument.h"

namespace {

using namespace std::chrono_literals;

// CPU nanoseconds of each of this process's threads by name (the library names its threads
// vesk-receive, vesk-writer and vesk-monitor), from the scheduler's own account.
std::map<std::string, double> threadCpuNs() {
    std::map<std::string, double> byName;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::ifstream schedstat(task.path() / "schedstat");
        std::string name;
        double onCpu = 0.0;
        if (std::getline(comm, name) && (schedstat >> onCpu)) byName[name] += onCpu;
    }
    return byName;
}

// Commands to the instrument's process, one byte each.
constexpr char kStartCounting = 'g';
constexpr char kReportCount = 'r';
constexpr char kQuit = 'q';

bool readAll(int fd, void* buffer, size_t length) {
    auto* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::read(fd, at, length);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

void writeAll(int fd, const void* data, size_t length) {
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, at, length);
        if (n <= 0) return;
        at += n;
        length -= static_cast<size_t>(n);
    }
}

// The instrument's process: publishes the instrument, sends the device tree's roots, then asks
// for block after block, counting those that arrive, until told to quit.
[[noreturn]] void runInstrument(int commands, int replies) {
    {
        vesksim::DeviceTree tree;
        vesksim::VirtualInstrument instrument(tree);
        const std::string roots = tree.sysRoot() + "\n" + tree.devRoot() + "\n";
        const auto length = static_cast<uint32_t>(roots.size());
        writeAll(replies, &length, sizeof length);
        writeAll(replies, roots.data(), roots.size());
        uint64_t blocks = 0;
        for (;;) {
            pollfd command{commands, POLLIN, 0};
            if (::poll(&command, 1, 0) > 0) {
                char c = kQuit;
                if (::read(commands, &c, 1) != 1 || c == kQuit) break;
                if (c == kStartCounting) blocks = 0;
                if (c == kReportCount) writeAll(replies, &blocks, sizeof blocks);
            }
            // Unanswered while the output is off: the time-out keeps the commands heard.
            if (instrument.requestBlock(50ms)) ++blocks;
        }
    }
    std::_Exit(0);
}

struct InstrumentProcess {
    pid_t pid = -1;
    int commands = -1;
    int replies = -1;
    bool connected = false;
};

// One instrument process and one connection for every case; made before the library starts
// any thread, so the fork copies no thread's state.
InstrumentProcess& instrumentProcess() {
    static InstrumentProcess process = [] {
        InstrumentProcess p;
        int toChild[2];
        int fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return p;
        p.pid = ::fork();
        if (p.pid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            runInstrument(toChild[0], fromChild[1]);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        p.commands = toChild[1];
        p.replies = fromChild[0];
        uint32_t length = 0;
        if (p.pid < 0 || !readAll(p.replies, &length, sizeof length)) return p;
        std::string roots(length, '\0');
        if (!readAll(p.replies, roots.data(), length)) return p;
        const size_t split = roots.find('\n');
        const std::string sysRoot = roots.substr(0, split);
        const std::string devRoot = roots.substr(split + 1, roots.size() - split - 2);
        vesk::testSetDeviceRoots(sysRoot.c_str(), devRoot.c_str());
        p.connected = InitVESK();
        return p;
    }();
    return process;
}

void sendCommand(const InstrumentProcess& p, char command) {
    writeAll(p.commands, &command, 1);
}

void VESK_CALL ignoreReport(double, double) {}

// Per API output function: CPU microseconds per block answered.
void BM_EndToEndBlock(benchmark::State& state) {
    InstrumentProcess& p = instrumentProcess();
    if (!p.connected) {
        state.SkipWithError("no connection to the virtual instrument");
        return;
    }
    RegisterTimeAmpCB(ignoreReport);
    SetFrequency(10.0);
    SetOutputFunc(static_cast<int32_t>(state.range(0)));
    std::this_thread::sleep_for(300ms);  // the stream is running and the instrument asking
    double cpu = 0.0;
    uint64_t blocks = 0;
    std::map<std::string, double> threadNs;
    for (auto _ : state) {
        sendCommand(p, kStartCounting);
        const std::map<std::string, double> threadsBefore = threadCpuNs();
        const double cpuBefore = cpuSeconds();
        std::this_thread::sleep_for(2s);
        sendCommand(p, kReportCount);
        cpu += cpuSeconds() - cpuBefore;
        for (const auto& [name, ns] : threadCpuNs()) {
            const auto before = threadsBefore.find(name);
            threadNs[name] += ns - (before != threadsBefore.end() ? before->second : 0.0);
        }
        uint64_t counted = 0;
        readAll(p.replies, &counted, sizeof counted);
        blocks += counted;
    }
    SetOutputFunc(0);
    if (blocks == 0) {
        state.SkipWithError("no block answered");
        return;
    }
    const auto perBlock = static_cast<double>(blocks);
    state.counters["blocks"] = perBlock;
    state.counters["cpu_us_per_block"] = cpu * 1e6 / perBlock;
    // Where it goes: the receive thread builds and writes, the writer thread (if any) empties
    // the port's queue.
    for (const char* name : {"vesk-receive", "vesk-writer"}) {
        state.counters[std::string(name) + "_us"] = threadNs[name] / 1e3 / perBlock;
    }
}

// The receive thread's passes alone: connected, output off, the instrument asking in vain. Its
// CPU time per pass is the part of each answered block that the pass around it costs.
void BM_ReceivePassIdle(benchmark::State& state) {
    InstrumentProcess& p = instrumentProcess();
    if (!p.connected) {
        state.SkipWithError("no connection to the virtual instrument");
        return;
    }
    SetOutputFunc(0);
    double receiveNs = 0.0;
    double seconds = 0.0;
    for (auto _ : state) {
        const std::map<std::string, double> before = threadCpuNs();
        const auto wallBefore = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
        receiveNs += threadCpuNs()["vesk-receive"] - before.at("vesk-receive");
    }
    // One pass every 10 ms and the time it takes.
    state.counters["receive_us_per_pass"] = receiveNs / 1e3 / (seconds * 100.0);
}
BENCHMARK(BM_ReceivePassIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Sine, square, recording, ECG.
BENCHMARK(BM_EndToEndBlock)
    ->ArgName("func")
    ->Arg(1)
    ->Arg(3)
    ->Arg(8)
    ->Arg(11)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Ends the instrument's process once the benchmarks are done.
struct Shutdown {
    ~Shutdown() {
        InstrumentProcess& p = instrumentProcess();
        if (p.pid <= 0) return;
        if (p.connected) CloseVESK();
        sendCommand(p, kQuit);
        ::waitpid(p.pid, nullptr, 0);
    }
} shutdown;

}  // namespace
