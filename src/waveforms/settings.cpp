// The output-settings exports: check, store, then apply at once or leave the change to the block
// builder at the end of the running period. Every setter holds engineLock from its checks to the
// apply, so a block is never built from half a change; getters read the atomics without a lock.
#include "waveforms/settings.h"

#include "api/connection.h"
#include "api/device_context.h"
#include "api/export_guard.h"
#include "api/result_codes.h"
#include "engine/engine.h"
#include "engine/hw_commands.h"
#include "vesk_sdk.h"
#include "waveforms/model_profile.h"
#include "waveforms/output_settings.h"

namespace vesk {

namespace {

// API numbers that differ from the internal ones.
constexpr int32_t kApiBiphasicExp = 6;
constexpr int32_t kApiUserWaveform = 7;

constexpr auto relaxed = std::memory_order_relaxed;

// Inclusive range test that also refuses a value that is not a number.
bool within(double value, double low, double high) {
    return value >= low && value <= high;
}

int32_t setOutputFunc(int32_t apiFunc) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    const int32_t func = apiToInternalFunc(apiFunc);
    c.outputFunc.store(func, relaxed);
    // The biphasic pulse forces its own timing, so it cannot wait for the running period.
    if (func == kBiphasicExp) {
        ApplyOutputSettings();
    } else {
        ApplyOrDefer();
    }
    return kOk;
}

int32_t setAmplitude(double microvolts) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    if (!within(microvolts, -kAmplitudeLimitMicrovolts, kAmplitudeLimitMicrovolts)) {
        return kOutOfRange;
    }
    if (c.baselineResetTest.load(relaxed) != 0) return kRefusedDuringResetTest;
    c.amplitude.store(microvolts / kMicrovoltsPerMillivolt, relaxed);
    ApplyOrDefer();
    return kOk;
}

int32_t setFrequency(double hertz) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    if (!within(hertz, kMinFrequency, kMaxFrequency)) return kOutOfRange;
    const int32_t func = c.outputFunc.load(relaxed);
    if (isPulse(func) && hertz > kMaxPulseFrequency) {
        return kOutOfRange;
    }
    if (c.sweepRunning.load(relaxed)) return kRefusedDuringScan;
    if (c.baselineResetTest.load(relaxed) != 0) return kFrequencyRefusedInTest;
    c.frequency.store(hertz, relaxed);
    ApplyOrDefer();
    return kOk;
}

int32_t setDcOffset(int32_t millivolts) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    const int32_t limit = c.dcOffsetVariableMode.load(relaxed) != 0
                              ? kVariableDcOffsetLimit
                              : modelProfile(c.lynx2Variant.load(relaxed)).fullScaleDcOffset;
    if (millivolts < -limit || millivolts > limit) return kOutOfRange;
    c.dcOffset.store(millivolts, relaxed);
    ApplyOrDefer();
    return kOk;
}

int32_t setDcOffsetVariableMode(int32_t mode) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    c.dcOffsetVariableMode.store(static_cast<uint8_t>(mode & 0xFF), relaxed);
    ApplyOrDefer();
    return kOk;
}

// Switches one lead bit and sends the word if the bit changed.
void switchLead(uint32_t bit, bool on) {
    DeviceContext& c = ctx();
    const uint32_t mask = 1u << bit;
    const uint32_t leads = c.outputLeads.load(relaxed);
    if (((leads & mask) != 0) == on) return;
    c.outputLeads.store(leads ^ mask, relaxed);
    SendConfigWord();
}

int32_t setOutputLead(uint32_t lead, bool on) {
    LibraryLock guard(ctx().engineLock);
    if (!isConnected()) return kNotConnected;
    switchLead(lead % 32, on);
    return kOk;
}

int32_t setPulseWidth(double milliseconds) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    if (!within(milliseconds, kMinPulseWidth, kMaxPulseWidth)) return kOutOfRange;
    c.pulseWidth.store(milliseconds, relaxed);
    ApplyOrDefer();
    return kOk;
}

int32_t setInputImpedanceMode(int32_t mode) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    if (!isConnected()) return kNotConnected;
    c.inputImpedanceMode.store(static_cast<uint8_t>(mode & 0xFF), relaxed);
    SendConfigWord();
    return kOk;
}

