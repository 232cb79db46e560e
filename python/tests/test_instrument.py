"""The binding against the virtual instrument of `vesk sim --`."""

import math
import threading

import pytest

from conftest import native_thread_name, wait_until
from vesk_sdk import Instrument, NotConnected, OutputFunction, SettingRefused

SAMPLE_INTERVAL = 0.0002  # s
FRAME = 30                # samples per time-amplitude report


def test_connect_identifies_and_close_restores_the_defaults(instrument, events):
    assert instrument.connected
    assert instrument.port.startswith("/dev/tty")
    assert instrument.serial_number and instrument.hardware_info
    assert instrument.firmware_version.count(".") == 1 and instrument.hardware_version.count(".") == 1
    assert events.of("connect") == [(True, native_thread_name())]  # inside connect(), this thread

    instrument.amplitude = 700
    instrument.frequency = 12.5
    instrument.leads = {0, 3}
    assert (instrument.amplitude, instrument.frequency, instrument.leads) == (700, 12.5, {0, 3})
    instrument.close()
    assert events.values("connect") == [True, False] and not instrument.connected
    assert (instrument.amplitude, instrument.frequency, instrument.leads) == (100, 10, {0})
    assert instrument.port.startswith("/dev/tty")  # identity is kept after the close


def test_sine_reaches_the_instrument_and_reports_its_samples(instrument, events, sim):
    blocks_before = sim.blocks_received()
    instrument.frequency = 50
    instrument.amplitude = 1000
    instrument.output_function = OutputFunction.SINE
    assert instrument.output_function is OutputFunction.SINE
    assert wait_until(lambda: sim.blocks_received() >= blocks_before + 3)

    reports = events.of("time_amp")
    times = [t for (t, _), _ in reports]
    amplitudes = [a for (_, a), _ in reports]
    # Consecutive reports are one frame apart on the instrument's clock, from 0 at the start.
    assert times[0] == 0.0
    assert all(abs(b - a - FRAME * SAMPLE_INTERVAL) < 1e-9 for a, b in zip(times, times[1:]))
    # The reported values follow the 50 Hz sine of 1000 µV peak to peak: 500 µV peak at the
    # electrode, on either model.
    for t, a in zip(times, amplitudes):
        assert a == pytest.approx(500 * math.sin(2 * math.pi * 50 * t), abs=1e-3)
    # The first block is built by the setter on this thread, the following ones on the receiver.
    threads = {thread for _, thread in reports}
    assert "vesk-receive" in threads and threads <= {"vesk-receive", native_thread_name()}


def test_received_codes_match_the_sine(instrument, sim):
    # The control request "codes" answers "ok" and the 1500 sample codes of the last block received.
    instrument.frequency = 50
    instrument.amplitude = 1000
    instrument.output_function = OutputFunction.SINE
    codes = [int(c) & 0x0FFF for c in sim.request("codes").split()[1:]]
    assert len(codes) == 1500
    # 15 whole periods of 100 samples: every period codes the same sine around 2048 (within the
    # rounding of the sample clock).
    assert all(abs(code - codes[i % 100]) <= 1 for i, code in enumerate(codes))
    assert max(codes) - 2048 == pytest.approx(2048 - min(codes), abs=1) and max(codes) > 2048


@pytest.mark.parametrize("prepare, setting, value, code, limit", [
    ({}, "amplitude", 2000.5, -2, "-2000..2000"),
    ({}, "amplitude", float("nan"), -2, "-2000..2000"),
    ({"output_function": OutputFunction.SINE}, "frequency", 500.1, -2, "0.05..500 Hz"),
    ({"output_function": OutputFunction.RECT_PULSE}, "frequency", 3.5, -2, "3 Hz for pulses"),
    ({}, "pulse_width", 1.9, -2, "2..300 ms"),
    ({}, "dc_offset", 1001, -2, "mV"),
    ({"dc_offset_variable_mode": True}, "dc_offset", 1001, -2, "-1000..1000 mV in variable mode"),
    ({"output_function": OutputFunction.SQUARE}, "baseline_reset_test", 1, -2, "not the sine"),
    ({"output_function": OutputFunction.SINE, "baseline_reset_test": 1}, "amplitude", 50, -3,
     "baseline reset test"),
    ({"output_function": OutputFunction.SINE, "baseline_reset_test": 1}, "frequency", 20, -4,
     "baseline reset test"),
])
def test_refused_setting_names_setting_value_and_limit(instrument, prepare, setting, value, code, limit):
    for name, prepared in prepare.items():
        setattr(instrument, name, prepared)
    before = getattr(instrument, setting)
    with pytest.raises(SettingRefused) as refused:
        setattr(instrument, setting, value)
    error = refused.value
    assert (error.setting, error.code) == (setting, code) and limit in error.limit
    if code == -2 and setting != "baseline_reset_test":  # a range: its bounds as numbers
        assert error.minimum is not None and error.maximum is not None
        assert "%g..%g" % (error.minimum, error.maximum) in error.limit
        assert not error.minimum <= value <= error.maximum
    assert setting in str(error) and repr(value) in str(error) and limit in str(error)
    after = getattr(instrument, setting)
    assert after == before or (math.isnan(before) and math.isnan(after))


