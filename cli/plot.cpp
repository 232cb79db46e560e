#include "plot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace vesk_cli {

namespace {

// The script reads the CSV with the standard csv module, draws the signal against time, shades
// the samples marked by the baseline reset test and writes each annotation at its time.
constexpr const char* kPlotScript = R"PY(
import csv, sys
import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt

source, target, title = sys.argv[1], sys.argv[2], sys.argv[3]
times, values, markers, notes = [], [], [], []
with open(source, newline="") as f:
    rows = csv.DictReader(f)
    column = "output_units" if "output_units" in rows.fieldnames else "amplitude"
    for row in rows:
        t = float(row["time_s"])
        times.append(t)
        values.append(float(row[column]))
        markers.append(row.get("marker") == "1")
        if row.get("annotation"):
            notes.append((t, row["annotation"]))

fig, ax = plt.subplots(figsize=(10, 3.6), dpi=100)
ax.plot(times, values, linewidth=0.8, color="tab:blue")
if any(markers):
    ax.fill_between(times, min(values), max(values), where=markers, color="tab:orange",
                    alpha=0.15, step="mid", label="baseline reset test")
    ax.legend(loc="upper right", fontsize=8)
for i, (t, text) in enumerate(notes[:40]):
    ax.axvline(t, color="gray", linewidth=0.6, linestyle="--")
    ax.annotate(text, (t, 1.0 - 0.09 * (i % 4)), xycoords=("data", "axes fraction"),
                fontsize=7, va="top", ha="left", color="dimgray", xytext=(2, -2),
                textcoords="offset points")
ax.set_xlabel("time (s)")
ax.set_ylabel("output units" if column == "output_units" else "amplitude")
ax.set_title(title, fontsize=10)
ax.grid(True, linewidth=0.3)
fig.tight_layout()
fig.savefig(target)
)PY";

}  // namespace

bool plotCsv(const std::string& csvPath, const std::string& pngPath, const std::string& title,
             std::string& error) {
    // Debian's own interpreter first: it is the one python3-matplotlib installs into.
    const char* interpreters[] = {"/usr/bin/python3", "python3"};
    for (const char* python : interpreters) {
        // Built before fork: the child of a threaded process only calls exec.
        std::vector<const char*> argv = {
            python, "-c", kPlotScript, csvPath.c_str(), pngPath.c_str(), title.c_str(), nullptr};
        pid_t pid = ::fork();
        if (pid < 0) break;
        if (pid == 0) {
            ::execvp(python, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
            error = std::string("plotting with ") + python +
                    " failed (is python3-matplotlib installed?)";
            return false;
        }
    }
    error = "python3 was not found; install python3-matplotlib to plot";
    return false;
}

}  // namespace vesk_cli
