// The single-signal text and binary waveform formats (see text_loader.cpp and binary_loader.cpp
// for their layout) read through the signal model: the same values as LoadEEGtxt and LoadEEGbin
// give, limited to +-5000 uV, with a rate of 0 or a count of 0 refused instead of half-installed.
// A file holding fewer values than announced has the values it holds.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "files/number_text.h"
#include "files/signal_file.h"
#include "files/waveform_buffer.h"

namespace vesk {

namespace {

constexpr size_t kBinaryHeaderBytes = 6;
constexpr size_t kBinaryChunkBytes = 64 * 1024;

[[noreturn]] void invalid(const Path16& path, SignalFormat format, const std::string& what) {
    failSignalFile(kSignalFileInvalid, std::string(formatName(format)) + " waveform file " +
                                           displayPath(path) + ": " + what);
}

// The value text of a line: UTF-16 files keep the low byte of each unit (the line starts at
// byte 2 after the byte-order mark on the first line, at byte 1 on later lines).
std::string lineText(const TextLine& line, bool wide, size_t offset) {
    std::string text;
    if (!wide) return std::string(reinterpret_cast<const char*>(line.bytes), line.length);
    for (size_t at = offset; at < line.length; at += 2) {
        text.push_back(static_cast<char>(line.bytes[at]));
    }
    return text;
}

// Calls value(v) for each sample of a text file after its rate and count; returns the count
// announced and sets `rate`.
template <typename ValueFn>
int64_t readText(const Path16& path, double& rate, ValueFn&& value) {
    FileHandle file = openSignalFile(path, "text waveform file");
    LineReader reader;
    startLineReader(reader, file.get());
    TextLine line{};
    if (!nextLine(reader, line)) invalid(path, SignalFormat::Text, "empty");
    const bool wide = line.length >= 2 && line.bytes[0] == 0xFF && line.bytes[1] == 0xFE;
    std::string text = lineText(line, wide, 2);
    rate = readDecimal(text.data(), text.size());
    if (!(rate > 0.0) || !std::isfinite(rate)) {
        invalid(path, SignalFormat::Text, "rate line \"" + text + "\" is not above 0");
    }
    if (!nextLine(reader, line)) invalid(path, SignalFormat::Text, "no count line");
    text = lineText(line, wide, 1);
    const IntegerText count = readInteger(text.data(), text.size());
    if (count.value <= 0) invalid(path, SignalFormat::Text, "count line \"" + text + "\"");
    int64_t n = 0;
    while (n < count.value && nextLine(reader, line)) {
        text = lineText(line, wide, 1);
        if (!value(readDecimal(text.data(), text.size()))) break;
        ++n;
    }
    return n;
}

template <typename ValueFn>
int64_t readBinary(const Path16& path, double& rate, ValueFn&& value) {
    FileHandle file = openSignalFile(path, "binary waveform file");
    uint8_t header[kBinaryHeaderBytes];
    const size_t got = readFully(file.get(), header, kBinaryHeaderBytes);
    if (got < 2) invalid(path, SignalFormat::Binary, "no rate");
    rate = static_cast<double>((header[0] << 8) | header[1]);
    if (rate == 0.0) invalid(path, SignalFormat::Binary, "rate 0");
    if (got < kBinaryHeaderBytes) invalid(path, SignalFormat::Binary, "no count");
    const auto count =
        static_cast<int32_t>((uint32_t{header[2]} << 24) | (uint32_t{header[3]} << 16) |
                             (uint32_t{header[4]} << 8) | uint32_t{header[5]});
    if (count <= 0) invalid(path, SignalFormat::Binary, "count " + std::to_string(count));
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kBinaryChunkBytes]);
    int64_t n = 0;
    while (n < count) {
        const size_t want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(count - n) * 2, kBinaryChunkBytes));
        const size_t read = readFully(file.get(), chunk.get(), want);
        for (size_t i = 0; i + 1 < read; i += 2) {
            const auto v = static_cast<int16_t>((chunk[i] << 8) | chunk[i + 1]);
            if (!value(static_cast<double>(v))) return n;
            ++n;
        }
        if (read < want) break;
    }
    return n;
}

double limited(double v) {
    return std::clamp(v, -kFileSampleLimitMicrovolts, kFileSampleLimitMicrovolts);
}

}  // namespace

SignalFile describeEegFormat(const Path16& path, SignalFormat format) {
    double rate = 0.0;
    auto any = [](double) { return true; };
    const int64_t count =
        format == SignalFormat::Text ? readText(path, rate, any) : readBinary(path, rate, any);
    SignalFile file;
    file.format = format;
    file.signals.push_back(SignalInfo{.label = std::string("waveform"),
                                      .unit = std::string("uV"),
                                      .sampleRate = rate,
                                      .sampleCount = count,
                                      .microvoltsPerUnit = 1.0});
    return file;
}

void readEegFormat(const Path16& path, SignalFormat format, const SampleSpan& span, double* out) {
    double rate = 0.0;
    int64_t at = 0;
    const int64_t end = span.first + span.count;
    auto store = [&](double v) {
        if (at >= span.first) out[at - span.first] = limited(v) * span.factor;
        ++at;
        return at < end;
    };
    if (format == SignalFormat::Text) {
        readText(path, rate, store);
    } else {
        readBinary(path, rate, store);
    }
    if (at < end) invalid(path, format, "changed while it was read");
}

}  // namespace vesk
