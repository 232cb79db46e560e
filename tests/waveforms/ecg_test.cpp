// The ECG values derived at apply and the two ECG complexes drawn from them.
#include <gtest/gtest.h>

#include "generate.h"
#include "waveforms/ecg_values.h"

namespace {

using namespace waveform_test;
using vesk::EcgValues;

// computeEcgValues takes the frequency first and the amplitude second, so at 1 and 1 the times
// read as seconds and the levels as millivolts. A level is a shape factor times half the
// amplitude: rLevel is 1.605 * 0.5 = 0.8025 and pSwing is (0.234 - 0.215) * 0.5 = 0.0095.
TEST(EcgValues, BreakpointsAndLevelsAtOneHertzAndOneMillivolt) {
    EcgValues e{};
    vesk::computeEcgValues(1.0, 1.0, e);
    const struct {
        const char* name;
        double value;
        double expected;
    } cases[] = {
        {"pEnd", e.pEnd, 0.099525},
        {"qStart", e.qStart, 0.123975},
        {"rPeak", e.rPeak, 0.156},
        {"qrsEnd", e.qrsEnd, 0.195},
        {"tEnd", e.tEnd, 0.510975},
        {"tStart", e.tStart, 0.351975},
        {"stReached", e.stReached, 0.195 + (0.351975 - 0.195) / 3},
        {"notch", e.notch, (0.123975 + 0.0555 + 0.156) / 2},
        {"rLevel", e.rLevel, 0.8025},
        {"qLevel", e.qLevel, -0.197},
        {"pBase", e.pBase, 0.1075},
        {"pSwing", e.pSwing, 0.0095},
        {"tFrequency", e.tFrequency, 0.5 * 0.908 / (0.212 * 0.75)},
    };
    for (const auto& c : cases) EXPECT_NEAR(c.value, c.expected, 1e-12) << c.name;
}

// Checks ratios instead of numbers, which also covers fields the test above leaves out, such as
// qFallTime and notchLevel. A field added to EcgValues is covered only once it is put in the
// matching list here.
TEST(EcgValues, TimesScaleWithThePeriodAndLevelsWithTheAmplitude) {
    EcgValues base{};
    EcgValues scaled{};
    vesk::computeEcgValues(1.0, 1.0, base);
    // The two factors differ, so a time scaled by the amplitude or a level scaled by the frequency
    // cannot pass: rPeak goes from 0.156 to 0.078 s, rLevel from 0.8025 to 2.4075 mV.
    vesk::computeEcgValues(2.0, 3.0, scaled);
    using Field = double EcgValues::*;
    // Points in time and durations share one list because both are fractions of the period.
    const Field times[] = {
        &EcgValues::pRiseEnd,      &EcgValues::pFallStart,      &EcgValues::pEnd,
        &EcgValues::qStart,        &EcgValues::qTrough,         &EcgValues::rStart,
        &EcgValues::rPeak,         &EcgValues::notch,           &EcgValues::secondRPeak,
        &EcgValues::qrsEnd,        &EcgValues::stReached,       &EcgValues::tStart,
        &EcgValues::tEnd,          &EcgValues::tOrigin,         &EcgValues::qFallTime,
        &EcgValues::qRiseTime,     &EcgValues::rRiseTime,       &EcgValues::notchFallTime,
        &EcgValues::notchRiseTime, &EcgValues::secondRFallTime, &EcgValues::stRampTime,
        &EcgValues::rFallTime,
    };
    const Field levels[] = {
        &EcgValues::qLevel,  &EcgValues::rLevel, &EcgValues::notchLevel, &EcgValues::secondRLevel,
        &EcgValues::stLevel, &EcgValues::tLevel, &EcgValues::rToNotch,   &EcgValues::secondRToNotch,
        &EcgValues::pSwing,  &EcgValues::pBase,
    };
    // At twice the frequency and three times the amplitude, times halve and levels triple.
    for (Field f : times) EXPECT_NEAR(scaled.*f, base.*f / 2, 1e-12);
    for (Field f : levels) EXPECT_NEAR(scaled.*f, base.*f * 3, 1e-12);
    EXPECT_NEAR(scaled.pFrequency, base.pFrequency * 2, 1e-9);
    EXPECT_NEAR(scaled.tFrequency, base.tFrequency * 2, 1e-9);
}

// The complexes at 1 Hz and 1 mV (h = 0.5 mV), at the points the shape is known by.
TEST(EcgComplex, ShapeAtItsLandmarks) {
    EcgValues e{};
    vesk::computeEcgValues(1.0, 1.0, e);
    const double h = 0.5;
    // The P ripple crests a quarter cycle after the ramp ends, where pSwing adds fully to pBase:
    // 0.1075 + 0.0095 = 0.117 = 0.234 * h.
    const double pRipplePeak = e.pRiseEnd + 0.25 / e.pFrequency;
    const double tLowest = e.tOrigin + (e.tEnd - e.tOrigin) / 2;
    // The two columns differ only between the R peak and the QRS end. There the plain R falls in
    // one straight line, while the notched one dips, climbs to a second peak and then falls. At
    // the notch the plain complex still reads about 0.561 mV, the notched one 0.358 mV.
    const struct {
        const char* what;
        double phase;
        double ecg;      // function 11
        double notched;  // function 10
    } cases[] = {
        {"start", 0.0, 0.0, 0.0},
        {"P ramp halfway", e.pRiseEnd / 2, 0.215 * h / 2, 0.215 * h / 2},
        {"P base", e.pRiseEnd, 0.215 * h, 0.215 * h},
        {"P ripple crest", pRipplePeak, 0.234 * h, 0.234 * h},
        {"P back to 0", e.pEnd - 1e-9, 0.0, 0.0},
        {"PR segment", (e.pEnd + e.qStart) / 2, 0.0, 0.0},
        {"Q trough", e.qTrough, -0.394 * h, -0.394 * h},
        {"R start", e.rStart, 0.0, 0.0},
        {"R peak", e.rPeak, 1.605 * h, 1.605 * h},
        {"R falling", (e.rPeak + e.qrsEnd) / 2, 1.605 * h / 2,
         // the notched R is on its way back up from the notch at that time
         0.716 * h + (1.068 - 0.716) * h * ((e.rPeak + e.qrsEnd) / 2 - e.notch) /
                         (e.secondRPeak - e.notch)},
        {"notch", e.notch, 1.605 * h * (e.qrsEnd - e.notch) / (e.qrsEnd - e.rPeak), 0.716 * h},
        {"second R peak", e.secondRPeak,
         1.605 * h * (e.qrsEnd - e.secondRPeak) / (e.qrsEnd - e.rPeak), 1.068 * h},
        {"QRS end", e.qrsEnd, 0.0, 0.0},
        {"ST reached", e.stReached, -0.116 * h, -0.116 * h},
        {"ST held", (e.stReached + e.tStart) / 2, -0.116 * h, -0.116 * h},
        {"T lowest", tLowest, -0.408 * h, -0.408 * h},
        {"T end", e.tEnd, 0.0, 0.0},
        {"rest of period", 0.9, 0.0, 0.0},
    };
    state.ecg = e;
    state.peakValue = 99.0;  // the complexes are in millivolts, without the variant gain
    for (const auto& c : cases) {
        state.activeOutputFunc = vesk::kEcg;
        EXPECT_NEAR(generate(c.phase), c.ecg, 1e-5) << "ECG " << c.what;
        state.activeOutputFunc = vesk::kEcgNotched;
        EXPECT_NEAR(generate(c.phase), c.notched, 1e-5) << "notched " << c.what;
        // Each generate call overwrites lastRawCode, so this reads the flag of the notched sample
        // just drawn.
        EXPECT_FALSE(lastRawCode);
    }
    // The T wave meets the ST level to within a fraction of a code.
    for (int32_t function : {vesk::kEcg, vesk::kEcgNotched}) {
        state.activeOutputFunc = function;
        // The tolerance is wider here because a sine meets a constant. The half sine is already
        // 0.092 of its length along at tStart, giving -0.408 * sin(0.092 * pi) * h = -0.05815
        // against -0.058, about 1.5e-4 apart.
        EXPECT_NEAR(generate(e.tStart), -0.116 * h, 2e-4) << function;
    }
}

}  // namespace
