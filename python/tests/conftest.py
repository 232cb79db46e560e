"""Fixtures: the virtual instrument's control channel and an Instrument whose events can be awaited.

Tests marked by the `sim` fixture need the virtual instrument: run pytest under `vesk sim --`,
which sets VESK_SIM_CONTROL to its control socket. Elsewhere they are skipped with that reason.
"""

import os
import re
import socket
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))

import vesk_sdk  # noqa: E402

DEADLINE = 5.0  # seconds any awaited event may take


def wait_until(predicate, timeout=DEADLINE):
    """Polls `predicate` until it holds or `timeout` passes; returns its last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(0.01)


def native_thread_name():
    """The calling thread's name as the kernel knows it (the library names its own threads)."""
    try:
        with open("/proc/self/task/%d/comm" % threading.get_native_id()) as comm:
            return comm.read().strip()
    except OSError:
        return threading.current_thread().name


class SimControl:
    """Requests to the control socket of `vesk sim` (unplug, plug, stall, resume, status ...)."""

    def __init__(self, path):
        self.path = path

    def request(self, text):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(DEADLINE)
            s.connect(self.path)
            s.sendall(text.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        return reply.decode().strip()

    def blocks_received(self):
        # "ok plugged[, stalled ...], 5 blocks received, 1 host descriptors open, ..."
        reply = self.request("status")
        return int(re.search(r"(\d+) blocks received", reply).group(1))


@pytest.fixture
def sim():
    path = os.environ.get("VESK_SIM_CONTROL")
    if not path:
        pytest.skip("needs the virtual instrument: run under `vesk sim --`")
    control = SimControl(path)
    yield control
    if not control.request("status").startswith("ok plugged"):
        control.request("plug")


class Events:
    """Callback calls recorded with the native name of the thread that made them."""

    def __init__(self):
        self.lock = threading.Lock()
        self.calls = []  # (kind, value, thread name)

    def recorder(self, kind):
        def record(*args):
            value = args[0] if len(args) == 1 else args
            with self.lock:
                self.calls.append((kind, value, native_thread_name()))
        return record

    def of(self, kind):
        with self.lock:
            return [(value, thread) for k, value, thread in self.calls if k == kind]

    def values(self, kind):
        return [value for value, _ in self.of(kind)]


@pytest.fixture
def events():
    return Events()


@pytest.fixture
def instrument(sim, events):
    """A connected Instrument recording every callback into `events`."""
    inst = vesk_sdk.Instrument(on_connect=events.recorder("connect"),
                               on_time_amp=events.recorder("time_amp"),
                               on_sync_frequency=events.recorder("sync_frequency"),
                               on_sync_output_function=events.recorder("sync_function"))
    with inst:
        yield inst
