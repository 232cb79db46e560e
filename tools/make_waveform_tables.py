#!/usr/bin/env python3
"""Writes the two built-in waveform tables of the library as C++ constant data.

    tools/make_waveform_tables.py            # rewrites both files under src/waveforms/

- src/waveforms/recorded_table.cpp: the recorded waveform of output function 8, 43081 samples at
  720 per second (59.83 s): a quasi-periodic ECG-like lead with alternating R waves (every second
  beat is taller), deep S waves, P and T waves, a wandering baseline and a little noise. Values
  are whole steps of 1000/130 (the recorder's resolution), rounded to the nearest integer, from
  -531 (step -69) to 608 (step 79); every step occurs.
- src/waveforms/test_complex_table.cpp: the one-second P-QRS-T test complex of output function 9,
  1000 samples at 1000 per second, peak +-500.

Both tables are in thousandths of an output unit. The output depends on nothing but this script:
the beat-to-beat variation and the noise come from a fixed-seed integer generator.
"""

import math
import os

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ---- Recorded waveform -------------------------------------------------------------------------

RATE = 720
COUNT = 43081
STEP = 1000.0 / 130.0  # one quantisation step of the recording
LOWEST_STEP = -69  # -531
HIGHEST_STEP = 79  # 608
BEATS = 80
MEAN_RR = 0.75  # seconds between R peaks
FIRST_R = 0.08  # the record starts in the PR segment of its first beat
FIRST_STEPS = [24, 24, 22, 24]  # 185, 185, 169, 185
LAST_STEP = 27  # 208
DRIFT_TIME = 1.5  # seconds over which the baseline settles at the ends of the record


class Lcg:
    """64-bit linear congruential generator (Knuth's MMIX constants); integer arithmetic only."""

    def __init__(self, seed):
        self.state = seed

    def uniform(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return (self.state >> 11) / float(1 << 53)

    def symmetric(self):
        """Roughly normal, mean 0, standard deviation 1 (sum of four uniforms)."""
        return (sum(self.uniform() for _ in range(4)) - 2.0) * math.sqrt(3.0)


def gauss(t, centre, width):
    d = (t - centre) / width
    return math.exp(-0.5 * d * d)


def beat_plan(rng):
    """R-peak times and the heights of the R peak and the S trough of each beat (absolute, in
    thousandths of an output unit). Odd beats are the tall ones."""
    intervals = []
    for i in range(BEATS - 1):
        rr = MEAN_RR + 0.018 * math.sin(2 * math.pi * i / 13.7 + 0.4) + 0.008 * rng.symmetric()
        intervals.append(min(max(rr, 0.722), 0.778))
    mean = sum(intervals) / len(intervals)
    intervals = [MEAN_RR + (rr - mean) for rr in intervals]
    times = [FIRST_R]
    for rr in intervals:
        times.append(times[-1] + rr)

    beats = []
    for i, t in enumerate(times):
        # Peaks and troughs are spread so that every step of the record is crossed near the
        # turning point of some beat.
        if i % 2 == 1:
            peak = 515.0 + 85.0 * ((i * 37) % 40) / 39.0
            trough = -150.0 - 370.0 * ((i * 23) % 40) / 39.0
        else:
            peak = 430.0 + 55.0 * ((i * 29) % 40) / 39.0
            trough = -40.0 - 260.0 * ((i * 17) % 40) / 39.0
        beats.append({
            "t": t,
            "peak": peak,
            "trough": trough,
            "p": 38.0 + 4.0 * rng.symmetric(),
            "q": 28.0 + 3.0 * rng.symmetric(),
            "tw": 105.0 + 8.0 * rng.symmetric(),
        })
    # The extremes of the record: one beat reaches the top step, one the bottom step.
    beats[41]["peak"] = 614.0
    beats[58]["trough"] = -537.0
    return beats


R_WIDTH = 0.011
S_DELAY = 0.034
S_WIDTH = 0.013


def size_beat(b, base):
    """Sets the R and S sizes of a beat from its target peak and trough over the local baseline."""
    s_at_r = gauss(0.0, S_DELAY, S_WIDTH)
    # Solve peak = base + r - s * s_at_r and trough = base + r * s_at_r - s together.
    a = b["peak"] - base
    c = base - b["trough"]
    b["r"] = (a + s_at_r * c) / (1.0 - s_at_r * s_at_r)
    b["s"] = c + b["r"] * s_at_r


def beat_wave(t, b):
    d = t - b["t"]
    if d < -0.4 or d > 0.6:
        return 0.0
    v = b["p"] * gauss(d, -0.165, 0.022)
    v -= b["q"] * gauss(d, -0.03, 0.008)
    v += b["r"] * gauss(d, 0.0, R_WIDTH)
    v -= b["s"] * gauss(d, S_DELAY, S_WIDTH)
    # The T wave rises more slowly than it falls.
    v += b["tw"] * gauss(d, 0.285, 0.055 if d < 0.285 else 0.04)
    return v


def recorded_steps():
    rng = Lcg(20240611)
    beats = beat_plan(rng)
    duration = (COUNT - 1) / RATE
    baseline = 204.0

    def wander(t):
        return 16.0 * math.sin(2 * math.pi * t / 4.1 + 1.1) + 7.0 * math.sin(2 * math.pi * t / 13.3)

    # The baseline settles from 185 at the start and drifts to 208 at the end.
    start_fix = 185.0 - (baseline + wander(0.0))
    end_fix = 208.0 - (baseline + wander(duration))

    def level(t):
        return (baseline + wander(t) + start_fix * math.exp(-t / DRIFT_TIME) +
                end_fix * math.exp(-(duration - t) / DRIFT_TIME))

    for b in beats:
        size_beat(b, level(b["t"]))

    steps = []
    beat = 0
    for n in range(COUNT):
        t = n / RATE
        while beat + 1 < len(beats) and beats[beat + 1]["t"] - t < 0.4:
            beat += 1
        v = level(t)
        for b in beats[max(beat - 1, 0):beat + 2]:
            v += beat_wave(t, b)
        v += 2.5 * rng.symmetric()
        q = int(math.floor(v / STEP + 0.5))
        steps.append(min(max(q, LOWEST_STEP), HIGHEST_STEP))
    steps[:len(FIRST_STEPS)] = FIRST_STEPS
    steps[-1] = LAST_STEP
    return steps


def step_value(q):
    # 1000 q / 130 is never exactly half-way between two integers.
    return int(math.floor(q * STEP + 0.5))


# ---- Test complex ------------------------------------------------------------------------------


def monotone_bump(knots, distance):
    """Monotone cubic (Fritsch-Carlson) through (distance, value) knots, flat at distance 0."""
    xs = [k[0] for k in knots]
    ys = [k[1] for k in knots]
    n = len(xs)
    secants = [(ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i]) for i in range(n - 1)]
    slopes = [0.0] + [
        0.0 if secants[i - 1] * secants[i] <= 0 else 2.0 / (1.0 / secants[i - 1] + 1.0 / secants[i])
        for i in range(1, n - 1)
    ] + [secants[-1]]
    if distance >= xs[-1]:
        return ys[-1]
    i = max(j for j in range(n - 1) if xs[j] <= distance)
    h = xs[i + 1] - xs[i]
    s = (distance - xs[i]) / h
    h00 = 2 * s**3 - 3 * s**2 + 1
    h10 = s**3 - 2 * s**2 + s
    h01 = -2 * s**3 + 3 * s**2
    h11 = s**3 - s**2
    return h00 * ys[i] + h10 * h * slopes[i] + h01 * ys[i + 1] + h11 * h * slopes[i + 1]


