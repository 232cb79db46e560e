// Loading speed of the three waveform formats, each next to a plain reader of the same file:
//   EDF+   65 signals (64 + annotations) x 256 samples x 3600 one-second records, one signal
//          loaded; baseline: one pread of that signal's bytes per record, converted alike
//   text   1,000,000 sample lines; baseline: fgets and strtod per line
//   binary 1,000,000 samples; baseline: one read of the whole file, converted alike
// The files are written once per run into a private temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vesk_sdk.h"

namespace {

constexpr int kEdfSignals = 65;
constexpr int kEdfSamplesPerRecord = 256;
constexpr int kEdfRecords = 3600;
constexpr int kEdfSelected = 17;
constexpr int kTextLines = 1'000'000;
constexpr int kBinarySamples = 1'000'000;

// The three files, written once when first asked for and removed when the run ends.
struct BenchFiles {
    BenchFiles();
    ~BenchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::filesystem::path dir;
    std::filesystem::path edf, text, binary;
    std::u16string edfPath, textPath, binaryPath;
};

std::string field(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

void writeEdf(const std::filesystem::path& path) {
    std::string header = field("0", 8) + field("X X X X", 80) +
                         field("Startdate 01-JAN-2024 X X X", 80) + field("01.01.24", 8) +
                         field("00.00.00", 8) + field(std::to_string(256 * (kEdfSignals + 1)), 8) +
                         field("EDF+C", 44) + field(std::to_string(kEdfRecords), 8) +
                         field("1", 8) + field(std::to_string(kEdfSignals), 4);
    const auto column = [&](size_t width, const std::string& value) {
        for (int k = 0; k < kEdfSignals; ++k) header += field(value, width);
    };
    column(16, "EEG");
    column(80, "");
    column(8, "uV");
    column(8, "-3276.8");
    column(8, "3276.7");
    column(8, "-32768");
    column(8, "32767");
    column(80, "");
    column(8, std::to_string(kEdfSamplesPerRecord));
    column(32, "");
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), out);
    std::vector<int16_t> record(static_cast<size_t>(kEdfSignals) * kEdfSamplesPerRecord);
    for (int r = 0; r < kEdfRecords; ++r) {
        for (size_t i = 0; i < record.size(); ++i) {
            record[i] = static_cast<int16_t>((static_cast<int>(i) * 37 + r * 11) % 65536 - 32768);
        }
        std::fwrite(record.data(), sizeof(int16_t), record.size(), out);
    }
    std::fclose(out);
}

void writeText(const std::filesystem::path& path) {
    std::string text = "5000\n" + std::to_string(kTextLines) + "\n";
    for (int i = 0; i < kTextLines; ++i) text += std::to_string(i % 8001 - 4000) + ".5\n";
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
}

void writeBinary(const std::filesystem::path& path) {
    std::vector<uint8_t> bytes = {0x13, 0x88};  // 5000 Hz
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(kBinarySamples >> shift));
    }
    for (int i = 0; i < kBinarySamples; ++i) {
        const auto v = static_cast<uint16_t>(i % 10001 - 5000);
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
    }
    std::FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

BenchFiles::BenchFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    edf = dir / "recording.edf";
    text = dir / "wave.txt";
    binary = dir / "wave.bin";
    writeEdf(edf);
    writeText(text);
    writeBinary(binary);
    edfPath = edf.u16string();
    textPath = text.u16string();
    binaryPath = binary.u16string();
}

const BenchFiles& files() {
    static const BenchFiles made;
    return made;
}

