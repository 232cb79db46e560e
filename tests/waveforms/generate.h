// The generator's state and inputs for the waveform tests, and the raw-code flag of the last
// sample. Each test runs in its own process, so the one state starts fresh in every test.
#pragma once

#include "waveforms/generator.h"

namespace waveform_test {

inline vesk::GeneratorState state;
inline vesk::SampleInputs inputs{{}, 5.0, false};
inline bool lastRawCode = false;

inline double generate(double phase) {
    const vesk::GeneratedSample sample = vesk::GenerateSample(state, inputs, phase);
    lastRawCode = sample.rawCode;
    return sample.value;
}

}  // namespace waveform_test
