// The timing and level values of the two ECG complexes (output functions 10 and 11).
//
// The complex is laid out on o = 0.75 / frequency seconds and scaled by h = amplitude / 2
// (millivolts, no variant gain). Several breakpoints are defined from later ones, so they are
// computed in dependency order: the anchors first (P end, Q start, R start, R peak, second R peak,
// QRS end, T end, T start), then the points between them, the segment lengths and the levels.
#include "waveforms/ecg_values.h"

namespace vesk {

void computeEcgValues(double frequency, double amplitudeMv, EcgValues& ecg) {
    const double o = 0.75 / frequency;
    const double h = amplitudeMv * 0.5;

    // Breakpoints of the complex, seconds from the start of the period.
    ecg.pEnd = 0.1327 * o;
    ecg.qStart = (0.1653 * o - 0.1327 * o) + 0.1327 * o;
    ecg.rStart = ecg.qStart + 0.0213 * o;
    ecg.rPeak = ecg.qStart + 0.0427 * o;
    ecg.secondRPeak = ecg.qStart + 0.074 * o;
    ecg.qrsEnd = ecg.qStart + 0.0947 * o;
    ecg.tEnd = ecg.qStart + 0.516 * o;
    ecg.tStart = ecg.tEnd - 0.212 * o;

    ecg.pRiseEnd = 0.1327 * o / 8;
    ecg.pFallStart = 7 * 0.1327 * o / 8;
    ecg.qTrough = (ecg.qStart + ecg.rStart) / 2;
    ecg.notch = (ecg.secondRPeak + ecg.rPeak) / 2;
    ecg.stReached = ecg.qrsEnd + (ecg.tStart - ecg.qrsEnd) / 3;
    // The T wave is a half sine that starts before tStart; tStart cuts it where it meets the ST
    // level.
    ecg.tOrigin = ecg.tEnd - 0.212 * o / 0.908;

    // Segment lengths.
    ecg.qFallTime = ecg.qTrough - ecg.qStart;
    ecg.qRiseTime = ecg.rStart - ecg.qTrough;
    ecg.rRiseTime = ecg.rPeak - ecg.rStart;
    ecg.notchFallTime = ecg.notch - ecg.rPeak;
    ecg.notchRiseTime = ecg.secondRPeak - ecg.notch;
    ecg.secondRFallTime = ecg.qrsEnd - ecg.secondRPeak;
    ecg.stRampTime = ecg.stReached - ecg.qrsEnd;
    ecg.rFallTime = ecg.qrsEnd - ecg.rPeak;

    // Levels, millivolts.
    ecg.qLevel = -0.394 * h;
    ecg.rLevel = 1.605 * h;
    ecg.notchLevel = 0.716 * h;
    ecg.secondRLevel = 1.068 * h;
    ecg.stLevel = -0.116 * h;
    ecg.tLevel = -0.408 * h;
    ecg.rToNotch = ecg.rLevel - ecg.notchLevel;
    ecg.secondRToNotch = ecg.secondRLevel - ecg.notchLevel;
    ecg.pSwing = (0.234 * h - 0.196 * h) / 2;
    ecg.pBase = (0.196 * h + 0.234 * h) / 2;

    // Frequencies of the P ripple (one and a half cycles) and of the T half sine.
    ecg.pFrequency = 1.5 / (ecg.pFallStart - ecg.pRiseEnd);
    ecg.tFrequency = 0.5 / (ecg.tEnd - ecg.tOrigin);
}

}  // namespace vesk
