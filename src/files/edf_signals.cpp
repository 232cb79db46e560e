// EDF, EDF+, BDF and BDF+ recordings at their true rate.
//
// A 256-byte main header of fixed-width ASCII fields, 256 bytes of header per signal stored
// column by column (every label, then every transducer, ...), then the data records. Fields used:
//
//   main     0..7    version: "0" and spaces (EDF), or FF "BIOSEMI" (BDF)
//          184..191  header bytes: 256 x (signals + 1)
//          192..235  reserved: "EDF+C", "EDF+D", "BDF+C", "BDF+D", "24BIT" or spaces
//          236..243  data records (-1, still being recorded, is refused)
//          244..251  record duration in seconds, any positive decimal ("0.5", "10")
//          252..255  signals
//   signal   label 16, transducer 80, physical dimension 8, physical min 8, max 8,
//            digital min 8, max 8, prefiltering 80, samples per record 8, reserved 32
//
// A record holds every signal's samples in signal order: 2 bytes (EDF) or 3 bytes (BDF) each,
// little-endian two's complement. A signal's rate is its samples per record / record duration;
// its value is pmin + (d - dmin) (pmax - pmin) / (dmax - dmin) in its physical dimension. The
// "EDF Annotations" (BDF: "BDF Annotations") signal carries text, not a waveform. The records of
// a discontinuous EDF+D file are played one after the other.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files/number_text.h"
#include "files/signal_file.h"

namespace vesk {

namespace {

constexpr size_t kBlock = 256;
constexpr int32_t kMaxSignals = 4096;
constexpr size_t kLabelWidth = 16;
constexpr size_t kTransducerWidth = 80;
constexpr size_t kNumberWidth = 8;
constexpr size_t kPrefilterWidth = 80;
// Beyond these a header describes no file; below them record offsets stay within 64 bits.
constexpr int64_t kMaxRecords = int64_t{1} << 31;
constexpr int64_t kMaxDataBytes = int64_t{1} << 50;

struct EdfChannel {
    std::string label;
    std::string dimension;
    double physicalMin = 0, physicalMax = 0, digitalMin = 0, digitalMax = 0;
    int64_t samplesPerRecord = 0;
    int64_t offsetInRecord = 0;  // bytes
};

struct EdfLayout {
    bool bdf = false;
    int64_t headerBytes = 0;
    int64_t records = 0;
    double duration = 0;
    int64_t recordBytes = 0;
    size_t sampleBytes = 2;
    std::vector<EdfChannel> channels;
};

std::string trimmed(const char* text, size_t width) {
    std::string s(text, width);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    const size_t first = s.find_first_not_of(' ');
    return first == std::string::npos ? "" : s.substr(first);
}

[[noreturn]] void invalid(const Path16& path, const std::string& what) {
    failSignalFile(kSignalFileInvalid, "EDF/BDF file " + displayPath(path) + ": " + what);
}

double numberField(const Path16& path, const char* text, size_t width, const std::string& name) {
    const std::string t = trimmed(text, width);
    if (t.empty()) invalid(path, name + " is empty");
    for (char c : t) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            invalid(path, name + " holds \"" + t + "\"");
        }
    }
    const double value = readDecimal(t.data(), t.size());
    if (!std::isfinite(value)) invalid(path, name + " holds \"" + t + "\"");
    return value;
}

int64_t integerField(const Path16& path, const char* text, size_t width, const std::string& name) {
    const double value = numberField(path, text, width, name);
    if (value != std::trunc(value) || std::abs(value) > 9e15) {
        invalid(path, name + " holds \"" + trimmed(text, width) + "\"");
    }
    return static_cast<int64_t>(value);
}

