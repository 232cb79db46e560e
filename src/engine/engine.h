// The stream engine: applying settings, building sample blocks, the hardware configuration
// commands and the receive thread.
#pragma once

#include <cstdint>

#include "api/device_context.h"

namespace vesk {

// Turns the output settings into the synthesis state, starts or stops streaming and sends the
// commands that go with the settings. Takes engineLock. A call made while an apply is in progress
// is remembered and carried out when that apply has finished.
void ApplyOutputSettings();

// Computes, codes and writes the next 1500 samples, then runs the frequency-scan check. Takes
// engineLock.
void BuildAndSendBlock();

// The hardware configuration commands. Called with engineLock held.
void SendRangeCommand();
void SendConfigWord();
void SendDcOffsetCommands();

// The body of the receive thread; never returns.
void ReceiveLoop();

}  // namespace vesk