void resetVesk() {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    // Every step needs the instrument; a link lost half-way leaves the rest as it is.
    if (!isConnected()) return;
    // Keyed on what runs, not only on the setting: from a host callback the setting may already
    // be 0 while the stream or the sweep it ended still runs (SyncMainFuncCallback(0) at a
    // scan's end), and inside an apply ApplyOutputSettings would only be remembered for later,
    // after CloseVESK's close command. The stop goes out now.
    if (c.outputFunc.load(relaxed) != kOff || c.streaming.load(relaxed) ||
        c.sweepRunning.load(relaxed)) {
        c.outputFunc.store(kOff, relaxed);
        StopOutputNow();
        ApplyOutputSettings();
    }
    if (c.amplitude.load(relaxed) * kMicrovoltsPerMillivolt != kDefaultAmplitudeMicrovolts) {
        setAmplitude(kDefaultAmplitudeMicrovolts);
    }
    if (c.frequency.load(relaxed) != kDefaultFrequency) setFrequency(kDefaultFrequency);
    if (c.dcOffset.load(relaxed) != kDefaultDcOffset) setDcOffset(kDefaultDcOffset);
    if (!isConnected()) return;
    if (c.dcOffsetVariableMode.load(relaxed) != kDefaultDcOffsetVariableMode) {
        c.dcOffsetVariableMode.store(kDefaultDcOffsetVariableMode, relaxed);
        ApplyOrDefer();
    }
    if (!isConnected()) return;
    if (c.pulseWidth.load(relaxed) != kDefaultPulseWidth) {
        c.pulseWidth.store(kDefaultPulseWidth, relaxed);
        ApplyOrDefer();
    }
    if (!isConnected()) return;
    if (c.inputImpedanceMode.load(relaxed) == 0) {
        c.inputImpedanceMode.store(kDefaultInputImpedanceMode, relaxed);
        SendConfigWord();
    }
    // One word per changed lead: the default lead on first, then the others off one by one.
    if (!isConnected()) return;
    switchLead(kDefaultLead, true);
    for (uint32_t lead = kDefaultLead + 1; lead <= kLastLead; ++lead) {
        if (!isConnected()) return;
        switchLead(lead, false);
    }
    if (!isConnected()) return;
    if (c.sweepRunning.load(relaxed) || c.freqScanStartFreq.load(relaxed) != kDefaultScanStart ||
        c.freqScanStopFreq.load(relaxed) != kDefaultScanStop ||
        c.freqScanDuration.load(relaxed) != kDefaultScanDuration) {
        c.freqScanStartFreq.store(kDefaultScanStart, relaxed);
        c.freqScanStopFreq.store(kDefaultScanStop, relaxed);
        c.freqScanDuration.store(kDefaultScanDuration, relaxed);
        if (c.outputFunc.load(relaxed) != kOff) {
            c.outputFunc.store(kOff, relaxed);
            VeskSyncMainFuncCallback callback =
                c.syncMainFuncCallback.load(std::memory_order_acquire);
            if (callback != nullptr) callback(kOff);
            ApplyOrDefer();
        }
    }
}

}  // namespace

int32_t apiToInternalFunc(int32_t apiFunc) {
    if (apiFunc == kApiBiphasicExp) return kBiphasicExp;
    if (apiFunc == kApiUserWaveform) return kUserWaveform;
    return apiFunc;
}

int32_t internalToApiFunc(int32_t internalFunc) {
    if (internalFunc == kBiphasicExp) return kApiBiphasicExp;
    if (internalFunc == kUserWaveform) return kApiUserWaveform;
    return internalFunc;
}

void ApplyOrDefer() {
    DeviceContext& c = ctx();
    if (c.streaming.load(relaxed) && c.outputFunc.load(relaxed) != kOff) {
        c.applyPending.store(true, relaxed);
    } else {
        ApplyOutputSettings();
    }
}

}  // namespace vesk

// Every export is a thin wrapper around the library's own function.

extern "C" VESK_API int32_t VESK_CALL SetOutputFunc(int32_t func) {
    return vesk::guardedSetter([&] { return vesk::setOutputFunc(func); });
}

extern "C" VESK_API int32_t VESK_CALL GetOutputFunc(void) {
    return vesk::internalToApiFunc(vesk::ctx().outputFunc.load(vesk::relaxed));
}

extern "C" VESK_API int32_t VESK_CALL SetAmplitude(double microvolts) {
    return vesk::guardedSetter([&] { return vesk::setAmplitude(microvolts); });
}

extern "C" VESK_API double VESK_CALL GetAmplitude(void) {
    return vesk::ctx().amplitude.load(vesk::relaxed) * vesk::kMicrovoltsPerMillivolt;
}

extern "C" VESK_API int32_t VESK_CALL SetFrequency(double hertz) {
    return vesk::guardedSetter([&] { return vesk::setFrequency(hertz); });
}

extern "C" VESK_API double VESK_CALL GetFrequency(void) {
    return vesk::ctx().frequency.load(vesk::relaxed);
}

extern "C" VESK_API int32_t VESK_CALL SetDCOffset(int32_t millivolts) {
    return vesk::guardedSetter([&] { return vesk::setDcOffset(millivolts); });
}

extern "C" VESK_API int32_t VESK_CALL GetDCOffset(void) {
    return vesk::ctx().dcOffset.load(vesk::relaxed);
}

extern "C" VESK_API int32_t VESK_CALL SetDCOffsetVariableMode(int32_t mode) {
    return vesk::guardedSetter([&] { return vesk::setDcOffsetVariableMode(mode); });
}

extern "C" VESK_API int32_t VESK_CALL GetDCOffsetVariableMode(void) {
    return vesk::ctx().dcOffsetVariableMode.load(vesk::relaxed);
}

extern "C" VESK_API int32_t VESK_CALL SetOutputLead(uint32_t lead, bool on) {
    return vesk::guardedSetter([&] { return vesk::setOutputLead(lead, on); });
}

extern "C" VESK_API bool VESK_CALL GetOutputLead(uint32_t lead) {
    return ((vesk::ctx().outputLeads.load(vesk::relaxed) >> (lead % 32)) & 1u) != 0;
}

extern "C" VESK_API int32_t VESK_CALL SetPulseWidth(double milliseconds) {
    return vesk::guardedSetter([&] { return vesk::setPulseWidth(milliseconds); });
}

extern "C" VESK_API double VESK_CALL GetPulseWidth(void) {
    return vesk::ctx().pulseWidth.load(vesk::relaxed);
}

extern "C" VESK_API int32_t VESK_CALL SetInputImpedanceMode(int32_t mode) {
    return vesk::guardedSetter([&] { return vesk::setInputImpedanceMode(mode); });
}

extern "C" VESK_API int32_t VESK_CALL GetInputImpedanceMode(void) {
    return vesk::ctx().inputImpedanceMode.load(vesk::relaxed);
}

extern "C" VESK_API void VESK_CALL ResetVESK(void) {
    vesk::guardedCall([] { vesk::resetVesk(); });
}
