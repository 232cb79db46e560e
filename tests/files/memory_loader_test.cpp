// LoadWaveformSamples: refused input leaves the previous waveform in place; accepted input is
// copied, so the host's array may change afterwards.
#include <cmath>
#include <limits>
#include <vector>

#include "files/loader_fixture.h"

namespace {

using loader_test::bufferState;
using loader_test::installPrevious;
using loader_test::kPreviousRate;
using loader_test::kPreviousSamples;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct RefusedCase {
    const char* name;
    int32_t count;
    double rate;
    int32_t badAt;  // index given a non-finite value, or -1
    double badValue;
    bool nullSamples;
    int32_t result;
};

const RefusedCase kRefused[] = {
    {"RateZero", 10, 0.0, -1, 0.0, false, -2},
    {"RateNegative", 10, -250.0, -1, 0.0, false, -2},
    {"RateNaN", 10, kNaN, -1, 0.0, false, -2},
    {"RateInfinite", 10, kInf, -1, 0.0, false, -2},
    {"CountNegative", -1, 250.0, -1, 0.0, false, -3},
    {"NullWithCount", 10, 250.0, -1, 0.0, true, -3},
    {"NaNFirst", 10, 250.0, 0, kNaN, false, -3},
    {"InfiniteLast", 10, 250.0, 9, -kInf, false, -3},
    // Beyond the first copy chunk, after samples have been copied.
    {"NaNLateInALongArray", 20000, 250.0, 19000, kNaN, false, -3},
};

class MemoryRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(MemoryRefused, KeepsThePreviousWaveform) {
    const RefusedCase& c = GetParam();
    installPrevious();
    std::vector<double> samples(c.count > 0 ? static_cast<size_t>(c.count) : 1, 7.0);
    if (c.badAt >= 0) samples[static_cast<size_t>(c.badAt)] = c.badValue;
    EXPECT_EQ(LoadWaveformSamples(c.nullSamples ? nullptr : samples.data(), c.count, c.rate),
              c.result);
    const auto state = bufferState();
    EXPECT_EQ(state.samples, kPreviousSamples);
    EXPECT_EQ(state.rate, kPreviousRate);
}

INSTANTIATE_TEST_SUITE_P(Memory, MemoryRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(MemoryLoad, CopiesTheSamplesAndTheRate) {
    installPrevious();
    std::vector<double> samples = {-2500.5, 0.0, 1e6, -1e-300};  // not limited
    ASSERT_EQ(LoadWaveformSamples(samples.data(), 4, 360.0), 4);
    const std::vector<double> given = samples;
    samples.assign(4, 1.0);
    const auto state = bufferState();
    EXPECT_EQ(state.samples, given);
    EXPECT_EQ(state.rate, 360.0);
}

TEST(MemoryLoad, ZeroSamplesInstallAnEmptyWaveform) {
    installPrevious();
    EXPECT_EQ(LoadWaveformSamples(nullptr, 0, 500.0), 0);
    const auto state = bufferState();
    EXPECT_EQ(state.count, 0);
    EXPECT_EQ(state.rate, 500.0);
}

}  // namespace
