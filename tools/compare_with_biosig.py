#!/usr/bin/env python3
"""Compares the library's WFDB reading with biosig's (Debian's biosig-tools, `save2gdf`).

    VESK_SDK_LIBRARY=build/libvesk_sdk.so tools/compare_with_biosig.py tests/data/wfdb

Each signal of 100s.hea, and each format of binformats.hea as a record of its own (save2gdf
reads one signal file per record and not formats 8, 310 and 311), is written as text by save2gdf
and read by the library; the script prints the largest difference, relative to the value.
save2gdf prints six significant digits, so agreement shows as a relative difference below 5e-6.
"""

import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "python"))
import vesk_sdk  # noqa: E402


def peer_values(header, work):
    out = os.path.join(work, "peer")
    result = subprocess.run(["save2gdf", "-f=ASCII", header, out], capture_output=True, text=True)
    if result.returncode != 0:
        return None, (result.stderr or result.stdout).strip().splitlines()[-1]
    channels = []
    k = 1
    while os.path.exists("%s.a%02d" % (out, k)):
        with open("%s.a%02d" % (out, k)) as f:
            channels.append([float(line) for line in f if line.strip()])
        os.remove("%s.a%02d" % (out, k))
        k += 1
    return channels, None


def compare(header, work):
    channels, refusal = peer_values(header, work)
    if channels is None:
        print("%s: save2gdf refuses it (%s)" % (os.path.basename(header), refusal))
        return True
    ok = True
    for k, theirs in enumerate(channels):
        ours, _ = vesk_sdk.read(header, k)
        worst = max((abs(a / 1000.0 - b) / max(abs(b), 1e-9) for a, b in zip(ours, theirs)),
                    default=0.0)
        same_length = len(ours) == len(theirs)
        ok = ok and same_length and worst < 5e-6
        print("%s signal %d: %d samples (save2gdf %d), largest relative difference %.2g"
              % (os.path.basename(header), k, len(ours), len(theirs), worst))
    return ok


def main():
    if shutil.which("save2gdf") is None:
        sys.exit("save2gdf not found (Debian: biosig-tools)")
    folder = sys.argv[1] if len(sys.argv) > 1 else "tests/data/wfdb"
    with tempfile.TemporaryDirectory() as work:
        for name in os.listdir(folder):
            shutil.copy(os.path.join(folder, name), work)
        ok = compare(os.path.join(work, "100s.hea"), work)
        with open(os.path.join(work, "binformats.hea")) as f:
            lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
        for k, line in enumerate(lines[1:]):
            single = os.path.join(work, "format%s.hea" % line.split()[1])
            with open(single, "w") as f:
                f.write("format%s 1 200 499\n%s\n" % (line.split()[1], line))
            ok = compare(single, work) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