def test_complex():
    table = [0] * 1000
    # P wave about sample 59, T wave about sample 479: values at the stated distances are the
    # knots themselves.
    p_knots = [(0, 15), (10, 13), (20, 11), (30, 7), (40, 3), (50, 1), (51, 0)]
    for d in range(0, 51):
        v = int(math.floor(monotone_bump(p_knots, d) + 0.5))
        table[59 - d] = table[59 + d] = v
    t_knots = [(0, 100), (10, 97), (30, 79), (50, 49), (70, 20), (90, 2), (94, 0)]
    for d in range(0, 94):
        v = max(1, int(math.floor(monotone_bump(t_knots, d) + 0.5)))
        table[479 - d] = table[479 + d] = v

    # QRS rising half, samples 181 to 211: curved foot, straight 45 per sample, curved shoulder,
    # flat top.
    rising = [3, 8, 14, 22, 33, 45]
    rising += [45 * k for k in range(2, 11)]  # 90 .. 450 at samples 187 .. 195
    rising += [456, 462, 468, 475, 481, 487, 493]  # samples 196 .. 202
    rising += [500] * 9  # samples 203 .. 211
    for i, v in enumerate(rising):
        table[181 + i] = v
    # Mirror image about the middle of the flat top (sample 207) down to 45 at sample 228.
    for s in range(212, 229):
        table[s] = table[414 - s]
    # Point symmetry about sample 229, where the complex crosses zero.
    table[229] = 0
    for k in range(1, 49):
        table[229 + k] = -table[229 - k]
    return table


# ---- Output ------------------------------------------------------------------------------------


def rows(values, per_row):
    for i in range(0, len(values), per_row):
        yield "    " + " ".join("%4d," % v for v in values[i:i + per_row])


def write(path, text):
    with open(os.path.join(ROOT, path), "w", newline="\n") as f:
        f.write(text)


def main():
    recorded = [step_value(q) for q in recorded_steps()]
    write("src/waveforms/recorded_table.cpp", "\n".join([
        "// The built-in recorded waveform of output function 8: an ECG-like lead, 43081 samples at",
        "// 720 per second, in thousandths of an output unit. Generated by",
        "// tools/make_waveform_tables.py; do not edit.",
        '#include "waveforms/tables.h"',
        "",
        "namespace vesk {",
        "",
        "// clang-format off",
        "const int32_t recordedWaveformTable[kRecordedSampleCount] = {",
        *rows(recorded, 16),
        "};",
        "// clang-format on",
        "",
        "}  // namespace vesk",
        "",
    ]))

    complex_table = test_complex()
    write("src/waveforms/test_complex_table.cpp", "\n".join([
        "// The built-in one-second test complex of output function 9, sample n at n ms, in",
        "// thousandths of an output unit: a P wave about sample 59 (peak 15), a QRS that crosses",
        "// zero at sample 229 (flat top of 500 at 203..211, flat bottom of -500 at 247..255) and a",
        "// T wave about sample 479 (peak 100); zero elsewhere. Generated by",
        "// tools/make_waveform_tables.py; do not edit.",
        '#include "waveforms/tables.h"',
        "",
        "namespace vesk {",
        "",
        "// clang-format off",
        "const int32_t testComplexTable[kTestComplexSampleCount] = {",
        *rows(complex_table, 10),
        "};",
        "// clang-format on",
        "",
        "}  // namespace vesk",
        "",
    ]))


if __name__ == "__main__":
    main()
