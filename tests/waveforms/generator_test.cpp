// The shapes of the simple output functions, function numbers that name no shape, the raw-code
// flag, and playback of a loaded waveform.
#include "waveforms/generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "waveforms/model_profile.h"

namespace {

constexpr double kA = 2.5;      // peak value, output units
constexpr double kP = 0.2;      // period of the periodic shapes (5 Hz)
constexpr double kW = 0.1;      // pulse width
// Must stay small against the steepest slope it is used on: the triangle moves 4 * kA / kP = 50
// units per second, so 1e-9 s shifts it by 5e-8, inside the 1e-7 tolerance of the shape test.
constexpr double kTiny = 1e-9;  // "just below"

// GenerateSample changes this state while it runs the staircase, so cases call setSynthesisState
// first instead of relying on what the previous one left.
vesk::GeneratorState state;
vesk::SampleInputs inputs;

// The synthesis state of a 5 Hz run with a 100 ms pulse, on the standard model.
void setSynthesisState(int32_t function) {
    // Clears everything, including staircase progress and elapsed time. Anything a test wants
    // different has to be set after this call, not before.
    state = {};
    state.activeOutputFunc = function;
    state.activeFrequency = 1.0 / kP;
    state.period = kP;
    state.peakValue = kA;
    state.pulseWidthSec = kW;
    state.elapsedTime = 0.0;
    // Also drops the loaded waveform, so inputs.playing must be assigned after this function
    // returns.
    inputs = {};
    inputs.gainPerMillivolt = vesk::modelProfile(false).gainPerMillivolt;
}

vesk::GeneratedSample generate(double phase) {
    return vesk::GenerateSample(state, inputs, phase);
}

struct ShapeCase {
    const char* what;
    int32_t function;
    double phase;
    double expected;
};

// The phase is used as given and not wrapped at the period, so some rows lie past kP = 0.2. The
// rectangular pulse at 0.3 is low, though 0.3 wrapped to 0.1 would sit on its top, and the
// biphasic shape changes sign at 0.5 s whatever the period.
TEST(Generator, ShapesFollowThePhaseWithinThePeriod) {
    const ShapeCase cases[] = {
        {"triangle starts at 0", vesk::kTriangle, 0.0, 0.0},
        {"triangle halfway up", vesk::kTriangle, kP / 8, kA / 2},
        {"triangle top at P/4", vesk::kTriangle, kP / 4, kA},
        {"triangle crosses 0 at P/2", vesk::kTriangle, kP / 2, 0.0},
        {"triangle bottom at 3P/4", vesk::kTriangle, 3 * kP / 4, -kA},
        {"triangle back to 0 at P", vesk::kTriangle, kP - kTiny, 0.0},
        {"square high at 0", vesk::kSquare, 0.0, kA},
        {"square high below P/2", vesk::kSquare, kP / 2 - kTiny, kA},
        {"square low from P/2", vesk::kSquare, kP / 2, -kA},
        {"square low at end", vesk::kSquare, kP - kTiny, -kA},
        {"rect pulse starts low", vesk::kRectPulse, 0.0, -kA},
        {"rect rising edge midway", vesk::kRectPulse, 0.0005, 0.0},
        {"rect top after the edge", vesk::kRectPulse, 0.001, kA},
        {"rect top just below W", vesk::kRectPulse, kW - kTiny, kA},
        {"rect falling edge midway", vesk::kRectPulse, kW + 0.0005, 0.0},
        {"rect low after the edge", vesk::kRectPulse, kW + 0.001, -kA},
        {"rect low to the end", vesk::kRectPulse, 0.3, -kA},
        {"triangle pulse starts low", vesk::kTrianglePulse, 0.0, -kA},
        {"triangle pulse halfway up", vesk::kTrianglePulse, kW / 4, 0.0},
        {"triangle pulse top at W/2", vesk::kTrianglePulse, kW / 2, kA},
        {"triangle pulse halfway down", vesk::kTrianglePulse, 3 * kW / 4, 0.0},
        {"triangle pulse low from W", vesk::kTrianglePulse, kW, -kA},
        {"triangle pulse low to the end", vesk::kTrianglePulse, 0.3, -kA},
        {"biphasic starts at +A", vesk::kBiphasicExp, 0.0, kA},
        {"biphasic one time constant", vesk::kBiphasicExp, 0.05, kA * std::exp(-1.0)},
        {"biphasic just below 0.5", vesk::kBiphasicExp, 0.5 - kTiny, kA * std::exp(-10.0)},
        {"biphasic turns to -A at 0.5", vesk::kBiphasicExp, 0.5, -kA},
        {"biphasic negative decay", vesk::kBiphasicExp, 0.55, -kA * std::exp(-1.0)},
        {"off is silent", vesk::kOff, 0.05, 0.0},
    };
    for (const ShapeCase& c : cases) {
        setSynthesisState(c.function);
        const vesk::GeneratedSample sample = generate(c.phase);
        EXPECT_NEAR(sample.value, c.expected, 1e-7) << c.what;
        EXPECT_FALSE(sample.rawCode) << c.what;
    }
}

TEST(Generator, SineRunsOnElapsedTimeAndTheFrequencyInForce) {
    // The phase argument is ignored: the sine stays continuous through a frequency sweep, where
    // the builder rescales the elapsed time.
    const struct {
        double elapsed;
        double expected;
    } cases[] = {
        {0.0, 0.0},  {0.05, kA},         {0.1, 0.0},
        {0.15, -kA}, {100.0 + 0.05, kA}, {0.025, kA / std::sqrt(2.0)},
    };
    for (const auto& c : cases) {
        setSynthesisState(vesk::kSine);
        state.elapsedTime = c.elapsed;
        // A sine driven by this phase would give 2.5 * sin(2 * pi * 5 * 0.0123), about 0.94, which
        // matches no expected value in the table. By elapsed time, 0.05 s is a quarter cycle, and
        // 100.05 s is 500 whole cycles plus that same quarter.
        EXPECT_NEAR(generate(0.0123).value, c.expected, 1e-6) << "elapsed " << c.elapsed;
    }
}

TEST(Generator, NumbersThatNameNoFunctionGiveSilence) {
    // 6 and 7 lie below numbers that do name shapes, such as the ECG's 10 and 11, so an upper
    // limit alone would not silence them.
    for (int32_t function : {-1, 6, 7, 15, 1000}) {
        for (double phase : {0.0, 0.05, 0.1}) {
            setSynthesisState(function);
            const vesk::GeneratedSample sample = generate(phase);
            EXPECT_EQ(sample.value, 0.0) << "function " << function;
            EXPECT_FALSE(sample.rawCode) << "function " << function;
        }
    }
}

TEST(Generator, SampleAfterAStaircaseStepIsNotRawCoded) {
    double samples[] = {100.0, 200.0};
    for (int32_t next : {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15}) {
        setSynthesisState(vesk::kStaircase);
        state.elapsedTime = 30.0;
        state.stairLevel = -300.0;
        // Gives kUserWaveform something to play, so its turn in the list goes through real
        // playback and not the silent path for an empty record.
        inputs.playing = {samples, 2, 250.0};
        // At 30 s the staircase is active and phase 0 is a step, so the flag is known to be set
        // before the switch.
        ASSERT_TRUE(generate(0.0).rawCode);
        // Only the function number changes; the rest of the state stays as the staircase left it,
        // which is what could carry the flag over.
        state.activeOutputFunc = next;
        // a ramp sample for the staircase itself
        EXPECT_FALSE(generate(0.0102).rawCode) << "function " << next;
    }
}

// Loaded waveform: 10 samples at 250 per second, in microvolts, followed in memory by values
// that do not belong to it.
class UserWaveform : public ::testing::Test {
  protected:
    static constexpr int32_t kCount = 10;
    static constexpr double kRate = 250.0;
    static constexpr double kBeyond = 999999.0;

