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

// Ends a running stream or sweep at once: the stop command, the configuration word and the
// instrument's pause, as an apply of output function 0 does; nothing when nothing runs. Unlike
// ApplyOutputSettings it acts at once also from a callback inside an apply. Takes engineLock.
void StopOutputNow();

// Answers the instrument's data request with the next block of stream `stream` (the streamNumber
// read when the request was seen). Takes engineLock; when the lock is had the stream may have
// stopped (a host thread's stop was under way), and then nothing is built or sent.
void AnswerDataRequest(uint32_t stream);

// The hardware configuration commands. Called with engineLock held.
void SendRangeCommand();
void SendConfigWord();
void SendDcOffsetCommands();

// The body of the receive thread; never returns.
void ReceiveLoop();

}  // namespace vesk
