// The result codes the exports return, each number named once. The numbers are the interface
// (include/vesk_sdk.h documents them per function); code inside the library uses the names.
#pragma once

#include <cstdint>

namespace vesk {

// ---- Setters: 0, -1 when no instrument is connected, then each function's further checks ------
constexpr int32_t kOk = 0;
constexpr int32_t kNotConnected = -1;
constexpr int32_t kOutOfRange = -2;              // the value outside its range
constexpr int32_t kRefusedDuringResetTest = -3;  // SetAmplitude while the reset test runs
constexpr int32_t kRefusedDuringScan = -3;       // SetFrequency while the scan runs
constexpr int32_t kFrequencyRefusedInTest = -4;  // SetFrequency while the reset test runs
constexpr int32_t kResetTestNeedsSine = -2;      // SetBaselineResetTest on another function
constexpr int32_t kScanStartOutOfRange = -2;     // SetFreqScanSine, in the order checked
constexpr int32_t kScanStopOutOfRange = -3;
constexpr int32_t kScanDurationOutOfRange = -4;

// ---- Loaders: the number of samples loaded, or one of these ----------------------------------
constexpr int32_t kFileUnreadable = -1;  // cannot be opened (EDF: or a header is unacceptable)
constexpr int32_t kNoRate = -2;          // text and binary: empty, or the rate reads 0
constexpr int32_t kNoSuchSignal = -2;    // EDF: no signal with that index
constexpr int32_t kNoCount = -3;         // text and binary: count missing or 0
constexpr int32_t kNoRoom = -4;          // the announced samples cannot be held

// ---- Extension loaders: the number of samples loaded, kNoRoom, or one of these -----------------
constexpr int32_t kRateRefused = -2;     // LoadWaveformSamples: rate not above 0 or not finite
constexpr int32_t kSamplesRefused = -3;  // LoadWaveformSamples: null, negative count, NaN, inf

}  // namespace vesk
