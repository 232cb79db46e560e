#include "session.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "api/test_hooks.h"
#include "plot.h"
#include "vesk_sdk.h"
#include "virtual_instrument.h"

namespace vesk_cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kSecondsPerFrame = 30.0 / 5000.0;
constexpr auto kPollInterval = 10ms;
constexpr auto kProgressInterval = 200ms;
constexpr auto kCloseWait = 3000ms;
constexpr uint8_t kCloseCommand = 0x43;

volatile sig_atomic_t stopSignal = 0;
Session* active = nullptr;  // the one session of the process, for the library's callbacks

void onStopSignal(int signal) {
    stopSignal = signal;
}

}  // namespace

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool stopRequested() {
    return stopSignal != 0;
}

Session::Session(GlobalOptions options) : options_(std::move(options)) {
    active = this;
}

Session::~Session() {
    RegistConnectCB(nullptr);
    RegisterTimeAmpCB(nullptr);
    RegisterSyncFreqCB(nullptr);
    RegisterSyncMainFuncCB(nullptr);
    active = nullptr;
}

void Session::onConnect(bool connected) {
    if (active != nullptr && !connected) active->linkLost_ = true;
}

void Session::onTimeAmp(double /*time*/, double amplitude) {
    if (active == nullptr) return;
    const uint64_t frame = active->frames_++;
    if (active->instrument_) return;  // the instrument's own samples are recorded instead
    if (active->options_.recordPath.empty() && active->options_.plotPath.empty()) return;
    std::lock_guard<std::mutex> guard(active->recordMutex_);
    active->record_.pairs.push_back({static_cast<double>(frame) * kSecondsPerFrame, amplitude});
}

void Session::onSyncFreq(double frequency) {
    if (active == nullptr) return;
    active->lastFrequency_ = frequency;
    char text[64];
    std::snprintf(text, sizeof text, "frequency %.4g Hz", frequency);
    active->annotate(text);
}

void Session::onSyncMainFunc(int32_t func) {
    if (active == nullptr) return;
    active->annotate("function " + functionName(func));
}

double Session::streamSeconds() const {
    return static_cast<double>(frames_.load()) * kSecondsPerFrame;
}

void Session::annotate(const std::string& text) {
    std::lock_guard<std::mutex> guard(recordMutex_);
    record_.annotations.push_back({streamSeconds(), text});
}

int Session::open() {
    if (options_.useVirtual) {
        try {
            tree_ = std::make_unique<vesksim::DeviceTree>();
            instrument_ = std::make_unique<vesksim::VirtualInstrument>(*tree_);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vesk: the virtual instrument could not be started: %s\n",
                         e.what());
            return kExitFailure;
        }
        vesk::testSetDeviceRoots(tree_->sysRoot().c_str(), tree_->devRoot().c_str());
        instrument_->startPacing();  // real time: the instrument asks for every block
    }
    RegistConnectCB(onConnect);
    RegisterTimeAmpCB(onTimeAmp);
    RegisterSyncFreqCB(onSyncFreq);
    RegisterSyncMainFuncCB(onSyncMainFunc);
    if (!InitVESK()) {
        std::fprintf(stderr,
                     "vesk: no instrument found: none is connected (USB 04D8:000A), or it did "
                     "not identify itself%s.\n",
                     options_.useVirtual ? "" : " (try --virtual for the built-in one)");
        return kExitNoInstrument;
    }
    connected_ = true;
    linkLost_ = false;
    record_.microvoltsPerUnit = 1000.0 / (IsLYNX2() ? 2.5 : 5.0);
    return kExitOk;
}

int Session::set(Setting setting, double value) {
    // The stream position before the call: starting an output builds its first block at once.
    const double at = streamSeconds();
    int32_t code = 0;
    switch (setting) {
        case Setting::Function:
            code = SetOutputFunc(static_cast<int32_t>(value));
            break;
        case Setting::Amplitude:
            code = SetAmplitude(value);
            break;
        case Setting::Frequency:
            code = SetFrequency(value);
            break;
        case Setting::PulseWidth:
            code = SetPulseWidth(value);
            break;
        case Setting::DcOffset:
            code = SetDCOffset(static_cast<int32_t>(std::lround(value)));
            break;
        case Setting::VariableOffset:
            code = SetDCOffsetVariableMode(value != 0 ? 1 : 0);
            break;
        case Setting::Lead: {
            const double lead = std::floor(value);
            code = SetOutputLead(static_cast<uint32_t>(lead), value - lead > 0.25);
            break;
        }
        case Setting::Impedance:
            code = SetInputImpedanceMode(value != 0 ? 1 : 0);
            break;
        case Setting::BaselineTest:
            code = SetBaselineResetTest(static_cast<int32_t>(value));
            break;
        case Setting::Scan:
            return kExitUsage;
    }
    if (code != 0) {
        std::fprintf(stderr, "vesk: %s\n", refusalText(setting, value, code).c_str());
        return kExitRefused;
    }
    std::lock_guard<std::mutex> guard(recordMutex_);
    record_.annotations.push_back(
        {at, std::string(settingName(setting)) + " " + valueText(setting, value)});
    return kExitOk;
}

