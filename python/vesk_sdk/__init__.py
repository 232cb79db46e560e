"""Python interface to the VESK USB physiological signal simulator.

    from vesk_sdk import Instrument, OutputFunction

    with Instrument() as inst:
        inst.frequency = 10          # Hz
        inst.amplitude = 500         # µV peak to peak
        inst.output_function = OutputFunction.SINE

Uses the C library (libvesk_sdk.so.1 on Linux, VESK_SDK.dll on Windows) through ctypes; where it
is looked for is told in vesk_sdk._library (the setting is the environment variable
VESK_SDK_LIBRARY). No dependency beyond the standard library.
"""

from ._library import ENVIRONMENT_VARIABLE, LibraryNotFound, locate_library
from .instrument import (ConnectionFailed, Instrument, LoadError, NotConnected, OutputFunction,
                         SettingRefused, VeskError, sdk_version)

__all__ = [
    "ConnectionFailed", "ENVIRONMENT_VARIABLE", "Instrument", "LibraryNotFound", "LoadError",
    "NotConnected", "OutputFunction", "SettingRefused", "VeskError", "locate_library", "sdk_version",
]
