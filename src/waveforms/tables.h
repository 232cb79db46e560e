// The two built-in waveforms, in thousandths of an output unit.
#pragma once

#include <cstdint>

namespace vesk {

constexpr int32_t kRecordedSampleCount = 43081;
constexpr double kRecordedSampleRate = 720.0;
constexpr double kRecordedPlayingTime = kRecordedSampleCount / kRecordedSampleRate;
extern const int32_t recordedWaveformTable[kRecordedSampleCount];

constexpr int32_t kTestComplexSampleCount = 1000;
constexpr double kTestComplexSampleRate = 1000.0;
extern const int32_t testComplexTable[kTestComplexSampleCount];

}  // namespace vesk
