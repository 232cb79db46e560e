"""Recordings, arrays and the block callback through the binding; EDF/BDF compared with MNE."""

import math
import os
import struct
import threading

import pytest

from conftest import wait_until
import vesk_sdk
from vesk_sdk import Instrument, LoadError, OutputFunction, WaveformFileNotFound

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = os.path.join(HERE, os.pardir, os.pardir, "tests", "data", "wfdb", "100s.hea")
DEMO_EDF = os.path.join(HERE, os.pardir, os.pardir, "data", "demo_eeg.edf")


def test_signals_and_read_record_100():
    listed = vesk_sdk.signals(RECORD)
    assert [(s.label, s.unit, s.rate, s.samples, s.format) for s in listed] == [
        ("MLII", "mV", 360.0, 3600, "wfdb"), ("V5", "mV", 360.0, 3600, "wfdb")]
    mlii, rate = vesk_sdk.read(RECORD, "MLII")
    assert rate == 360.0 and len(mlii) == 3600
    assert mlii[0] == -145.0  # (995 - 1024) adu / 200 adu per mV
    part, _ = vesk_sdk.read(RECORD, 0, start=1.0, duration=0.5)
    assert list(part) == list(mlii[360:540])


def test_load_every_way_and_the_reasons_of_refusals():
    inst = Instrument()  # loading needs no connection
    assert inst.load(RECORD, signal="V5", duration=2.0, gain=0.5) == 720
    with pytest.raises(LoadError, match='no signal "V7"') as refused:
        inst.load(RECORD, signal="V7")
    assert refused.value.code == -2
    with pytest.raises(WaveformFileNotFound):
        inst.load("/nonexistent/record.hea")
    assert inst.load_samples([1.5, -2.0, 3.0], 250) == 3
    with pytest.raises(LoadError, match="not a finite number"):
        inst.load_samples([0.0, math.nan], 250)
    numpy = pytest.importorskip("numpy")
    assert inst.load_samples(numpy.linspace(-100, 100, 5001), 5000) == 5001
    with pytest.raises(ValueError):
        inst.load_samples(numpy.zeros((2, 2)), 100)


def edf_bytes(bdf, duration, records, label, samples_per_record, digital):
    """An EDF (or BDF) file of one signal, -1..1 mV over the whole digital range."""
    top = (1 << 23) - 1 if bdf else 32767
    def field(text, width):
        return text.encode("latin-1")[:width].ljust(width, b" ")
    head = (b"\xffBIOSEMI" if bdf else field("0", 8)) + field("X X X X", 80)
    head += field("Startdate 01-JAN-2024 X X X", 80) + field("01.01.24", 8) + field("00.00.00", 8)
    head += field(str(512), 8) + field("BDF+C" if bdf else "EDF+C", 44)
    head += field(str(records), 8) + field(duration, 8) + field("1", 4)
    head += field(label, 16) + field("", 80) + field("mV", 8) + field("-1", 8) + field("1", 8)
    head += field(str(-top - 1), 8) + field(str(top), 8) + field("", 80)
    head += field(str(samples_per_record), 8) + field("", 32)
    width = 3 if bdf else 2
    body = b"".join(int(d).to_bytes(width, "little", signed=True) for d in digital)
    return head + body


@pytest.mark.parametrize("bdf", [False, True])
def test_edf_and_bdf_agree_with_mne(tmp_path, bdf):
    mne = pytest.importorskip("mne")
    top = (1 << 23) - 1 if bdf else 32767
    digital = [int(top * math.sin(i / 7.0)) for i in range(3 * 128)]
    path = tmp_path / ("sine.bdf" if bdf else "sine.edf")
    path.write_bytes(edf_bytes(bdf, "0.5", 3, "Cz", 128, digital))
    ours, rate = vesk_sdk.read(path, "Cz")
    reader = mne.io.read_raw_bdf if bdf else mne.io.read_raw_edf
    raw = reader(str(path), preload=True, verbose="error")
    assert rate == raw.info["sfreq"] == 256.0
    theirs = raw.get_data(picks=["Cz"])[0] * 1e6
    assert len(ours) == len(theirs) == 384
    assert max(abs(a - b) for a, b in zip(ours, theirs)) < 1e-6 * 1000


def test_demo_edf_agrees_with_mne_and_load_raw_installs_it():
    mne = pytest.importorskip("mne")
    raw = mne.io.read_raw_edf(DEMO_EDF, preload=True, verbose="error")
    for name in raw.ch_names:
        if name == "EDF Annotations":
            continue
        ours, rate = vesk_sdk.read(DEMO_EDF, name)
        theirs = raw.get_data(picks=[name])[0] * 1e6
        assert rate == raw.info["sfreq"]
        assert max(abs(a - b) for a, b in zip(ours, theirs)) < 1e-3, name
    assert Instrument().load_raw(raw, raw.ch_names[1]) == raw.n_times


def test_block_callback_reports_the_loaded_array_as_sent(sim):
    blocks = []
    three = threading.Event()

    def record(start, microvolts, codes):
        blocks.append((start, list(microvolts), list(codes)))
        if len(blocks) >= 3:
            three.set()

    ramp = [float(i % 400 - 200) for i in range(2000)]
    with Instrument(on_block=record) as inst:
        assert inst.load_samples(ramp, 1000) == 2000
        inst.output_function = OutputFunction.USER_WAVEFORM
        assert three.wait(5.0)
        inst.output_function = OutputFunction.OFF
    assert [b[0] for b in blocks[:3]] == pytest.approx([0.0, 0.3, 0.6])
    for b, (_, microvolts, codes) in enumerate(blocks[:3]):
        assert len(microvolts) == len(codes) == 1500
        for i, value in enumerate(microvolts):
            n = 1500 * b + i
            # Sample n plays ramp[n // 5]; on a boundary the clock's rounding may give the one before.
            assert min(abs(value - ramp[n // 5]), abs(value - ramp[max(n // 5 - 1, 0)])) < 1e-9, n
            # LYNX2: 1 uV is one code; 2048 is 0 uV.
            assert abs((codes[i] & 0x0FFF) - (2048 + value)) <= 1, n
