// Replacing the loaded waveform. The loaders run on a host thread while the receive thread may
// be playing the waveform; every change here takes waveformLock for a moment only.
#pragma once

#include <cstdint>
#include <memory>

namespace vesk {

// Sets only the sample rate (a load that read the rate and then failed).
void setWaveformRate(double sampleRate);

// Releases the samples: no array, count 0, and the given rate.
void clearWaveform(double sampleRate);

// Installs a new array with `count` valid values and its rate.
void installWaveform(std::shared_ptr<const double[]> samples, int32_t count, double sampleRate);

}  // namespace vesk
