// The two test modes that run on top of the sine: the baseline reset test and the frequency-scan
// sine.
//
// Baseline reset test, switched on (the word only when it changed; bit 0 is set while streaming):
//   00 05  07 00 00 21 00 00  05 80 00
// and off:
//   06, then the settings are applied again (the sine stays at the test frequency).
//
// The scan steps the sine's frequency at every sample (the block builder adds the step) and is
// checked after every block: the host hears the frequency once per block, and the scan ends at
// the first block boundary at which the frequency, to the nearest 0.00001 Hz, is no longer
// strictly between start and stop.
#include <cmath>
#include <iterator>

#include "api/connection.h"
#include "api/export_guard.h"
#include "api/host_callbacks.h"
#include "api/locks.h"
#include "api/result_codes.h"
#include "engine/apply.h"
#include "engine/block_builder.h"
#include "engine/hw_commands.h"
#include "engine/synthesis_state.h"
#include "vesk_sdk.h"
#include "waveforms/output_settings.h"
#include "waveforms/settings.h"

namespace vesk {

namespace {

// The scan's end test rounds the accumulated frequency to this resolution, so that the error of
// 5000 additions per second cannot hold the end back by a block.
constexpr double kScanResolution = 100000.0;

// Test frequency of each mode 1 to 4; other nonzero modes keep the running frequency.
constexpr double kResetTestFrequencies[] = {50.0, 60.0, 80.0, 100.0};
// The test runs at a fixed level, whatever the amplitude setting.
constexpr double kResetTestPeakValue = 2.5;

constexpr auto relaxed = std::memory_order_relaxed;

int32_t setBaselineResetTest(int32_t mode) {
    SynthesisState& s = synthesis();
    OutputSettings& settings = outputSettings();
    LibraryLock guard(s.engineLock);
    if (!isConnected()) return kNotConnected;
    if (mode != 0 && settings.outputFunc.load(relaxed) != kSine) return kResetTestNeedsSine;
    settings.baselineResetTest.store(mode, relaxed);
    RunBaselineResetTest();
    return kOk;
}

int32_t setFreqScanSine(bool on, double startFreq, double stopFreq, int32_t duration) {
    HostCallbacks& host = hostCallbacks();
    SynthesisState& s = synthesis();
    OutputSettings& settings = outputSettings();
    LibraryLock guard(s.engineLock);
    if (!isConnected()) return kNotConnected;
    // Written so that a value that is not a number is refused too.
    if (!(startFreq >= kMinScanFrequency && startFreq <= kMaxScanFrequency)) {
        return kScanStartOutOfRange;
    }
    if (!(stopFreq >= kMinScanFrequency && stopFreq <= kMaxScanFrequency))
        return kScanStopOutOfRange;
    if (duration < kMinScanDuration || duration > kMaxScanDuration) return kScanDurationOutOfRange;

    settings.freqScanStartFreq.store(startFreq, relaxed);
    settings.freqScanStopFreq.store(stopFreq, relaxed);
    settings.freqScanDuration.store(duration, relaxed);
    const int32_t selected = on ? kSine : kOff;
    if (on) {
        settings.frequency.store(startFreq, relaxed);
        s.sweepRunning.store(true, relaxed);
        settings.outputFunc.store(kSine, relaxed);
        s.sweepStep = (stopFreq - startFreq) / duration / kSamplesPerSecond;
    } else {
        if (settings.outputFunc.load(relaxed) == kOff) return kOk;
        settings.outputFunc.store(kOff, relaxed);
    }
    VeskSyncMainFuncCallback callback = host.syncMainFuncCallback.load(std::memory_order_acquire);
    if (callback != nullptr) callback(selected);
    // With the output off this applies at once, and stopping ends the scan.
    ApplyOrDefer();
    return kOk;
}

}  // namespace

void RunBaselineResetTest() {
    HostCallbacks& host = hostCallbacks();
    SynthesisState& s = synthesis();
    OutputSettings& settings = outputSettings();
    LibraryLock guard(s.engineLock);
    const int32_t mode = settings.baselineResetTest.load(relaxed);
    if (mode != 0 && settings.outputFunc.load(relaxed) == kSine) {
        if (mode >= 1 && mode <= static_cast<int32_t>(std::size(kResetTestFrequencies))) {
            settings.frequency.store(kResetTestFrequencies[mode - 1], relaxed);
        }
        VeskSyncFreqCallback callback = host.syncFreqCallback.load(std::memory_order_acquire);
        if (callback != nullptr) callback(settings.frequency.load(relaxed));
        const double frequency = settings.frequency.load(relaxed);
        s.generator.activeFrequency = frequency;
        s.generator.period = 1.0 / frequency;
        SendRangeCommand(s);
        s.generator.peakValue = kResetTestPeakValue;
        SendConfigWord(s);
        SendResetTestOnCommand();
    }
    // The stream is not restarted: the sine runs on at the new frequency and level.
    if (settings.baselineResetTest.load(relaxed) != 0) return;
    SendFixedDcOffsetCommand();
    ApplyOutputSettings();
}

void CheckFrequencyScan() {
    HostCallbacks& host = hostCallbacks();
    SynthesisState& s = synthesis();
    OutputSettings& settings = outputSettings();
    LibraryLock guard(s.engineLock);
    if (!s.sweepRunning.load(relaxed)) return;
    VeskSyncFreqCallback callback = host.syncFreqCallback.load(std::memory_order_acquire);
    if (callback != nullptr) callback(settings.frequency.load(relaxed));
    const double rounded =
        std::floor(settings.frequency.load(relaxed) * kScanResolution + 0.5) / kScanResolution;
    const double start = settings.freqScanStartFreq.load(relaxed);
    const double stop = settings.freqScanStopFreq.load(relaxed);
    if (rounded < stop && rounded > start) return;
    setFreqScanSine(false, start, stop, settings.freqScanDuration.load(relaxed));
}

}  // namespace vesk

extern "C" VESK_API int32_t VESK_CALL SetBaselineResetTest(int32_t mode) {
    return vesk::guardedSetter([&] { return vesk::setBaselineResetTest(mode); });
}

extern "C" VESK_API int32_t VESK_CALL GetBaselineResetTest(void) {
    return vesk::outputSettings().baselineResetTest.load(vesk::relaxed);
}

extern "C" VESK_API int32_t VESK_CALL SetFreqScanSine(bool on, double startFreq, double stopFreq,
                                                      int32_t duration) {
    return vesk::guardedSetter(
        [&] { return vesk::setFreqScanSine(on, startFreq, stopFreq, duration); });
}

extern "C" VESK_API int32_t VESK_CALL GetFreqScanSine(void) {
    return vesk::synthesis().sweepRunning.load(vesk::relaxed) ? 1 : 0;
}

extern "C" VESK_API double VESK_CALL GetFreqScanSineStartFreq(void) {
    return vesk::outputSettings().freqScanStartFreq.load(vesk::relaxed);
}

extern "C" VESK_API double VESK_CALL GetFreqScanSineStopFreq(void) {
    return vesk::outputSettings().freqScanStopFreq.load(vesk::relaxed);
}

extern "C" VESK_API int32_t VESK_CALL GetFreqScanSineDuration(void) {
    return vesk::outputSettings().freqScanDuration.load(vesk::relaxed);
}
