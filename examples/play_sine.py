"""Plays a 10 Hz sine of 500 µV for two seconds, then closes (which restores the defaults)."""
import time

from vesk_sdk import Instrument, OutputFunction, SettingRefused

frames = 0


def on_frame(seconds, amplitude):  # on the library's receive thread, once per 30 samples
    global frames
    frames += 1


def on_connect(connected):  # on this thread, or on the library's hot-plug monitor thread
    print("instrument", "connected" if connected else "gone")


with Instrument(on_connect=on_connect, on_time_amp=on_frame) as inst:
    print("port %s, serial %s, SDK %s" % (inst.port, inst.serial_number, inst.sdk_version))
    inst.frequency = 10  # Hz
    inst.amplitude = 500  # µV peak to peak
    inst.output_function = OutputFunction.SINE
    try:
        inst.amplitude = 5000
    except SettingRefused as refused:
        print(refused)  # amplitude = 5000 refused (-2): allowed -2000..2000 µV
    time.sleep(2)
    print(frames, "frames played")