def test_repr_of_a_connected_instrument(instrument):
    assert repr(instrument) == "<Instrument port=%r serial=%r model=%r connected=True>" % (
        instrument.port, instrument.serial_number, "LYNX2" if instrument.is_lynx2 else "standard")


def test_dc_offset_limit_follows_the_model(instrument):
    limit = 150 if instrument.is_lynx2 else 300
    instrument.dc_offset = limit
    with pytest.raises(SettingRefused, match="-%d..%d mV" % (limit, limit)):
        instrument.dc_offset = limit + 1
    assert instrument.dc_offset == limit


def test_scan_reports_its_frequencies_and_ends_with_the_output_off(instrument, events):
    instrument.start_frequency_scan(0.5, 500, 10)  # 14.985 Hz per 0.3 s block
    assert instrument.frequency_scan_running
    assert events.values("sync_function")[:1] == [OutputFunction.SINE]
    with pytest.raises(SettingRefused) as refused:
        instrument.frequency = 10
    assert refused.value.code == -3 and "scan" in refused.value.limit

    assert wait_until(lambda: len(events.of("sync_frequency")) >= 4)
    steps = events.values("sync_frequency")[:4]
    assert all(b - a == pytest.approx(1500 * 499.5 / 10 / 5000, rel=1e-6) for a, b in zip(steps, steps[1:]))
    assert {thread for _, thread in events.of("sync_frequency")[1:4]} == {"vesk-receive"}

    instrument.stop_frequency_scan()
    assert events.values("sync_function") == [OutputFunction.SINE, OutputFunction.OFF]
    assert not instrument.frequency_scan_running and instrument.output_function is OutputFunction.OFF
    assert instrument.frequency_scan_parameters == (0.5, 500.0, 10)


@pytest.mark.parametrize("start, stop, duration, code", [
    (0.4, 150, 30, -2), (0.5, 600, 30, -3), (0.5, 150, 9, -4), (0.5, 150, 181, -4)])
def test_refused_scan_names_the_argument(instrument, start, stop, duration, code):
    with pytest.raises(SettingRefused) as refused:
        instrument.start_frequency_scan(start, stop, duration)
    assert refused.value.code == code and refused.value.value == (start, stop, duration)
    assert ("start", "stop", "duration")[-2 - code] in refused.value.limit
    assert instrument.frequency_scan_parameters == (0.5, 150.0, 30)


def test_unplug_and_replug_are_seen_through_the_connect_callback(instrument, events, sim):
    instrument.output_function = OutputFunction.SINE
    assert sim.request("unplug").startswith("ok unplugged")
    assert wait_until(lambda: events.values("connect") == [True, False])
    assert not instrument.connected
    # Dropped by the hot-plug monitor, or by the receiver's failed block write, whichever is first.
    assert events.of("connect")[1][1] in {"vesk-monitor", "vesk-receive"}
    with pytest.raises(NotConnected):
        instrument.amplitude = 200

    assert sim.request("plug").startswith("ok plugged")
    assert wait_until(lambda: events.values("connect") == [True, False, True])
    assert events.of("connect")[2][1] == "vesk-monitor" and instrument.connected
    instrument.amplitude = 200  # the reconnected instrument takes settings again
    assert instrument.amplitude == 200


def test_loaded_waveform_plays_and_a_new_load_replaces_it(instrument, events, tmp_path):
    def write(level):
        path = tmp_path / ("level%d.txt" % level)
        path.write_text("5000\n500\n" + "%d\n" % level * 500)
        return path

    assert instrument.load_text(write(1000)) == 500
    instrument.output_function = OutputFunction.USER_WAVEFORM
    assert wait_until(lambda: len(events.of("time_amp")) >= 100)
    first = {a for (_, a), _ in events.of("time_amp")}
    assert len(first) == 1 and first.pop() > 0

    assert instrument.load_text(write(-1000)) == 500
    assert wait_until(lambda: events.values("time_amp")[-1][1] < 0)


def test_exception_in_a_callback_is_reported_and_the_stream_goes_on(sim):
    reported = []
    frames = []
    calls = threading.Event()

    def failing(time, amplitude):
        frames.append(time)
        if len(frames) == 60:
            calls.set()
        raise RuntimeError("frame at %.4f" % time)

    inst = Instrument(on_time_amp=failing, on_callback_error=lambda name, e: reported.append((name, e)))
    with inst:
        inst.output_function = OutputFunction.SINE
        assert calls.wait(5.0)  # past the first block: the receiver carried on after raising
    assert len(reported) >= 60 and reported[0][0] == "on_time_amp"
    assert isinstance(reported[0][1], RuntimeError) and "frame at 0.0000" in str(reported[0][1])
    assert list(inst.callback_errors)[-1][0] == "on_time_amp"
