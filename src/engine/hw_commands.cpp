// The instrument's analogue set-up commands. Each is one fixed-length write, not waited for; the
// instrument sends no reply.
//
//   range               00 05              byte 1: the integer part of the full-scale range (5)
//   configuration word  07 hh mm ll 00 00  the word's bits 23..16, 15..8, 7..0 (only 0..14 used)
//   DC offset           05 0c cc           12-bit code 2048 + 2 x offset (mV): bits 11..8, 7..0
//   fixed DC offset     06                 the DC-offset sources off the variable control
//   reset test on       05 80 00           the DC-offset command with bit 7 of byte 1 set
//   stop                53 ("S")           ends the stream; the instrument drops what it holds
//
// Configuration word:
//   bit 0       variable DC-offset mode; or the staircase (function 14); or the baseline reset
//               test while streaming
//   bit 1       input impedance mode off
//   bit 2       fixed mode with a nonzero offset
//   bit 4       fixed mode with the positive full-scale offset (300 mV, 150 mV on the LYNX2)
//   bits 5, 6   leads 0, 1        bit 8       lead 2
//   bits 9..14  leads 8, 7, 6, 5, 4, 3 (in that order)
//   bits 3, 7 and 15..23 are always 0.
//
// Defaults (impedance mode on, fixed mode, offset 0, lead 0, nothing streaming) give 0x0020:
//   07 00 00 20 00 00
// Variable mode, offset 0, then 1000 mV, then -1000 mV (each preceded by the range command):
//   00 05  05 08 00      00 05  05 0F D0      00 05  05 00 30
// The word is sent only when it changed since the last one computed; in variable mode the DC
// offset only when it changed since the last one sent (both remembered across connections).
#include "engine/hw_commands.h"

#include <iterator>

#include "engine/block_builder.h"
#include "engine/receiver.h"
#include "engine/synthesis_state.h"
#include "link/link_state.h"
#include "link/serial_link.h"
#include "waveforms/model_profile.h"
#include "waveforms/output_settings.h"

namespace vesk {

namespace {

constexpr uint8_t kRangeCommand = 0x00;
constexpr uint8_t kConfigWordCommand = 0x07;
constexpr uint8_t kDcOffsetCommand = 0x05;
constexpr uint8_t kFixedDcOffsetCommand = 0x06;
constexpr uint8_t kStopCommand = 0x53;   // "S"
constexpr uint8_t kResetTestBit = 0x80;  // in byte 1 of the DC-offset command

constexpr int32_t kConfigWordCommandLength = 6;
constexpr int32_t kDcOffsetCommandLength = 3;

constexpr int32_t kDcOffsetZeroCode = 2048;
constexpr int32_t kDcOffsetCodePerMillivolt = 2;

constexpr uint32_t kVariableModeOrStaircaseBit = 0x0001;
constexpr uint32_t kImpedanceOffBit = 0x0002;
constexpr uint32_t kFixedOffsetBit = 0x0004;
constexpr uint32_t kFullScaleOffsetBit = 0x0010;

// Configuration-word bit of each output lead 0 to 8.
constexpr uint32_t kLeadBits[] = {0x0020, 0x0040, 0x0100, 0x4000, 0x2000,
                                  0x1000, 0x0800, 0x0400, 0x0200};

ConfigWordInputs configWordInputs() {
    constexpr auto relaxed = std::memory_order_relaxed;
    const OutputSettings& settings = outputSettings();
    return {settings.inputImpedanceMode.load(relaxed), settings.dcOffsetVariableMode.load(relaxed),
            settings.dcOffset.load(relaxed),           linkState().lynx2Variant.load(relaxed),
            settings.outputFunc.load(relaxed),         synthesis().streaming.load(relaxed),
            settings.baselineResetTest.load(relaxed),  settings.outputLeads.load(relaxed)};
}

void sendRange() {
    const uint8_t command[] = {kRangeCommand, static_cast<uint8_t>(kStandardRange)};
    sendToInstrument(command, sizeof command);
}

}  // namespace

int32_t dcOffsetCode(int32_t millivolts) {
    return kDcOffsetZeroCode + kDcOffsetCodePerMillivolt * millivolts;
}

int32_t computeConfigWord(const ConfigWordInputs& in) {
    uint32_t word = in.inputImpedanceMode == 0 ? kImpedanceOffBit : 0;
    if (in.dcOffsetVariableMode != 0) {
        word |= kVariableModeOrStaircaseBit;
    } else if (in.dcOffset != 0) {
        word |= kFixedOffsetBit;
        if (in.dcOffset == modelProfile(in.lynx2).fullScaleDcOffset) word |= kFullScaleOffsetBit;
    }
    if (in.outputFunc == kStaircase) word |= kVariableModeOrStaircaseBit;
    if (in.streaming && in.baselineResetTest != 0) word |= kVariableModeOrStaircaseBit;
    for (uint32_t lead = 0; lead < std::size(kLeadBits); ++lead) {
        if ((in.outputLeads >> lead) & 1u) word |= kLeadBits[lead];
    }
    return static_cast<int32_t>(word);
}

void SendRangeCommand(SynthesisState& s) {
    s.outputRange = kStandardRange;
    sendRange();
}

void SendConfigWord(SynthesisState& s) {
    const int32_t word = computeConfigWord(configWordInputs());
    const int32_t previous = s.configWord;
    s.configWord = word;
    if (word == previous) return;
    const uint8_t command[kConfigWordCommandLength] = {kConfigWordCommand,
                                                       static_cast<uint8_t>((word >> 16) & 0xFF),
                                                       static_cast<uint8_t>((word >> 8) & 0xFF),
                                                       static_cast<uint8_t>(word & 0xFF),
                                                       0x00,
                                                       0x00};
    sendToInstrument(command, sizeof command);
}

void SendDcOffsetCommands(SynthesisState& s) {
    ReceiverState& rx = receiverState();
    OutputSettings& settings = outputSettings();
    s.outputRange = kStandardRange;
    if (settings.dcOffsetVariableMode.load(std::memory_order_relaxed) == 0) {
        SendFixedDcOffsetCommand();
        return;
    }
    sendRange();
    const bool sentBefore = s.dcOffsetSent;
    s.dcOffsetSent = true;
    s.outputRange = rx.variableModeRange.load(std::memory_order_relaxed);
    const int32_t offset = settings.dcOffset.load(std::memory_order_relaxed);
    if (!sentBefore || s.lastDcOffsetSent != static_cast<double>(offset)) {
        const int32_t code = dcOffsetCode(offset);
        const uint8_t command[kDcOffsetCommandLength] = {kDcOffsetCommand,
                                                         static_cast<uint8_t>((code >> 8) & 0x0F),
                                                         static_cast<uint8_t>(code & 0xFF)};
        sendToInstrument(command, sizeof command);
    }
    s.lastDcOffsetSent = offset;
}

void SendFixedDcOffsetCommand() {
    const uint8_t command[] = {kFixedDcOffsetCommand};
    sendToInstrument(command, sizeof command);
}

void SendResetTestOnCommand() {
    const uint8_t command[kDcOffsetCommandLength] = {kDcOffsetCommand, kResetTestBit, 0x00};
    sendToInstrument(command, sizeof command);
}

void SendStopCommand() {
    const uint8_t command[] = {kStopCommand};
    sendToInstrument(command, sizeof command);
}

}  // namespace vesk
