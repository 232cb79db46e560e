"""Latency from a setter to the electrode on the virtual instrument (run under `vesk sim --`).

Plays a sine and changes its amplitude at random moments; for each change, the time from the
setter's call until the instrument plays the first sample of the new amplitude: the blocks
already queued ahead of the instrument plus the wait for the period boundary. The instrument
starts playing with the first block, so the stream time S is played at start + S.
"""
import random
import statistics
import sys
import threading
import time

from vesk_sdk import Instrument, OutputFunction

frequency = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
changes = int(sys.argv[2]) if len(sys.argv) > 2 else 12
frames = []  # (wall time, frame index, callback time, microvolts)
lock = threading.Lock()


def on_frame(t, uv):
    with lock:
        frames.append((time.monotonic(), len(frames), t, uv))


with Instrument(on_time_amp=on_frame) as inst:
    inst.frequency = frequency
    inst.amplitude = 1000
    inst.output_function = OutputFunction.SINE
    start = frames[0][0]  # the first block is built and sent inside the setter
    calls = []
    amplitude = 1000
    for _ in range(changes):
        time.sleep(random.uniform(0.4, 0.9))
        amplitude = 1500 if amplitude == 1000 else 1000
        calls.append(time.monotonic())
        inst.amplitude = amplitude
    time.sleep(1.5)
    with lock:
        seen = list(frames)
latencies = []
for called in calls:
    # The apply restarts the callback's clock: the first frame after the call whose time went back.
    after = [f for f in seen if f[0] >= called]
    for prev, cur in zip(after, after[1:]):
        if cur[2] < prev[2]:
            applied = cur[1] * 30 - round(cur[2] / 0.0002)  # stream sample of the new settings
            latencies.append(start + applied / 5000 - called)
            break
print("%g Hz sine, %d changes: latency median %.0f ms, min %.0f ms, max %.0f ms" % (
    frequency, len(latencies), 1000 * statistics.median(latencies), 1000 * min(latencies),
    1000 * max(latencies)))