void BM_EdfLoadOneSignal(benchmark::State& state) {
    const BenchFiles& f = files();
    for (auto _ : state) {
        const int32_t loaded = LoadEEGedf(f.edfPath.c_str(), kEdfSelected);
        if (loaded != kEdfSamplesPerRecord * kEdfRecords) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetItemsProcessed(state.iterations() * kEdfSamplesPerRecord * kEdfRecords);
}

void BM_EdfPreadBaseline(benchmark::State& state) {
    const BenchFiles& f = files();
    constexpr size_t kSignalBytes = kEdfSamplesPerRecord * 2;
    constexpr off_t kRecordBytes = off_t{kEdfSignals} * kSignalBytes;
    constexpr off_t kDataStart = off_t{256} * (kEdfSignals + 1);
    const float step = (3276.7f - -3276.8f) / (32767.0f - -32768.0f);
    const float offset = 3276.7f / step - 32767.0f;
    for (auto _ : state) {
        const int fd = ::open(f.edf.c_str(), O_RDONLY | O_CLOEXEC);
        std::unique_ptr<double[]> out(new double[kEdfSamplesPerRecord * kEdfRecords]);
        uint8_t bytes[kSignalBytes];
        for (int r = 0; r < kEdfRecords; ++r) {
            const off_t at = kDataStart + r * kRecordBytes + off_t{kEdfSelected} * kSignalBytes;
            if (::pread(fd, bytes, kSignalBytes, at) != static_cast<ssize_t>(kSignalBytes)) {
                state.SkipWithError("short read");
            }
            double* record = out.get() + static_cast<size_t>(r) * kEdfSamplesPerRecord;
            for (int i = 0; i < kEdfSamplesPerRecord; ++i) {
                const auto d = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
                record[i] = static_cast<double>(step * (static_cast<float>(d) + offset));
            }
        }
        ::close(fd);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations() * kEdfSamplesPerRecord * kEdfRecords);
}

void BM_TextLoad(benchmark::State& state) {
    const BenchFiles& f = files();
    for (auto _ : state) {
        const int32_t loaded = LoadEEGtxt(f.textPath.c_str());
        if (loaded != kTextLines) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * kTextLines);
}

void BM_TextStrtodBaseline(benchmark::State& state) {
    const BenchFiles& f = files();
    for (auto _ : state) {
        std::FILE* in = std::fopen(f.text.c_str(), "rb");
        char line[128];
        std::fgets(line, sizeof line, in);
        const double rate = std::strtod(line, nullptr);
        std::fgets(line, sizeof line, in);
        const long count = std::strtol(line, nullptr, 10);
        std::unique_ptr<double[]> out(new double[static_cast<size_t>(count)]);
        long stored = 0;
        while (stored < count && std::fgets(line, sizeof line, in) != nullptr) {
            out[static_cast<size_t>(stored++)] =
                std::clamp(std::strtod(line, nullptr), -5000.0, 5000.0);
        }
        std::fclose(in);
        if (stored != kTextLines) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(rate);
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations() * kTextLines);
}

void BM_BinaryLoad(benchmark::State& state) {
    const BenchFiles& f = files();
    for (auto _ : state) {
        const int32_t loaded = LoadEEGbin(f.binaryPath.c_str());
        if (loaded != kBinarySamples) state.SkipWithError("load failed");
    }
    state.SetItemsProcessed(state.iterations() * kBinarySamples);
}

void BM_BinaryReadBaseline(benchmark::State& state) {
    const BenchFiles& f = files();
    const size_t size = 6 + size_t{kBinarySamples} * 2;
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    for (auto _ : state) {
        const int fd = ::open(f.binary.c_str(), O_RDONLY | O_CLOEXEC);
        if (::read(fd, bytes.get(), size) != static_cast<ssize_t>(size)) {
            state.SkipWithError("short read");
        }
        ::close(fd);
        std::unique_ptr<double[]> out(new double[kBinarySamples]);
        const uint8_t* in = bytes.get() + 6;
        for (size_t i = 0; i < kBinarySamples; ++i) {
            const auto v = static_cast<int16_t>((in[2 * i] << 8) | in[2 * i + 1]);
            out[i] = std::clamp<int32_t>(v, -5000, 5000);
        }
        benchmark::DoNotOptimize(out.get());
    }
    state.SetItemsProcessed(state.iterations() * kBinarySamples);
}

BENCHMARK(BM_EdfLoadOneSignal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EdfPreadBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextStrtodBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryReadBaseline)->Unit(benchmark::kMillisecond);

}  // namespace
