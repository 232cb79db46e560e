// The per-sample generator of every output function: a computation on the values it is given.
// The block builder calls it with the synthesis state, which it holds under engineLock.
#pragma once

#include <cstdint>

#include "waveforms/ecg_values.h"
#include "waveforms/output_settings.h"

namespace vesk {

// The shape in force, as the last apply, a sweep step or the reset test left it, and the
// staircase's running level. The engine's synthesis state is one of these and more.
struct GeneratorState {
    int32_t activeOutputFunc = kOff;             // the function the last apply took
    double activeFrequency = kDefaultFrequency;  // the frequency in force
    double period = 0.0;
    double peakValue = 0.0;  // output units
    double pulseWidthSec = 0.0;
    double elapsedTime = 0.0;  // seconds since the last apply, advanced by the block builder
    double stairLevel = 0.0;   // half-codes, advanced by the staircase's steps
    double rampValue = 0.0;
    EcgValues ecg = {};
};

// The loaded waveform as a block plays it: taken at the start of each block.
struct WaveformView {
    const double* samples = nullptr;
    int32_t sampleCount = 0;
    double sampleRate = 0.0;
};

// What the samples of one block take from outside the synthesis state; fixed for the block.
struct SampleInputs {
    WaveformView playing;
    double gainPerMillivolt = 0.0;  // the connected model's (ModelProfile)
    bool firmwareLevel = false;     // firmware that ramps the staircase by the smaller step
};

struct GeneratedSample {
    double value;  // output units, or half-codes when rawCode
    bool rawCode;  // a staircase step: coded as raw half-codes and marked
};

// One sample at `phase` seconds into the period (0 <= phase < period). Only the staircase
// changes `state` (its level and ramp).
GeneratedSample GenerateSample(GeneratorState& state, const SampleInputs& inputs, double phase);

}  // namespace vesk
