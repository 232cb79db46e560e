// The sample block builder: computes the next 1500 samples of the output function in force,
// codes them and writes them to the instrument in one 3200-byte block.
//
// A block is 50 frames of 64 bytes; frame i, sample k (0..29):
//   64i+0      01
//   64i+1      frame number, consecutive modulo 256 across blocks, 0 for the first frame of a
//              stream
//   64i+2      00, except frame 5: block offset 322 is 45 ("E")
//   64i+3      00
//   64i+4+2k   0M 0h: bits 3..0 = code bits 11..8, bit 6 (M) = marker
//   64i+5+2k   code bits 7..0
// The first frame of a 10 Hz sine of 1 mV peak to peak on the standard model (2.5 output units
// peak, 1000 codes at range 5), as the instrument receives it:
//   01 00 00 00 08 00 08 0C 08 19 08 25 ...   frame 0; codes 2048, 2060, 2073, 2085, ...
//
// The instrument plays 5000 samples per second and asks for each further block with "N"; a block
// is built in one go under engineLock, so a setter waits for the block in progress and never
// changes the synthesis state between two samples of it.
#include "engine/block_builder.h"

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "api/device_context.h"
#include "engine/engine.h"
#include "link/serial_link.h"
#include "waveforms/generator.h"
#include "waveforms/model_profile.h"
#include "waveforms/output_settings.h"
#include "waveforms/settings.h"

namespace vesk {

uint16_t encodeSampleCode(double value, bool rawCode, double outputRange) {
    if (std::isnan(value)) return static_cast<uint16_t>(kZeroCode);
    double x = rawCode ? value * kRawCodeScale : value / outputRange * kCodesPerRange;
    x += kZeroCode;
    // The comparisons let a quotient that is not a number (range 0, value 0) through as such.
    if (x > kMaxCode) {
        x = kMaxCode;
    } else if (x < 0.0) {
        x = 0.0;
    }
    if (std::isnan(x)) return static_cast<uint16_t>(kZeroCode);
    return static_cast<uint16_t>(x);
}

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// The position within the running period: elapsedTime less the whole periods played. Kept within
// [0, period) against rounding, which the generators rely on.
double phaseOf(double elapsed, double period) {
    if (!(period > 0.0)) return 0.0;
    const double quotient = elapsed / period;
    double whole = 0.0;
    if (quotient > static_cast<double>(std::numeric_limits<int32_t>::min()) &&
        quotient < static_cast<double>(std::numeric_limits<int32_t>::max())) {
        whole = static_cast<double>(static_cast<int32_t>(quotient));
    } else if (std::isfinite(quotient)) {
        whole = std::trunc(quotient);
    }
    const double phase = elapsed - whole * period;
    if (!(phase >= 0.0) || phase >= period) return 0.0;
    return phase;
}

// One step of a running sweep: the frequency moves by sweepStep, and the time within the period
// is rescaled so that the fraction of the period already played stays the same.
void stepSweep(DeviceContext& c) {
    const double frequency = c.frequency.load(relaxed) + c.sweepStep;
    const double newPeriod = 1.0 / frequency;
    const double f = c.elapsedTime / c.period;
    c.elapsedTime = newPeriod * (f - std::trunc(f));
    c.period = newPeriod;
    c.frequency.store(frequency, relaxed);
    c.activeFrequency = frequency;
}

}  // namespace

void BuildAndSendBlock() {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);

    // The loaded waveform as it is now; a load during the block replaces the buffer but this
    // reference keeps the samples alive until the block is done.
    std::shared_ptr<const double[]> samples;
    SampleInputs inputs;
    {
        std::lock_guard<std::mutex> waveformGuard(c.waveformLock);
        samples = c.waveform.samples;
        inputs.playing = WaveformView{samples.get(), samples ? c.waveform.sampleCount : 0,
                                      c.waveform.sampleRate};
    }
    // The model and the firmware are those of the instrument the block is for.
    inputs.gainPerMillivolt = modelProfile(c.lynx2Variant.load(relaxed)).gainPerMillivolt;
    inputs.firmwareLevel = c.firmwareLevelFlag.load(relaxed);
    const bool streamingAtStart = c.streaming.load(relaxed);

    uint8_t block[kBlockBytes];
    // What the block callback reports: each sample's intended value and the code sent for it.
    constexpr int32_t kBlockSamples = kFramesPerBlock * kSamplesPerFrame;
    double microvolts[kBlockSamples];
    uint16_t codes[kBlockSamples];
    // Microvolts at the electrode: output units over the model's output units per millivolt.
    const double microvoltsPerUnit = kMicrovoltsPerMillivolt / inputs.gainPerMillivolt;
    for (int32_t frame = 0; frame < kFramesPerBlock; ++frame) {
        uint8_t* const out = block + frame * kFrameBytes;
        out[0] = kFrameStart;
        out[1] = c.frameSequence++;
        out[2] = 0x00;
        out[3] = 0x00;
        for (int32_t k = 0; k < kSamplesPerFrame; ++k) {
            const double phase = phaseOf(c.elapsedTime, c.period);
            const auto [value, rawCode] = GenerateSample(c, inputs, phase);

            if (k == 0) {
                // The host may change settings from within its callback: everything below reads
                // the context afresh.
                VeskTimeAmpCallback report = c.timeAmpCallback.load(std::memory_order_acquire);
                if (report != nullptr) report(c.callbackTime, value / kTimeAmpDivisor);
            }

            const uint16_t code = encodeSampleCode(value, rawCode, c.outputRange);
            const bool marker = rawCode || c.baselineResetTest.load(relaxed) != 0;
            storeSample(out + kFrameHeaderBytes + 2 * k, code, marker);
            const int32_t index = frame * kSamplesPerFrame + k;
            const double units =
                rawCode ? value * kRawCodeScale / kCodesPerRange * c.outputRange : value;
            microvolts[index] = units * microvoltsPerUnit;
            codes[index] = static_cast<uint16_t>(code | (marker ? kCodeMarkerBit : 0));

            c.elapsedTime += kSampleInterval;
            c.callbackTime += kSampleInterval;

            if (c.sweepRunning.load(relaxed)) stepSweep(c);

            if (c.applyPending.load(relaxed) && (c.period - phase < kPeriodEndWindow ||
                                                 c.activeFrequency < kImmediateApplyFrequency)) {
                // The apply resets both clocks, so the next sample starts the new settings at
                // phase 0.
                c.applyPending.store(false, relaxed);
                ApplyOutputSettings();
            }
        }
    }
    block[kBlockMarkOffset] = kBlockMark;

    // A host callback that stopped the output (the stop command has gone out) leaves the rest
    // of this block unsent: the instrument would take it as the start of a new stream.
    if (!streamingAtStart || c.streaming.load(relaxed)) {
        sendToInstrument(block, kBlockBytes);
        const double startTime = static_cast<double>(c.streamSamples) * kSampleInterval;
        c.streamSamples += kBlockSamples;
        VeskBlockCallback report = c.blockCallback.load(std::memory_order_acquire);
        if (report != nullptr) report(startTime, microvolts, codes, kBlockSamples);
    }
    CheckFrequencyScan();
}

void AnswerDataRequest(uint32_t stream) {
    DeviceContext& c = ctx();
    LibraryLock guard(c.engineLock);
    // After "S" a block would be taken by the instrument as the start of a new stream.
    if (!c.streaming.load(relaxed) || c.streamNumber.load(relaxed) != stream) return;
    BuildAndSendBlock();
}

}  // namespace vesk
