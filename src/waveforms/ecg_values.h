// The ECG breakpoints, segment lengths and levels of output functions 10 and 11.
#pragma once

namespace vesk {

// Seconds from the start of the period and millivolts; derived by the apply routine at every
// apply of those functions.
struct EcgValues {
    double pRiseEnd, pFallStart, pEnd, qStart, qTrough, rStart, rPeak, notch, secondRPeak, qrsEnd,
        stReached, tStart, tEnd, tOrigin;
    double qFallTime, qRiseTime, rRiseTime, notchFallTime, notchRiseTime, secondRFallTime,
        stRampTime, rFallTime;
    double qLevel, rLevel, notchLevel, secondRLevel, stLevel, tLevel, rToNotch, secondRToNotch,
        pSwing, pBase, pFrequency, tFrequency;
};

// Derives the ECG values for a frequency (Hz) and an amplitude (mV peak to peak).
void computeEcgValues(double frequency, double amplitudeMv, EcgValues& ecg);

}  // namespace vesk
