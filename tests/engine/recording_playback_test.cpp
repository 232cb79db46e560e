// Every recording format played through the virtual instrument: the samples it decodes follow
// the file's values at the file's own rate (sample n of the stream plays value floor(rate n /
// 5000) of the signal).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/recording_writers.h"
#include "settings/instrument_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kSamples = vesksim::kSamplesPerBlock;
constexpr size_t kBlocks = 3;  // 0.9 s

// The ramp every written file carries: distinct values 2 codes apart on the standard model.
double rampValue(size_t i) {
    return static_cast<double>(i % 600) - 300.0;
}

struct PlayedFormat {
    const char* name;
    double rate;
    // Writes the file into `dir` and returns its path; the signal is called "ramp" where the
    // format has labels.
    std::function<fs::path(const fs::path& dir)> write;
};

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

const size_t kRampLength = 1000;

fs::path writeEdf(const fs::path& dir, bool bdf, const std::string& duration, int32_t perRecord) {
    const int32_t records = static_cast<int32_t>(kRampLength) / perRecord;
    std::vector<int32_t> digital(kRampLength);
    for (size_t i = 0; i < kRampLength; ++i) digital[i] = static_cast<int32_t>(rampValue(i));
    const fs::path path = dir / (bdf ? "ramp.bdf" : "ramp.edf");
    writeBytes(path, recording_test::edfBytes(
                         bdf, duration, records,
                         {{"ramp", "uV", -1000, 1000, -1000, 1000, perRecord, digital}}));
    return path;
}

const PlayedFormat kFormats[] = {
    {"Edf", 200.0, [](const fs::path& dir) { return writeEdf(dir, false, "0.5", 100); }},
    {"Bdf", 320.0, [](const fs::path& dir) { return writeEdf(dir, true, "0.125", 40); }},
    {"Csv", 250.0,
     [](const fs::path& dir) {
         std::string text = "time,ramp (mV)\n";
         for (size_t i = 0; i < kRampLength; ++i) {
             text += std::to_string(static_cast<double>(i) * 0.004) + "," +
                     std::to_string(rampValue(i) / 1000.0) + "\n";
         }
         writeBytes(dir / "ramp.csv", text);
         return dir / "ramp.csv";
     }},
    {"Text", 500.0,
     [](const fs::path& dir) {
         std::string text = "500\n" + std::to_string(kRampLength) + "\n";
         for (size_t i = 0; i < kRampLength; ++i) text += std::to_string(rampValue(i)) + "\n";
         writeBytes(dir / "ramp.txt", text);
         return dir / "ramp.txt";
     }},
    {"Binary", 1000.0,
     [](const fs::path& dir) {
         std::string bytes = {0x03, static_cast<char>(0xE8), 0, 0, 0x03, static_cast<char>(0xE8)};
         for (size_t i = 0; i < kRampLength; ++i) {
             const auto v = static_cast<int16_t>(rampValue(i));
             bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
             bytes.push_back(static_cast<char>(v & 0xFF));
         }
         writeBytes(dir / "ramp.bin", bytes);
         return dir / "ramp.bin";
     }},
    {"Wfdb", 360.0,
     [](const fs::path& dir) {
         // Format 16, 1 adu per uV, the ramp's sum as the checksum.
         std::string bytes;
         long sum = 0;
         for (size_t i = 0; i < kRampLength; ++i) {
             const auto v = static_cast<int16_t>(rampValue(i));
             sum += v;
             bytes.push_back(static_cast<char>(v & 0xFF));
             bytes.push_back(static_cast<char>((v >> 8) & 0xFF));
         }
         writeBytes(dir / "ramp.dat", bytes);
         writeBytes(dir / "ramp.hea", "ramp 1 360 1000\nramp.dat 16 1/uV 16 0 -300 " +
                                          std::to_string(static_cast<int16_t>(sum & 0xFFFF)) +
                                          " 0 ramp\n");
         return dir / "ramp.hea";
     }},
};

