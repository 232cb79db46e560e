/*
 * Encodes and decodes the fixed-length messages of the instrument's serial protocol. The length
 * lookup drives the header's CommandSplitter, which cuts the host's stream into commands; a
 * complete sample block can then be decoded into codes, markers and output units. The remaining
 * functions build replies, reports and test blocks. Nothing here keeps state between calls, and
 * both directions use the same layout constants.
 */
#include "instrument_protocol.h"

#include <algorithm>

namespace vesksim {

// The stream carries no length field, so a wrong value here would make the splitter read payload
// bytes as commands. The result must never be 0, or CommandSplitter::feed would loop without
// advancing.
size_t hostCommandLength(uint8_t firstByte) {
    switch (firstByte) {
        case kCmdInfoRequest:
            return kInfoRequestLength;
        case kCmdRange:
            return kRangeLength;
        case kCmdConfigWord:
            return kConfigWordLength;
        case kCmdDcOffset:
            return kDcOffsetLength;
        case kCmdSampleBlock:
            return kBlockBytes;
        default:  // identify, serial, notice, close, stop, fixed offset, and unknown bytes
            return 1;
    }
}

DecodedBlock decodeSampleBlock(const std::vector<uint8_t>& bytes, double range) {
    DecodedBlock block;
    if (bytes.size() != kBlockBytes) return block;
    // A violation only clears this flag; decoding continues, so a malformed block still yields its
    // contents.
    bool ok = true;
    for (size_t frame = 0; frame < kFramesPerBlock; ++frame) {
        const uint8_t* f = bytes.data() + frame * kFrameBytes;
        block.frameNumbers[frame] = f[1];
        // Offset 322 is 5 * 64 + 2, so only frame 5 must carry the mark in its third byte.
        const size_t headerByte2 = frame * kFrameBytes + 2;
        const uint8_t expectedByte2 = headerByte2 == kBlockMarkOffset ? kBlockMark : 0x00;
        if (f[0] != kCmdSampleBlock || f[2] != expectedByte2 || f[3] != 0x00) ok = false;
        // The cast wraps the sum to a byte; without it 255 + 1 would be 256 and never match the
        // following frame number 0.
        if (frame > 0 && f[1] != static_cast<uint8_t>(block.frameNumbers[frame - 1] + 1)) {
            ok = false;
        }
        for (size_t k = 0; k < kSamplesPerFrame; ++k) {
            const uint8_t high = f[kFrameHeaderBytes + 2 * k];
            const uint8_t low = f[kFrameHeaderBytes + 2 * k + 1];
            // The mask works out to 0xB0, which is bits 7, 5 and 4.
            if ((high & ~(kHighByteCodeMask | kMarkerBit) & 0xFF) != 0) ok = false;
            const size_t i = frame * kSamplesPerFrame + k;
            // For example, bytes 4B E8 give code 0xBE8 = 3048 with the marker set, and at range 5
            // the output is (3048 - 2048) / 2000 * 5 = 2.5. Codes may pass the nominal range: 4095
            // gives 5.1175.
            block.codes[i] = static_cast<uint16_t>(((high & kHighByteCodeMask) << 8) | low);
            block.markers[i] = (high & kMarkerBit) != 0;
            block.outputUnits[i] =
                (static_cast<double>(block.codes[i]) - kZeroCode) / kCodesPerRange * range;
        }
    }
    block.byte322 = bytes[kBlockMarkOffset];
    block.wellFormed = ok;
    return block;
}

std::vector<uint8_t> makeInfoBlock(uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9, uint8_t b10,
                                   uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14,
                                   uint8_t b15) {
    std::vector<uint8_t> block(kInfoBlockLength, 0x00);
    const uint8_t identity[kInfoInterpretedCount] = {b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    std::copy(identity, identity + kInfoInterpretedCount, block.begin() + kInfoInterpretedFirst);
    return block;
}

namespace {
// Longer text is cut to length and then has no terminating zero.
std::vector<uint8_t> paddedText(const std::string& text, size_t length) {
    std::vector<uint8_t> bytes(length, 0x00);
    std::copy_n(text.begin(), std::min(text.size(), length), bytes.begin());
    return bytes;
}
}  // namespace

std::vector<uint8_t> defaultIdentifyReply() {
    return paddedText("KOLT V2.04", kIdentifyReplyLength);
}

std::vector<uint8_t> defaultSerialReply() {
    return paddedText("VS240117", kSerialReplyLength);
}

std::vector<uint8_t> defaultInfoBlock() {
    return makeInfoBlock('E', 'E', 19, 2, 17, 0x00, 0x2A, 12, 5, 5);
}

std::vector<uint8_t> makeDataRequest(uint8_t second) {
    return {kMsgDataRequest, second};
}

std::vector<uint8_t> makeStopReport() {
    std::vector<uint8_t> message(kStopReportLength, 0x00);
    message[0] = kMsgStopReport;
    return message;
}

std::vector<uint8_t> makeReport2() {
    std::vector<uint8_t> message(kReport2Length, 0x00);
    message[0] = kMsgReport2;
    return message;
}

// The first character is not forced to '4', so the caller must supply it for the host to see a
// version report. "41" is sent as "4100000" plus the zero byte.
std::vector<uint8_t> makeVersionReport(const std::string& version) {
    std::string text = version.substr(0, kVersionTextLength);
    text.resize(kVersionTextLength, '0');
    std::vector<uint8_t> message(text.begin(), text.end());
    message.push_back(0x00);
    return message;
}

std::vector<uint8_t> makeSampleBlock(uint8_t firstFrame, uint16_t code, bool marker) {
    std::vector<uint8_t> block(kBlockBytes, 0x00);
    // Only the low 12 bits of the code survive, so 4096 would be sent as 0.
    const uint8_t high =
        static_cast<uint8_t>(((code >> 8) & kHighByteCodeMask) | (marker ? kMarkerBit : 0x00));
    const uint8_t low = static_cast<uint8_t>(code & 0xFF);
    for (size_t frame = 0; frame < kFramesPerBlock; ++frame) {
        uint8_t* f = block.data() + frame * kFrameBytes;
        f[0] = kCmdSampleBlock;
        // Numbers wrap at 256: starting from 250, the block runs 250 to 255 and then 0 to 43. The
        // next block in a stream should start 50 higher, modulo 256.
        f[1] = static_cast<uint8_t>(firstFrame + frame);
        for (size_t k = 0; k < kSamplesPerFrame; ++k) {
            f[kFrameHeaderBytes + 2 * k] = high;
            f[kFrameHeaderBytes + 2 * k + 1] = low;
        }
    }
    // decodeSampleBlock reports a block without this mark as not well formed.
    block[kBlockMarkOffset] = kBlockMark;
    return block;
}

}  // namespace vesksim
