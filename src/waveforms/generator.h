// The per-sample generator of every output function. Reads the synthesis state; called by the
// block builder with engineLock held.
#pragma once

#include <cstdint>

#include "waveforms/output_settings.h"

namespace vesk {

// Output units per millivolt of a setting or a loaded sample: 5.0 on the standard instrument,
// 2.5 on the LYNX2 model (read from the connected instrument's identity at each use).
double variantGain();

// The value of one sample in output units at `phase` seconds into the period (0 <= phase <
// period). Sets ctx().rawCodeSample for this sample.
double GenerateSample(double phase);

}  // namespace vesk