    void SetUp() override {
        for (int32_t k = 0; k < kCount; ++k) storage_[k] = 100.0 * (k + 1);
        // Reading past the record would return about 5000 output units, far from the 0.5 to 5.0 of
        // the real samples, so an overrun shows up as a wrong value.
        storage_[kCount] = storage_[kCount + 1] = kBeyond;
        // Has to come before the next two lines, since it resets both the period and
        // inputs.playing. The period then becomes 10 / 250 = 0.04 s, the length of the record.
        setSynthesisState(vesk::kUserWaveform);
        state.period = kCount / kRate;
        inputs.playing = {storage_, kCount, kRate};
    }

    // Output units of sample k at the standard gain of 5 per millivolt.
    double valueOf(int32_t k) const { return storage_[k] / 1000.0 * 5.0; }

    double storage_[kCount + 2] = {};
};

// The sample index is phase times rate, rounded down and held within 0 to count - 1. Just below 6
// / 250 the product is 5.99999975, so sample 5 plays. For 1e12 it is 2.5e14, which no int32_t can
// hold, so the limit has to apply before any cast to that type.
TEST_F(UserWaveform, PhaseSelectsTheSampleItFallsIn) {
    const struct {
        double phase;
        int32_t sample;
    } cases[] = {
        {0.0, 0},
        {1.0 / kRate - kTiny, 0},
        {1.0 / kRate, 1},
        {5.0 / kRate, 5},
        {6.0 / kRate - kTiny, 5},
        {9.0 / kRate, 9},
        {kCount / kRate - kTiny, 9},
        // Beyond the record (a load replaced it under a running period, or rounding at the end of
        // a period): the last sample, never what lies after it.
        {kCount / kRate, 9},
        {1.0, 9},
        {1e12, 9},
        {-0.001, 0},
    };
    for (const auto& c : cases) {
        const vesk::GeneratedSample sample = generate(c.phase);
        EXPECT_DOUBLE_EQ(sample.value, valueOf(c.sample)) << "phase " << c.phase;
        EXPECT_FALSE(sample.rawCode);
    }
}

TEST_F(UserWaveform, Lynx2ModelHalvesTheGain) {
    inputs.gainPerMillivolt = vesk::modelProfile(true).gainPerMillivolt;
    // Sample 3 is 400 microvolts, so it gives 0.4 * 2.5 = 1.0 here against 2.0 on the standard
    // model.
    EXPECT_DOUBLE_EQ(generate(3.0 / kRate).value, storage_[3] / 1000.0 * 2.5);
}

TEST_F(UserWaveform, NothingPlayableGivesSilence) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row spoils one field and keeps the others valid, so every check is needed on its own. A
    // rate that is not a number compares false with everything, so a test such as rate <= 0 would
    // let it through.
    const struct {
        const char* what;
        const double* samples;
        int32_t count;
        double rate;
    } cases[] = {
        {"no samples", nullptr, kCount, kRate},      {"count 0", storage_, 0, kRate},
        {"negative count", storage_, -3, kRate},     {"rate 0", storage_, kCount, 0.0},
        {"negative rate", storage_, kCount, -kRate}, {"rate not a number", storage_, kCount, nan},
    };
    for (const auto& c : cases) {
        inputs.playing = {c.samples, c.count, c.rate};
        for (double phase : {0.0, 0.01, nan}) {
            EXPECT_EQ(generate(phase).value, 0.0) << c.what << ", phase " << phase;
        }
    }
}

// Converting a NaN to an integer is undefined in C++, so it must be caught before the index is
// formed. The result is the first sample, 0.5 output units.
TEST_F(UserWaveform, PhaseThatIsNotANumberStaysInside) {
    const double value = generate(std::numeric_limits<double>::quiet_NaN()).value;
    EXPECT_EQ(value, valueOf(0));
}

}  // namespace
