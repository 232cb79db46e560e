"""What works without an instrument: finding the library, refusals while unconnected, loaders."""

import inspect
import json
import os
import re
import shutil
import struct
import subprocess
import sys

import pytest

import vesk_sdk
from vesk_sdk import _library
from vesk_sdk import Instrument, LoadError, NotConnected, OutputFunction, SettingRefused

PACKAGE_DIR = os.path.dirname(vesk_sdk.__file__)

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
    with pytest.raises(ConnectionError) as refused:  # NotConnected is also a ConnectionError
        setattr(inst, setting, value)
    assert isinstance(refused.value, NotConnected) and isinstance(refused.value, SettingRefused)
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


@pytest.mark.parametrize("loader", ["load_text", "load_binary", "load_edf"])
def test_a_missing_file_is_a_file_not_found_error_and_a_load_error(tmp_path, loader):
    path = tmp_path / "missing.txt"
    with pytest.raises(FileNotFoundError) as missing:
        getattr(Instrument(), loader)(path)
    assert isinstance(missing.value, LoadError) and missing.value.code == -1
    assert missing.value.filename == str(path) and str(path) in str(missing.value)


@pytest.mark.skipif(os.name != "posix" or os.geteuid() == 0, reason="needs file permissions")
def test_an_unreadable_file_names_the_os_reason(tmp_path):
    path = tmp_path / "locked.txt"
    path.write_bytes(b"250\n1\n0\n")
    path.chmod(0)
    with pytest.raises(LoadError, match="Permission denied"):
        Instrument().load_text(path)


@pytest.mark.parametrize("content, loader, code, reason", [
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


def test_output_functions_are_named_as_the_command_names_them():
    vesk = os.environ.get("VESK_CLI")
    if not vesk:
        pytest.skip("VESK_CLI (the vesk command) is not set")
    listed = json.loads(subprocess.run([vesk, "functions", "--json"], check=True,
                                       capture_output=True, text=True).stdout)["functions"]
    assert {(f["number"], f["name"]) for f in listed} == \
        {(f.value, f.command_name) for f in OutputFunction if f is not OutputFunction.OFF}
    assert all(OutputFunction.from_name(f["name"]) == f["number"] for f in listed)
    with pytest.raises(ValueError, match="rect-pulse"):
        OutputFunction.from_name("wobble")


def test_repr_tells_port_serial_model_and_connection():
    text = repr(Instrument())
    assert text.startswith("<Instrument port=") and "serial=" in text and "model=None" in text
    assert text.endswith("connected=False>")


def _public_names():
    for name in vesk_sdk.__all__:
        item = getattr(vesk_sdk, name)
        yield name, item
        if inspect.isclass(item):
            for member, value in vars(item).items():
                if not member.startswith("_") and (inspect.isfunction(value) or
                                                   isinstance(value, (property, classmethod))):
                    yield "%s.%s" % (name, member), value


def test_every_public_name_has_a_docstring_and_its_functions_type_hints():
    undocumented, unannotated = [], []
    for name, item in _public_names():
        if isinstance(item, str):
            continue  # a constant
        function = item.fget if isinstance(item, property) else getattr(item, "__func__", item)
        if not inspect.getdoc(function if callable(function) else item):
            undocumented.append(name)
        if inspect.isfunction(function):
            signature = inspect.signature(function)
            if signature.return_annotation is inspect.Signature.empty or any(
                    p.annotation is inspect.Parameter.empty
                    for p in signature.parameters.values() if p.name not in ("self", "cls")):
                unannotated.append(name)
    assert undocumented == [] and unannotated == []
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed"))


def test_the_package_passes_mypy():
    mypy = shutil.which("mypy")
    if mypy is None:
        pytest.skip("mypy is not installed (Debian: mypy)")
    result = subprocess.run(
        [mypy, "--disallow-untyped-defs", "--disallow-incomplete-defs", "--check-untyped-defs",
         "--no-incremental", "--cache-dir", os.devnull, PACKAGE_DIR],
        capture_output=True, text=True,
        # A sanitized build preloads its runtime into the tests; mypy is not part of them.
        env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"})
    assert result.returncode == 0, result.stdout + result.stderr