int Session::startScan(double start, double stop, int32_t seconds) {
    const int32_t code = SetFreqScanSine(true, start, stop, seconds);
    if (code != 0) {
        std::fprintf(stderr, "vesk: %s\n", scanRefusalText(start, stop, seconds, code).c_str());
        return kExitRefused;
    }
    return kExitOk;
}

int Session::run(double seconds, const std::vector<ScheduledChange>& changes,
                 const std::function<bool()>& finished, bool showFrequency) {
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto start = Clock::now();
    auto nextProgress = start;
    size_t nextChange = 0;
    int result = kExitOk;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (stopRequested()) {
            result = kExitInterrupted;
            break;
        }
        if (linkLost_ || !connected_) {
            std::fprintf(stderr, "%svesk: the instrument went away after %.1f s.\n",
                         terminal ? "\r\033[K" : "", elapsed);
            result = kExitLinkLost;
            break;
        }
        while (nextChange < changes.size() && changes[nextChange].at <= elapsed) {
            const ScheduledChange& c = changes[nextChange++];
            result = set(c.setting, c.value);
            if (result != kExitOk) break;
        }
        if (result != kExitOk) break;
        if (elapsed >= seconds || (finished && finished())) break;
        if (terminal && Clock::now() >= nextProgress) {
            nextProgress += kProgressInterval;
            char line[128];
            int n = std::snprintf(line, sizeof line, "\r\033[K  %.1f s elapsed, %.1f s left",
                                  elapsed, std::max(0.0, seconds - elapsed));
            if (showFrequency && n > 0 && static_cast<size_t>(n) < sizeof line) {
                std::snprintf(line + n, sizeof line - static_cast<size_t>(n), ", %.2f Hz",
                              GetFrequency());
            }
            std::fputs(line, stderr);
            std::fflush(stderr);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (terminal) std::fputs("\r\033[K", stderr);
    return result;
}

int Session::finish(int code, const std::string& title) {
    RegisterSyncFreqCB(nullptr);
    RegisterSyncMainFuncCB(nullptr);
    if (connected_) {
        if (SetOutputFunc(0) == 0) annotate("function off");
        CloseVESK();
        connected_ = false;
    }
    RegisterTimeAmpCB(nullptr);
    RegistConnectCB(nullptr);
    if (code == kExitInterrupted) {
        std::fprintf(stderr,
                     "vesk: interrupted; the output was stopped and the instrument "
                     "closed.\n");
    }

    if (instrument_) {
        vesksim::VirtualInstrument& inst = *instrument_;
        auto closed = [](const vesksim::VirtualInstrument& i) {
            auto commands = i.nonBlockCommands();
            return !commands.empty() && commands.back() == std::vector<uint8_t>{kCloseCommand} &&
                   i.hostOpenCount() == 0;
        };
        const bool wasClosed = inst.waitFor(closed, kCloseWait);
        const auto blocks = inst.blocks();
        std::printf("virtual instrument: %zu sample blocks received (%.1f s of output), %s\n",
                    blocks.size(), static_cast<double>(blocks.size()) * 0.3,
                    wasClosed ? "closed by the host" : "still open");
        std::lock_guard<std::mutex> guard(recordMutex_);
        for (const auto& block : blocks) {
            for (size_t i = 0; i < block.codes.size(); ++i) {
                record_.samples.push_back({block.codes[i], block.outputUnits[i], block.markers[i]});
            }
        }
    }

    int result = code;
    std::string error;
    std::lock_guard<std::mutex> guard(recordMutex_);
    if (!options_.recordPath.empty()) {
        const bool edf = isEdfPath(options_.recordPath);
        const bool ok = edf ? writeEdf(record_, options_.recordPath, error)
                            : writeCsv(record_, options_.recordPath, error);
        if (!ok) {
            std::fprintf(stderr, "vesk: %s\n", error.c_str());
            if (result == kExitOk) result = kExitFailure;
        } else {
            std::printf("recorded %zu %s to %s\n",
                        instrument_ ? record_.samples.size() : record_.pairs.size(),
                        instrument_ ? "samples" : "time-amplitude pairs",
                        options_.recordPath.c_str());
        }
    }
    if (!options_.plotPath.empty()) {
        std::string csv;
        bool temporary = false;
        if (!options_.recordPath.empty() && !isEdfPath(options_.recordPath)) {
            csv = options_.recordPath;
        } else {
            char pattern[] = "/tmp/vesk-plot-XXXXXX";
            int fd = ::mkstemp(pattern);
            if (fd >= 0) ::close(fd);
            csv = pattern;
            temporary = true;
        }
        bool ok = (!temporary || writeCsv(record_, csv, error)) &&
                  plotCsv(csv, options_.plotPath, title, error);
        if (temporary) ::unlink(csv.c_str());
        if (!ok) {
            std::fprintf(stderr, "vesk: %s\n", error.c_str());
            if (result == kExitOk) result = kExitFailure;
        } else {
            std::printf("plotted to %s\n", options_.plotPath.c_str());
        }
    }
    return result;
}

}  // namespace vesk_cli
