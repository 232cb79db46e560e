// The two built-in waveforms: the properties of their data and their playback through output
// functions 8 and 9.
#include "waveforms/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "generate.h"

namespace {

using namespace waveform_test;
using vesk::recordedWaveformTable;
using vesk::testComplexTable;

// Checks two waveform tables twice over: first as raw integers, then through generate(), which
// should return table values divided by 1000. The data tests derive step size, spacing, mirror
// symmetry and zero regions directly from the arrays. The playback tests collect phase and value
// pairs and hand them to expectPlayback, which sets the shared generator state before sampling.
// The recorded table is copied into a constant vector once, so the tests that analyse it can use
// iterators and its size.
const std::vector<int32_t> recorded(recordedWaveformTable,
                                    recordedWaveformTable + vesk::kRecordedSampleCount);

TEST(RecordedWaveform, ValuesAreWholeStepsOfTheRecordersResolution) {
    EXPECT_EQ(recorded.size(), 43081u);
    std::set<int32_t> steps;
    // One step is 1000/130, about 7.69, rounded to an integer. The extremes checked below are k =
    // -69 (-530.77, so -531) and k = 79 (607.69, so 608). That range holds 149 steps, so the
    // distinct count also proves that no step between them is missing.
    for (int k = -200; k <= 200; ++k)
        steps.insert(static_cast<int32_t>(std::lround(k * 1000.0 / 130.0)));
    const std::set<int32_t> distinct(recorded.begin(), recorded.end());
    for (int32_t v : distinct) EXPECT_TRUE(steps.count(v)) << v << " is not a step";
    EXPECT_EQ(distinct.size(), 149u);
    EXPECT_EQ(*distinct.begin(), -531);
    EXPECT_EQ(*distinct.rbegin(), 608);
    // Neighbouring multiples of 7.69 differ by 7 or 8 once rounded, for example 208, 215 and 223.
    for (auto it = std::next(distinct.begin()); it != distinct.end(); ++it) {
        const int32_t gap = *it - *std::prev(it);
        EXPECT_TRUE(gap == 7 || gap == 8) << "gap " << gap << " below " << *it;
    }
}

TEST(RecordedWaveform, BeginsEndsAndSitsOnItsBaseline) {
    EXPECT_EQ(std::vector<int32_t>(recorded.begin(), recorded.begin() + 4),
              (std::vector<int32_t>{185, 185, 169, 185}));
    EXPECT_EQ(recorded.back(), 208);
    std::vector<int32_t> sorted = recorded;
    // The sample count is odd, so the middle element is the exact median. The tolerance of 8
    // allows one step either side of 215.
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    EXPECT_NEAR(sorted[sorted.size() / 2], 215, 8);
}

// A complex is a run of consecutive samples above 400; its peak is the run's largest value, at
// the first sample that reaches it.
TEST(RecordedWaveform, HasEightyComplexesThreeQuartersOfASecondApartAlternatingInHeight) {
    struct Peak {
        size_t index;
        int32_t value;
    };
    std::vector<Peak> peaks;
    for (size_t i = 0; i < recorded.size(); ++i) {
        if (recorded[i] <= 400) continue;
        Peak peak{i, recorded[i]};
        // Advances the outer index past the whole run, so one complex yields one peak. The outer
        // increment then skips the sample that ended the run, which is already known not to exceed
        // 400.
        for (; i < recorded.size() && recorded[i] > 400; ++i) {
            if (recorded[i] > peak.value) peak = {i, recorded[i]};
        }
        peaks.push_back(peak);
    }
    // Must stop the test on failure: the code below reads peaks[1] and divides by the 79 gaps
    // between 80 peaks.
    ASSERT_EQ(peaks.size(), 80u);
    double total = 0.0;
    for (size_t k = 1; k < peaks.size(); ++k) {
        // Index distance over 720 samples per second gives seconds; the mean of 0.75 s is 540
        // samples.
        const double gap = static_cast<double>(peaks[k].index - peaks[k - 1].index) / 720.0;
        EXPECT_GE(gap, 0.71) << "complex " << k;
        EXPECT_LE(gap, 0.79) << "complex " << k;
        total += gap;
    }
    EXPECT_NEAR(total / 79.0, 0.75, 0.005);
    // Takes the parity from the second peak, so the recording may begin with either a tall or a
    // low complex.
    const bool oddAreTall = peaks[1].value > 500;
    for (size_t k = 0; k < peaks.size(); ++k) {
        EXPECT_EQ(peaks[k].value > 500, (k % 2 == 1) == oddAreTall) << "complex " << k;
    }
}

TEST(TestComplex, QrsHasTheStatedValuesAndSymmetries) {
    const int32_t rising[] = {3,   8,   14,  22,  33,  45,  90,  135, 180, 225, 270,
                              315, 360, 405, 450, 456, 462, 468, 475, 481, 487, 493};
    for (int i = 0; i < 22; ++i) EXPECT_EQ(testComplexTable[181 + i], rising[i]) << 181 + i;
    for (int n = 203; n <= 211; ++n) EXPECT_EQ(testComplexTable[n], 500) << n;
    // Mirrors the rise about sample 207, the middle of the plateau: 212 pairs with 202 (493) and
    // 228 with 186 (45).
    for (int n = 212; n <= 228; ++n) EXPECT_EQ(testComplexTable[n], testComplexTable[414 - n]) << n;
    EXPECT_EQ(testComplexTable[228], 45);
    EXPECT_EQ(testComplexTable[229], 0);
    // The second half is the first one negated about the zero at 229: 230 is -45, 247 to 255 hold
    // -500, and 277 negates sample 181.
    for (int k = 1; k <= 48; ++k) {
        EXPECT_EQ(testComplexTable[229 + k], -testComplexTable[229 - k]) << 229 + k;
    }
    EXPECT_EQ(testComplexTable[277], -3);
    EXPECT_EQ(*std::max_element(testComplexTable, testComplexTable + 1000), 500);
    EXPECT_EQ(*std::min_element(testComplexTable, testComplexTable + 1000), -500);
}

TEST(TestComplex, PAndTAreSmoothSymmetricBumpsAndTheRestIsZero) {
    const struct {
        const char* name;
        int centre;
        int first;
        int last;
        std::vector<std::pair<int, int32_t>> stated;  // distance from the peak, value
    } bumps[] = {
        {"P", 59, 9, 109, {{0, 15}, {10, 13}, {20, 11}, {30, 7}, {40, 3}, {50, 1}}},
        {"T", 479, 386, 572, {{0, 100}, {10, 97}, {30, 79}, {50, 49}, {70, 20}, {90, 2}}},
    };
    for (const auto& b : bumps) {
        for (const auto& [distance, value] : b.stated) {
            EXPECT_EQ(testComplexTable[b.centre + distance], value) << b.name << " +" << distance;
            EXPECT_EQ(testComplexTable[b.centre - distance], value) << b.name << " -" << distance;
        }
        // Both ends are inclusive and must be nonzero. The comparisons below allow equal
        // neighbours, since rounding to integers flattens parts of the slopes.
        for (int n = b.first; n <= b.last; ++n) {
            EXPECT_GT(testComplexTable[n], 0) << b.name << " at " << n;
            // Never rising away from the peak.
            if (n < b.centre) {
                EXPECT_LE(testComplexTable[n], testComplexTable[n + 1]) << n;
            }
            if (n > b.centre) {
                EXPECT_LE(testComplexTable[n], testComplexTable[n - 1]) << n;
            }
        }
    }
    for (int n = 0; n < 1000; ++n) {
        // Sample 229 lies inside the QRS range but is its zero crossing, so it is checked with the
        // zeros.
        const bool inWave =
            (n >= 9 && n <= 109) || (n >= 181 && n <= 277 && n != 229) || (n >= 386 && n <= 572);
        if (!inWave) {
            EXPECT_EQ(testComplexTable[n], 0) << n;
        }
    }
}

// Phase is in seconds from the start of the period; expected is the table value divided by 1000.
struct PlaybackCase {
    double phase;
    double expected;
};

// The peak value is deliberately far from 1, so a playback path that applied it would miss the
// expected values.
void expectPlayback(int32_t function, double period, const std::vector<PlaybackCase>& cases) {
    state.activeOutputFunc = function;
    state.period = period;
    state.peakValue = 99.0;         // the tables carry their own scale, without the variant gain
    inputs.gainPerMillivolt = 2.5;  // the LYNX2 model
    for (const PlaybackCase& c : cases) {
        EXPECT_DOUBLE_EQ(generate(c.phase), c.expected) << "phase " << c.phase;
        EXPECT_FALSE(lastRawCode);
    }
}

TEST(RecordedWaveform, PlaysFromFirstToLastSample) {
    const double end = vesk::kRecordedPlayingTime;
    // The 1e-9 offsets keep phase times 720 from landing just below the intended index. The 1/720
    // case needs none, because samples 0 and 1 are both 185. A phase equal to the period must
    // still give the last sample.
    expectPlayback(vesk::kRecordedWaveform, end,
                   {
                       {0.0, 0.185},
                       {1.0 / 720.0, 0.185},
                       {2.0 / 720.0 + 1e-9, 0.169},
                       {20000.0 / 720.0 + 1e-9, recordedWaveformTable[20000] / 1000.0},
                       {59.834722 - 1e-7, 0.208},
                       // 720 times the largest phase below the period rounds up to the count.
                       {std::nextafter(end, 0.0), 0.208},
                       {end, 0.208},
                   });
}

TEST(TestComplex, PlaysAtOneSamplePerMillisecond) {
    std::vector<PlaybackCase> cases = {
        {0.0, 0.0},      {0.059, 0.015}, {0.195, 0.45}, {0.229, 0.0},
        {0.277, -0.003}, {0.479, 0.1},   {1.0, 0.0},    {std::nextafter(1.0, 0.0), 0.0},
    };
    const struct {
        double from, to, value;
    } plateaus[] = {{0.203, 0.212, 0.5}, {0.247, 0.256, -0.5}, {0.573, 1.0, 0.0}};
    for (const auto& p : plateaus) {
        // Five phases per sample show that values are held, not interpolated: at 0.2118 the result
        // must still be 0.5, although sample 212 is 493. The margin keeps accumulated rounding
        // from reaching the exclusive end; the push after the loop covers the last instant before
        // it.
        for (double x = p.from; x < p.to - 1e-9; x += 0.0002) cases.push_back({x, p.value});
        cases.push_back({p.to - 1e-9, p.value});
    }
    expectPlayback(vesk::kTestComplex, 1.0, cases);
}

}  // namespace
