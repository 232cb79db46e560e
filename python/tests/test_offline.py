"""What works without an instrument: finding the library, refusals while unconnected, loaders."""

import os
import re
import struct
import sys

import pytest

import vesk_sdk
from vesk_sdk import _library
from vesk_sdk import Instrument, LoadError, NotConnected, OutputFunction

PYPROJECT = os.path.join(os.path.dirname(__file__), os.pardir, "pyproject.toml")
DEMO_EDF = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "data", "demo_eeg.edf")


@pytest.fixture
def library_dirs(tmp_path):
    setting = tmp_path / "setting"
    package = tmp_path / "package"
    setting.mkdir()
    package.mkdir()
    return setting, package


def test_library_is_taken_from_the_setting_then_the_package_then_the_system(library_dirs):
    setting, package = library_dirs
    name = _library.FILE_NAMES[0]
    (setting / name).write_bytes(b"")
    (package / name).write_bytes(b"")
    env = _library.ENVIRONMENT_VARIABLE

    assert _library.locate_library({env: str(setting / name)}, str(package)) == str(setting / name)
    assert _library.locate_library({env: str(setting)}, str(package)) == str(setting / name)
    assert _library.locate_library({}, str(package)) == str(package / name)
    (package / name).unlink()
    if sys.platform != "win32":
        # Left to the dynamic loader's search path.
        assert _library.locate_library({}, str(package)) == name


@pytest.mark.parametrize("make_setting", [
    lambda d: str(d / "missing.so"),  # no such file
    lambda d: str(d),                 # a directory without the library
])
def test_a_setting_that_names_nothing_is_reported_not_skipped(library_dirs, make_setting):
    setting, package = library_dirs
    (package / _library.FILE_NAMES[0]).write_bytes(b"")
    with pytest.raises(vesk_sdk.LibraryNotFound, match=_library.ENVIRONMENT_VARIABLE):
        _library.locate_library({_library.ENVIRONMENT_VARIABLE: make_setting(setting)}, str(package))


def test_package_version_is_the_library_version():
    with open(PYPROJECT) as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert vesk_sdk.sdk_version() == declared
    expected = os.environ.get("VESK_SDK_EXPECTED_VERSION")
    if expected:
        assert declared == expected


@pytest.mark.parametrize("setting, value", [
    ("amplitude", 100.0),
    ("frequency", 10.0),
    ("output_function", OutputFunction.SINE),
    ("dc_offset", 0),
    ("pulse_width", 50.0),
    ("baseline_reset_test", 0),
])
def test_settings_without_an_instrument_raise_not_connected(setting, value):
    inst = Instrument()
    before = getattr(inst, setting)
    with pytest.raises(NotConnected) as refused:
        setattr(inst, setting, value)
    assert (refused.value.setting, refused.value.value, refused.value.code) == (setting, value, -1)
    assert setting in str(refused.value) and "no instrument connected" in str(refused.value)
    assert getattr(inst, setting) == before


def test_getters_report_the_defaults_without_an_instrument():
    inst = Instrument()
    assert (inst.output_function, inst.amplitude, inst.frequency, inst.dc_offset, inst.pulse_width) == \
        (OutputFunction.OFF, 100.0, 10.0, 0, 100.0)
    assert inst.leads == {0} and inst.input_impedance_mode and not inst.dc_offset_variable_mode
    assert inst.frequency_scan_parameters == (0.5, 150.0, 30)
    assert not inst.connected and not inst.device_changed()


def test_text_and_binary_loads_return_their_counts(tmp_path):
    inst = Instrument()
    text = tmp_path / "wellenform-ü.txt"  # the path travels as UTF-16
    text.write_bytes(b"250\r\n3\r\n10\r\n-20\r\n30.5\r\n")
    assert inst.load_text(text) == 3
    binary = tmp_path / "waveform.bin"
    binary.write_bytes(struct.pack(">Hi4h", 500, 4, 1, -2, 7000, -7000))
    assert inst.load_binary(str(binary)) == 4


def test_edf_load_returns_samples_per_record_times_records():
    inst = Instrument()
    with open(DEMO_EDF, "rb") as f:
        header = f.read(256)
        signals = int(header[252:256])
        columns = f.read(256 * signals)
    records = int(header[236:244])
    per_record = int(columns[216 * signals:216 * signals + 8])  # samples per record, signal 0
    assert inst.load_edf(DEMO_EDF, 0) == records * per_record


@pytest.mark.parametrize("content, loader, code, reason", [
    (None, "load_text", -1, "cannot be opened"),
    (b"", "load_text", -2, "no sample rate"),
    (b"250\n0\n", "load_text", -3, "no sample count"),
    (b"\x00\x00", "load_binary", -2, "no sample rate"),
    (b"\x00\xfa\x80\x00\x00\x00", "load_binary", -4, "no memory"),
    (b"0       not an edf file", "load_edf", -1, "header"),
])
def test_failed_loads_raise_with_the_reason(tmp_path, content, loader, code, reason):
    path = tmp_path / "file"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(LoadError) as failed:
        getattr(Instrument(), loader)(path)
    assert failed.value.code == code and reason in failed.value.reason
    assert str(path) in str(failed.value)


def test_edf_signal_out_of_range_raises():
    with pytest.raises(LoadError) as failed:
        Instrument().load_edf(DEMO_EDF, signal=99)
    assert failed.value.code == -2 and "no signal" in failed.value.reason
