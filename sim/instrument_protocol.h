// The instrument's side of the serial protocol, as the virtual instrument speaks it.
//
// There is no framing: every message is a fixed-length byte string named by its first byte.
//
// Host to instrument (first byte, length, meaning):
//   AA                       1     identify; answered with 36 bytes beginning "KOLT"
//   55                       1     serial number; answered with 36 bytes, text up to the first 00
//   12 55 AA 00 00           5     info request; answered with the 64-byte info block
//   08                       1     connection notice; no answer
//   43 ("C")                 1     close; no answer
//   53 ("S")                 1     stop streaming; no answer
//   00 05                    2     range: byte 1 is the output range in output units (5)
//   07 hh mm ll 00 00        6     configuration word, bits 23..0 big-endian
//   05 0h ll                 3     DC offset code 2048 + 2 x mV; the baseline reset test sends 05
//   80 00 06                       1     fixed DC offset 01 ...                3200     sample
//   block (below)
// Any other first byte is recorded as a one-byte unknown command.
//
// A probe as the host runs it, and the instrument's answers:
//   host  AA
//   inst  4B 4F 4C 54 ...                  "KOLT" + version text, 36 bytes
//   host  55
//   inst  56 53 32 34 30 31 31 37 00 ...   "VS240117", 36 bytes
//   host  12 55 AA 00 00
//   inst  00 00 00 00 00 00 45 45 13 02 11 00 2A 0C 05 05 00 ...   64 bytes
//   host  08
// The host reads each answer once, 5 ms (identify, serial) or 20 ms (info block) after writing.
//
// Sample block, 3200 bytes: 50 frames of 64 bytes, frame 0 first. Frame i:
//   64i+0   01
//   64i+1   frame number (consecutive modulo 256, continuing across blocks)
//   64i+2   00, except block offset 322 (frame 5) which is 45 ("E")
//   64i+3   00
//   64i+4+2k, 64i+5+2k   sample k (0..29): high byte bits 3..0 = code bits 11..8, bit 6 = marker,
//                        bits 7, 5, 4 zero; low byte = code bits 7..0
// Code 2048 is zero output; output units = (code - 2048) / 2000 x range.
//   01 00 00 00 08 00 08 00 ...   frame 0, two zero samples
//
// Instrument to host (first byte, length):
//   "N" 4E xx                2     data request (xx not examined by the host)
//   "S" 53 ...              15     report
//   "2" 32 ...               7     report
//   "4" 34 d d d d d d xx    8     version report: seven characters starting with "4", e.g. 4000002
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vesksim {

// Command bytes from the host.
inline constexpr uint8_t kCmdIdentify = 0xAA;
inline constexpr uint8_t kCmdSerial = 0x55;
inline constexpr uint8_t kCmdInfoRequest = 0x12;
inline constexpr uint8_t kCmdConnectionNotice = 0x08;
inline constexpr uint8_t kCmdClose = 0x43;
inline constexpr uint8_t kCmdStop = 0x53;
inline constexpr uint8_t kCmdRange = 0x00;
inline constexpr uint8_t kCmdConfigWord = 0x07;
inline constexpr uint8_t kCmdDcOffset = 0x05;
inline constexpr uint8_t kCmdFixedDcOffset = 0x06;
inline constexpr uint8_t kCmdSampleBlock = 0x01;

inline constexpr size_t kInfoRequestLength = 5;
inline constexpr size_t kRangeLength = 2;
inline constexpr size_t kConfigWordLength = 6;
inline constexpr size_t kDcOffsetLength = 3;

// Sample block layout.
inline constexpr size_t kFramesPerBlock = 50;
inline constexpr size_t kFrameBytes = 64;
inline constexpr size_t kFrameHeaderBytes = 4;
inline constexpr size_t kSamplesPerFrame = 30;
inline constexpr size_t kSamplesPerBlock = kFramesPerBlock * kSamplesPerFrame;  // 1500
inline constexpr size_t kBlockBytes = kFramesPerBlock * kFrameBytes;            // 3200
inline constexpr size_t kBlockMarkOffset = 322;
inline constexpr uint8_t kBlockMark = 0x45;
inline constexpr uint8_t kMarkerBit = 0x40;
inline constexpr uint8_t kHighByteCodeMask = 0x0F;
inline constexpr uint16_t kZeroCode = 2048;
inline constexpr double kCodesPerRange = 2000.0;
inline constexpr double kDefaultRange = 5.0;
inline constexpr double kSampleRate = 5000.0;

// Messages to the host.
inline constexpr uint8_t kMsgDataRequest = 0x4E;  // "N"
inline constexpr uint8_t kMsgStopReport = 0x53;   // "S"
inline constexpr uint8_t kMsgReport2 = 0x32;      // "2"
inline constexpr uint8_t kMsgVersion = 0x34;      // "4"
inline constexpr size_t kDataRequestLength = 2;
inline constexpr size_t kStopReportLength = 15;
inline constexpr size_t kReport2Length = 7;
inline constexpr size_t kVersionReportLength = 8;
inline constexpr size_t kVersionTextLength = 7;

// Replies.
inline constexpr size_t kIdentifyReplyLength = 36;
inline constexpr size_t kSerialReplyLength = 36;
inline constexpr size_t kInfoBlockLength = 64;
inline constexpr size_t kInfoInterpretedFirst = 6;  // bytes 6..15 carry the identity
inline constexpr size_t kInfoInterpretedCount = 10;

// The length of the host command that begins with `firstByte`; 1 for an unknown byte.
size_t hostCommandLength(uint8_t firstByte);

// Splits the host's byte stream into commands by their fixed lengths. A command split over
// several reads is completed by later feeds.
struct CommandSplitter {
    std::vector<uint8_t> partial;  // the command being received; empty between commands
    size_t expected = 0;           // its full length

    // Appends `data`; every command completed by it is passed to `onCommand` in order.
    template <typename F>
    void feed(const uint8_t* data, size_t length, F&& onCommand) {
        size_t pos = 0;
        while (pos < length) {
            if (partial.empty()) expected = hostCommandLength(data[pos]);
            size_t take = expected - partial.size();
            if (take > length - pos) take = length - pos;
            partial.insert(partial.end(), data + pos, data + pos + take);
            pos += take;
            if (partial.size() == expected) {
                onCommand(partial);
                partial.clear();
            }
        }
    }
};

struct DecodedBlock {
    std::array<uint8_t, kFramesPerBlock> frameNumbers{};
    std::array<uint16_t, kSamplesPerBlock> codes{};
    std::array<bool, kSamplesPerBlock> markers{};
    std::array<double, kSamplesPerBlock> outputUnits{};
    uint8_t byte322 = 0;
    // Every frame starts 01, frame numbers are consecutive, header bytes 2 and 3 are zero (byte
    // 322 is 45) and no sample high byte has bits 7, 5 or 4 set.
    bool wellFormed = false;
};

// Decodes a 3200-byte sample block; `range` converts codes to output units. A block of another
// length decodes as not well formed with all fields zero.
DecodedBlock decodeSampleBlock(const std::vector<uint8_t>& bytes, double range);

// Builds the 64-byte info block with bytes 6..15 as given and zeros elsewhere.
std::vector<uint8_t> makeInfoBlock(uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10,
                                   uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14, uint8_t b15);

// "KOLT" + version text, 36 bytes; "VS240117" + zeros, 36 bytes; bytes 6..15 E E 19 2 17 00 2A
// 12 5 5 (QEE1902-170042, LYNX2, firmware 5.5, hardware 1.2).
std::vector<uint8_t> defaultIdentifyReply();
std::vector<uint8_t> defaultSerialReply();
std::vector<uint8_t> defaultInfoBlock();

// Messages to the host, built byte by byte. `second` is the data request's unexamined byte;
// `version` is padded with '0' or cut to seven characters, then one zero byte follows.
std::vector<uint8_t> makeDataRequest(uint8_t second = 0x00);
std::vector<uint8_t> makeStopReport();
std::vector<uint8_t> makeReport2();
std::vector<uint8_t> makeVersionReport(const std::string& version);

// A well-formed sample block whose frames are numbered from `firstFrame`, every sample `code`;
// a helper for tests that play the host.
std::vector<uint8_t> makeSampleBlock(uint8_t firstFrame, uint16_t code, bool marker = false);

}  // namespace vesksim
