// Turning the output settings into the synthesis state. Runs on the host's thread for immediate
// changes and on the receive thread for changes deferred to the end of a period; engineLock
// keeps it apart from a block being built.
#include <chrono>
#include <cmath>
#include <thread>

#include "api/device_context.h"
#include "engine/engine.h"
#include "engine/hw_commands.h"
#include "link/serial_link.h"
#include "waveforms/ecg_values.h"
#include "waveforms/model_profile.h"
#include "waveforms/output_settings.h"
#include "waveforms/tables.h"

namespace vesk {

namespace {

// The biphasic exponential pulse has a fixed timing.
constexpr double kBiphasicFrequency = 1.0;
constexpr double kBiphasicPulseWidth = 50.0;

constexpr double kTestComplexPeriod = 1.0;
// Period of the user waveform while nothing playable is loaded.
constexpr double kEmptyWaveformPeriod = 1.0;

constexpr double kStairStartLevel = -300.0;

// After the stop command the instrument needs time to drain what it still holds before it takes
// further commands.
constexpr auto kStopPause = std::chrono::milliseconds(300);

double userWaveformPeriod() {
    DeviceContext& c = ctx();
    int32_t count = 0;
    double rate = 0.0;
    {
        std::lock_guard<std::mutex> guard(c.waveformLock);
        count = c.waveform.sampleCount;
        rate = c.waveform.sampleRate;
    }
    if (count <= 0 || !(rate > 0.0)) return kEmptyWaveformPeriod;
    const double period = count / rate;
    return std::isfinite(period) && period > 0.0 ? period : kEmptyWaveformPeriod;
}

void stopOutput() {
    DeviceContext& c = ctx();
    c.activeOutputFunc = kOff;
    if (!c.streaming.load(std::memory_order_relaxed)) return;
    c.streaming.store(false, std::memory_order_relaxed);
    const uint8_t stop[] = {kStopCommand};
    sendToInstrument(stop, sizeof stop);
    c.baselineResetTest.store(0, std::memory_order_relaxed);
    c.sweepRunning.store(false, std::memory_order_relaxed);
    SendConfigWord();
    std::this_thread::sleep_for(kStopPause);
}

void startOrRetune(int32_t func) {
    DeviceContext& c = ctx();
    if (func == kBiphasicExp) {
        c.frequency.store(kBiphasicFrequency, std::memory_order_relaxed);
        c.pulseWidth.store(kBiphasicPulseWidth, std::memory_order_relaxed);
    }
    const double amplitude = c.amplitude.load(std::memory_order_relaxed);
    c.peakValue = amplitude * 0.5 *
                  modelProfile(c.lynx2Variant.load(std::memory_order_relaxed)).gainPerMillivolt;

    const double limit = isPulse(func) ? kMaxPulseFrequency : kMaxFrequency;
    if (c.frequency.load(std::memory_order_relaxed) > limit) {
        c.frequency.store(limit, std::memory_order_relaxed);
        VeskSyncFreqCallback callback = c.syncFreqCallback.load(std::memory_order_acquire);
        if (callback != nullptr) callback(limit);
    }
    SendRangeCommand();

    // Read again: the host's callback may have changed the setting.
    const double frequency = c.frequency.load(std::memory_order_relaxed);
    c.period = 1.0 / frequency;
    if (func == kRecordedWaveform) c.period = kRecordedPlayingTime;
    if (func == kTestComplex) c.period = kTestComplexPeriod;
    if (func == kUserWaveform) c.period = userWaveformPeriod();
    c.activeOutputFunc = func;
    c.activeFrequency = frequency;

    c.pulseWidthSec = c.pulseWidth.load(std::memory_order_relaxed) / 1000.0;
    c.elapsedTime = 0.0;
    c.callbackTime = 0.0;
    if (func == kEcgNotched || func == kEcg) computeEcgValues(frequency, amplitude, c.ecg);
    if (func == kStaircase) {
        c.stairLevel = kStairStartLevel;
        c.rampValue = 0.0;
    }
    if (!c.streaming.load(std::memory_order_relaxed)) {
        c.streaming.store(true, std::memory_order_relaxed);
        c.streamNumber.fetch_add(1, std::memory_order_relaxed);
        c.frameSequence = 0;
        c.streamSamples = 0;
        c.applyPending.store(false, std::memory_order_relaxed);
        // The instrument plays this first block and then asks for each further one.
        BuildAndSendBlock();
    }
}

void applyOnce() {
    DeviceContext& c = ctx();
    const int32_t func = c.outputFunc.load(std::memory_order_relaxed);
    if (func == kOff) {
        stopOutput();
    } else {
        startOrRetune(func);
    }
    c.outputRange = c.dcOffsetVariableMode.load(std::memory_order_relaxed) != 0
                        ? c.variableModeRange.load(std::memory_order_relaxed)
                        : kStandardRange;
    SendConfigWord();
    SendDcOffsetCommands();
}

}  // namespace

void StopOutputNow() {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    stopOutput();
    c.sweepRunning.store(false, std::memory_order_relaxed);  // also a sweep not yet streaming
}

void ApplyOutputSettings() {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (c.applying) {
        // Reached from within an apply (a callback, or the scan check after the first block):
        // the outer apply runs again once it has finished, so this request is not lost.
        c.reapplyRequested = true;
        return;
    }
    c.applying = true;
    struct ClearApplying {
        ~ClearApplying() { ctx().applying = false; }
    } clearApplying;
    do {
        c.reapplyRequested = false;
        applyOnce();
    } while (c.reapplyRequested);
}

}  // namespace vesk