class RecordingPlayback : public vesktest::InstrumentSession,
                          public ::testing::WithParamInterface<PlayedFormat> {
  protected:
    void SetUp() override {
        InstrumentSession::SetUp();
        std::string pattern = (fs::temp_directory_path() / "vesk-play-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

TEST_P(RecordingPlayback, InstrumentReceivesTheFileAtItsOwnRate) {
    const PlayedFormat& format = GetParam();
    const std::u16string path = format.write(dir_).u16string();
    const char* signal = std::string(format.name) == "Text" || std::string(format.name) == "Binary"
                             ? nullptr
                             : "ramp";
    ASSERT_EQ(LoadWaveformFile(path.c_str(), signal, 0, 0, 1, 0),
              static_cast<int32_t>(kRampLength));
    ASSERT_EQ(SetOutputFunc(7), 0);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    while (instrument->blockCount() < kBlocks) ASSERT_TRUE(instrument->requestBlock(5000ms));
    const auto blocks = instrument->blocks();
    for (size_t n = 0; n < kBlocks * kSamples; ++n) {
        const int code = blocks[n / kSamples].codes[n % kSamples];
        // Where n falls on a boundary between two file samples, the clock may give either.
        const double position = format.rate * static_cast<double>(n) / 5000.0;
        const auto index = static_cast<size_t>(position);
        const double near = position - std::floor(position);
        bool matches = std::abs(code - (2048.0 + 2.0 * rampValue(index))) <= 1.0;
        if (!matches && index > 0 && near < 1e-6) {
            matches = std::abs(code - (2048.0 + 2.0 * rampValue(index - 1))) <= 1.0;
        }
        ASSERT_TRUE(matches) << "stream sample " << n << ": code " << code << ", file sample "
                             << index << " is " << rampValue(index) << " uV";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordingPlayback, ::testing::ValuesIn(kFormats),
                         [](const auto& test) { return std::string(test.param.name); });

// Record 100 (its first 10 s): lead MLII at 360 samples/s, halved by the gain so its R waves
// stay within the code range.
class Record100Playback : public vesktest::InstrumentSession {};

TEST_F(Record100Playback, MliiArrivesAt360SamplesPerSecond) {
    const std::u16string path = (fs::path(VESK_RECORDINGS_DIR) / "wfdb" / "100s.hea").u16string();
    std::vector<double> mlii(3600);
    double rate = 0.0;
    ASSERT_EQ(ReadWaveformFile(path.c_str(), "MLII", 0, 0, 0, mlii.data(), 3600, &rate), 3600);
    ASSERT_EQ(rate, 360.0);
    ASSERT_EQ(LoadWaveformFile(path.c_str(), "MLII", 0, 0, 0.5, 0), 3600);
    ASSERT_EQ(SetOutputFunc(7), 0);
    ASSERT_TRUE(instrument->waitForBlocks(1, 5000ms));
    while (instrument->blockCount() < kBlocks) ASSERT_TRUE(instrument->requestBlock(5000ms));
    const auto blocks = instrument->blocks();
    for (size_t n = 0; n < kBlocks * kSamples; ++n) {
        const int code = blocks[n / kSamples].codes[n % kSamples];
        const double position = 360.0 * static_cast<double>(n) / 5000.0;
        const auto index = static_cast<size_t>(position);
        bool matches = std::abs(code - (2048.0 + mlii[index])) <= 1.0;  // 0.5 x 2 codes per uV
        if (!matches && index > 0 && position - std::floor(position) < 1e-6) {
            matches = std::abs(code - (2048.0 + mlii[index - 1])) <= 1.0;
        }
        ASSERT_TRUE(matches) << "stream sample " << n << ": code " << code << ", MLII sample "
                             << index << " is " << mlii[index] << " uV";
    }
}

}  // namespace
