// The staircase test signal (output function 14): raw-coded level steps every 0.5 s of phase
// time with a ramp between them, active from 20 s to 1220 s after the apply, rising until 620 s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "generate.h"

namespace {

using namespace waveform_test;

constexpr double kSampleTime = 0.0002;

// The state the apply routine leaves for function 14 at `frequency`.
void applyStaircase(double frequency) {
    state.activeOutputFunc = vesk::kStaircase;
    state.activeFrequency = frequency;
    state.period = 1.0 / frequency;
    state.elapsedTime = 0.0;
    state.stairLevel = -300.0;
    state.rampValue = 0.0;
    inputs.firmwareLevel = false;
}

struct Sample {
    double elapsed;
    double value;
    bool raw;
};

// Plays the staircase from the apply up to `until` seconds the way the block builder does: phase
// from the accumulated elapsed time, one sample every 0.2 ms. Keeps the step samples; calls
// `onRamp` with every ramp sample.
template <typename OnRamp>
std::vector<Sample> play(double until, OnRamp onRamp) {
    std::vector<Sample> steps;
    double& elapsed = state.elapsedTime;
    while (elapsed < until) {
        const double period = state.period;
        const double phase = elapsed - static_cast<int32_t>(elapsed / period) * period;
        const double value = generate(phase);
        if (lastRawCode) {
            steps.push_back({elapsed, value, true});
        } else {
            onRamp(Sample{elapsed, value, false});
        }
        elapsed += kSampleTime;
    }
    return steps;
}

TEST(Staircase, OutsideTheActiveScheduleStepsRestAtMinus300AndRampsAtZero) {
    for (double elapsed : {0.0, 10.0, 19.9999, 1220.5, 5000.0}) {
        applyStaircase(2.0);
        state.elapsedTime = elapsed;
        state.stairLevel = 12.5;  // left alone while inactive
        EXPECT_EQ(generate(0.0), -300.0) << elapsed;
        EXPECT_TRUE(lastRawCode) << elapsed;
        EXPECT_EQ(generate(0.25), 0.0) << elapsed;
        EXPECT_FALSE(lastRawCode) << elapsed;
        EXPECT_EQ(state.stairLevel, 12.5) << elapsed;
        EXPECT_EQ(state.rampValue, 0.0) << elapsed;
    }
}

TEST(Staircase, TwoHertzRunRisesFromMinus300ToPlus300AndFallsBack) {
    applyStaircase(2.0);
    double highestRamp = 0.0;
    double lowestRamp = 0.0;
    bool rampOutsideSchedule = false;
    const std::vector<Sample> steps = play(1220.9, [&](const Sample& s) {
        highestRamp = std::max(highestRamp, s.value);
        lowestRamp = std::min(lowestRamp, s.value);
        const double t = s.elapsed + 0.00005;
        if ((t < 20.0 || t > 1220.0) && s.value != 0.0) rampOutsideSchedule = true;
    });

    // One step every 0.5 s, none lost or doubled through rounding at the end of a period.
    ASSERT_EQ(steps.size(), 2442u);
    std::vector<double> expected;
    for (int k = 0; k < 40; ++k) expected.push_back(-300.0);              // 0 .. 19.5 s
    for (int k = 0; k < 1200; ++k) expected.push_back(-300.0 + 0.5 * k);  // 20 .. 619.5 s
    for (int k = 0; k < 1200; ++k) expected.push_back(300.0 - 0.5 * k);   // 620 .. 1219.5 s
    for (int k = 0; k < 2; ++k) expected.push_back(-300.0);               // 1220, 1220.5 s
    for (size_t i = 0; i < steps.size(); ++i) {
        ASSERT_NEAR(steps[i].elapsed, 0.5 * static_cast<double>(i), 1e-6) << i;
        ASSERT_EQ(steps[i].value, expected[i]) << "step at " << steps[i].elapsed << " s";
    }
    EXPECT_EQ(state.stairLevel, -300.0);

    // 2499 ramp samples between two steps.
    EXPECT_NEAR(highestRamp, 2499 * 0.00025, 1e-9);
    EXPECT_NEAR(lowestRamp, -2499 * 0.00025, 1e-9);
    EXPECT_FALSE(rampOutsideSchedule);
}

TEST(Staircase, StepRestartsTheRampWhoseStepDependsOnTheFirmware) {
    const struct {
        bool firmwareLevel;
        double elapsed;
        double rampStep;
        double levelStep;
    } cases[] = {
        {false, 100.0, 0.00025, 0.5},
        {false, 700.0, -0.00025, -0.5},
        {true, 100.0, 0.0002, 0.5},
        {true, 700.0, -0.0002, -0.5},
    };
    for (const auto& c : cases) {
        applyStaircase(2.0);
        inputs.firmwareLevel = c.firmwareLevel;
        state.elapsedTime = c.elapsed;
        state.stairLevel = 40.0;
        state.rampValue = 0.3;
        EXPECT_EQ(generate(0.0), 40.0);  // the level before the step
        EXPECT_EQ(state.stairLevel, 40.0 + c.levelStep);
        EXPECT_EQ(state.rampValue, 0.0);
        EXPECT_DOUBLE_EQ(generate(0.0002), c.rampStep);
        EXPECT_DOUBLE_EQ(generate(0.0004), 2 * c.rampStep);
        EXPECT_FALSE(lastRawCode);
    }
}

TEST(Staircase, AtTenHertzOnlyThePeriodStartStepsAndTheLevelPassesPlus300) {
    applyStaircase(10.0);
    const std::vector<Sample> steps = play(200.0, [](const Sample&) {});

    // At most one step per 0.1 s period, each at phase 0 to the nearest 0.1 ms.
    ASSERT_FALSE(steps.empty());
    for (size_t i = 0; i < steps.size(); ++i) {
        const double intoPeriod = steps[i].elapsed - 0.1 * std::round(steps[i].elapsed / 0.1);
        EXPECT_LT(std::abs(intoPeriod), 0.00005) << steps[i].elapsed;
        if (i > 0) {
            EXPECT_GT(steps[i].elapsed - steps[i - 1].elapsed, 0.05);
        }
    }
    // Active steps return consecutive levels; the generator does not limit them (the block
    // builder limits the code).
    double previous = -300.0;
    bool first = true;
    for (const Sample& s : steps) {
        if (s.elapsed + 0.00005 < 20.0) {
            EXPECT_EQ(s.value, -300.0);
            continue;
        }
        if (!first) {
            EXPECT_EQ(s.value, previous + 0.5) << s.elapsed;
        }
        first = false;
        previous = s.value;
    }
    EXPECT_GT(previous, 300.0);
}

}  // namespace