EdfLayout readLayout(const Path16& path, FileHandle& file) {
    uint8_t main[kBlock];
    if (readFully(file.get(), main, kBlock) < kBlock) invalid(path, "shorter than its header");
    const char* m = reinterpret_cast<const char*>(main);
    EdfLayout layout;
    if (main[0] == 0xFF && std::memcmp(main + 1, "BIOSEMI", 7) == 0) {
        layout.bdf = true;
        layout.sampleBytes = 3;
    } else if (std::memcmp(main, "0       ", 8) != 0) {
        invalid(path, "version field is neither EDF's \"0\" nor BDF's BIOSEMI");
    }
    layout.headerBytes = integerField(path, m + 184, 8, "header bytes");
    layout.records = integerField(path, m + 236, 8, "number of data records");
    if (layout.records == -1) invalid(path, "number of data records is -1 (still recording)");
    if (layout.records < 0 || layout.records > kMaxRecords) {
        invalid(path, "number of data records " + std::to_string(layout.records));
    }
    layout.duration = numberField(path, m + 244, 8, "record duration");
    const int64_t signals = integerField(path, m + 252, 4, "number of signals");
    if (signals < 1) invalid(path, "the recording has no signals");
    if (signals > kMaxSignals) invalid(path, std::to_string(signals) + " signals");
    if (layout.headerBytes != static_cast<int64_t>(kBlock) * (signals + 1)) {
        invalid(path, "header bytes " + std::to_string(layout.headerBytes) + " for " +
                          std::to_string(signals) + " signals");
    }
    const auto n = static_cast<size_t>(signals);
    std::vector<char> block(kBlock * n);
    if (readFully(file.get(), block.data(), block.size()) < block.size()) {
        invalid(path, "shorter than its signal headers");
    }
    size_t at = 0;
    auto column = [&](size_t width) {
        const size_t start = at;
        at += width * n;
        return start;
    };
    const size_t labels = column(kLabelWidth);
    column(kTransducerWidth);
    const size_t dims = column(kNumberWidth);
    const size_t pmins = column(kNumberWidth);
    const size_t pmaxs = column(kNumberWidth);
    const size_t dmins = column(kNumberWidth);
    const size_t dmaxs = column(kNumberWidth);
    column(kPrefilterWidth);
    const size_t sprs = column(kNumberWidth);
    int64_t offset = 0;
    for (size_t k = 0; k < n; ++k) {
        EdfChannel c;
        const std::string which = "signal " + std::to_string(k) + " ";
        c.label = trimmed(block.data() + labels + kLabelWidth * k, kLabelWidth);
        c.dimension = trimmed(block.data() + dims + kNumberWidth * k, kNumberWidth);
        c.physicalMin =
            numberField(path, block.data() + pmins + 8 * k, 8, which + "physical minimum");
        c.physicalMax =
            numberField(path, block.data() + pmaxs + 8 * k, 8, which + "physical maximum");
        c.digitalMin =
            numberField(path, block.data() + dmins + 8 * k, 8, which + "digital minimum");
        c.digitalMax =
            numberField(path, block.data() + dmaxs + 8 * k, 8, which + "digital maximum");
        c.samplesPerRecord =
            integerField(path, block.data() + sprs + 8 * k, 8, which + "samples per record");
        if (c.samplesPerRecord < 0 || c.samplesPerRecord > (int64_t{1} << 31)) {
            invalid(path, which + "samples per record " + std::to_string(c.samplesPerRecord));
        }
        c.offsetInRecord = offset;
        offset += c.samplesPerRecord * static_cast<int64_t>(layout.sampleBytes);
        layout.channels.push_back(c);
    }
    layout.recordBytes = offset;
    if (layout.recordBytes > 0 && layout.records > kMaxDataBytes / layout.recordBytes) {
        invalid(path, std::to_string(layout.records) + " data records of " +
                          std::to_string(layout.recordBytes) + " bytes: more than any file holds");
    }
    return layout;
}

bool isAnnotation(const EdfChannel& c, bool bdf) {
    return c.label == (bdf ? "BDF Annotations" : "EDF Annotations") || c.label == "EDF Annotations";
}

}  // namespace

SignalFile describeEdf(const Path16& path) {
    FileHandle file = openSignalFile(path, "EDF/BDF file");
    const EdfLayout layout = readLayout(path, file);
    SignalFile result;
    result.format = layout.bdf ? SignalFormat::Bdf : SignalFormat::Edf;
    for (const EdfChannel& c : layout.channels) {
        SignalInfo info;
        info.label = c.label;
        info.unit = c.dimension;
        info.playable = !isAnnotation(c, layout.bdf);
        info.sampleRate =
            layout.duration > 0 ? static_cast<double>(c.samplesPerRecord) / layout.duration : 0.0;
        info.sampleCount = c.samplesPerRecord * layout.records;
        info.microvoltsPerUnit = microvoltsPerUnit(c.dimension);
        result.signals.push_back(info);
    }
    return result;
}

void readEdf(const Path16& path, int32_t signal, const SampleSpan& span, double* out) {
    FileHandle file = openSignalFile(path, "EDF/BDF file");
    const EdfLayout layout = readLayout(path, file);
    const EdfChannel& c = layout.channels[static_cast<size_t>(signal)];
    if (!(layout.duration > 0)) invalid(path, "record duration is not above 0");
    if (c.digitalMax == c.digitalMin) invalid(path, "digital minimum equals digital maximum");
    const double step = (c.physicalMax - c.physicalMin) / (c.digitalMax - c.digitalMin);
    if (!std::isfinite(step)) invalid(path, "calibration has no finite step");
    const double scale = step * span.factor;
    const double base = c.physicalMin * span.factor;
    const double dmin = c.digitalMin;
    const int64_t spr = c.samplesPerRecord;
    if (spr == 0 || span.count == 0) return;
    const size_t sb = layout.sampleBytes;
    // Room for one record's samples of the signal, or for the whole span when it is shorter.
    std::unique_ptr<uint8_t[]> bytes(
        new uint8_t[static_cast<size_t>(std::min<int64_t>(spr, span.count)) * sb]);
    int64_t t = span.first;
    const int64_t end = span.first + span.count;
    while (t < end) {
        const int64_t record = t / spr;
        const int64_t from = t - record * spr;
        const int64_t take = std::min<int64_t>(spr - from, end - t);
        const int64_t offset = layout.headerBytes + record * layout.recordBytes + c.offsetInRecord +
                               from * static_cast<int64_t>(sb);
        const size_t want = static_cast<size_t>(take) * sb;
        if (readFullyAt(file.get(), bytes.get(), want, offset) < want) {
            failSignalFile(kSignalFileInvalid,
                           "EDF/BDF file " + displayPath(path) + " ends in data record " +
                               std::to_string(record) + " of " + std::to_string(layout.records));
        }
        const uint8_t* b = bytes.get();
        double* o = out + (t - span.first);
        if (sb == 2) {
            for (int64_t i = 0; i < take; ++i) {
                const auto d = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
                o[i] = base + (d - dmin) * scale;
            }
        } else {
            for (int64_t i = 0; i < take; ++i) {
                const uint32_t u = b[3 * i] | (b[3 * i + 1] << 8) | (uint32_t{b[3 * i + 2]} << 16);
                const auto d = static_cast<int32_t>((u ^ 0x800000u) - 0x800000u);
                o[i] = base + (d - dmin) * scale;
            }
        }
        t += take;
    }
}

}  // namespace vesk
