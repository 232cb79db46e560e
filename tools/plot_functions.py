#!/usr/bin/python3
"""Draws what the virtual instrument received, one panel per output function.

    tools/plot_functions.py CSV_DIR OUT.png

CSV_DIR holds the files the demo writes with --csv, with the columns of the vesk command's records
(time_s,code,microvolts,marker,annotation per sample). Each panel shows microvolts at the electrode
against time over the first seconds of that function.
"""
import csv
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

ORDER = ["sine", "triangle", "square", "rect-pulse", "triangle-pulse", "biphasic", "user",
         "recording", "test-complex", "ecg-notched", "ecg", "staircase", "scan"]


def read(path):
    times, microvolts, markers = [], [], []
    with open(path) as f:
        for row in csv.DictReader(f):
            times.append(float(row["time_s"]))
            microvolts.append(float(row["microvolts"]))
            markers.append(row["marker"] == "1")
    return times, microvolts, markers


def main(csv_dir, out):
    names = [n for n in ORDER if os.path.exists(os.path.join(csv_dir, n + ".csv"))]
    cols = 3
    rows = (len(names) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(cols * 4.2, rows * 2.3), squeeze=False)
    for ax, name in zip(axes.flat, names):
        t, v, m = read(os.path.join(csv_dir, name + ".csv"))
        ax.plot(t, v, linewidth=0.8)
        marked = [(ti, vi) for ti, vi, mi in zip(t, v, m) if mi]
        if marked:
            ax.plot([p[0] for p in marked], [p[1] for p in marked], "r.", markersize=3,
                    label="marker bit")
            ax.legend(loc="upper right", fontsize=7)
        ax.set_title(name, fontsize=10)
        ax.set_xlabel("time (s)", fontsize=8)
        ax.set_ylabel("µV at the electrode", fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(alpha=0.3)
    for ax in list(axes.flat)[len(names):]:
        ax.axis("off")
    fig.suptitle("Samples received by the virtual instrument", fontsize=12)
    fig.tight_layout()
    fig.savefig(out, dpi=90)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
