// Bytes and constants of the instrument's analogue set-up commands (range, configuration word,
// DC offset), shared by the apply routine and the baseline reset test. The command layouts are
// described at the top of hw_commands.cpp.
#pragma once

#include <cstdint>

namespace vesk {

// Full-scale range of the output: the range byte of the range command, and the divisor of the
// sample code outside the variable DC-offset mode.
constexpr double kStandardRange = 5.0;

constexpr uint8_t kRangeCommand = 0x00;
constexpr uint8_t kConfigWordCommand = 0x07;
constexpr uint8_t kDcOffsetCommand = 0x05;
constexpr uint8_t kFixedDcOffsetCommand = 0x06;
constexpr uint8_t kStopCommand = 0x53;  // "S"

constexpr int32_t kConfigWordCommandLength = 6;
constexpr int32_t kDcOffsetCommandLength = 3;

// The configuration word for the current settings (bits 0 to 14). Reads the settings and
// `streaming`; changes nothing.
int32_t computeConfigWord();

// The 12-bit code of a DC offset in millivolts: 2048 + 2 mV.
int32_t dcOffsetCode(int32_t millivolts);

}  // namespace vesk
