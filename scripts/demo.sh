#!/usr/bin/env bash
# Builds the library and the vesk command and runs a short session against the built-in virtual
# instrument: identity, every output function, a loaded EDF+ waveform with a record and a plot,
# a test plan checked and played (shortened) with its record and report, and a host program under
# `vesk sim --` surviving an unplug and a replug. Under a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build --target vesk vesk_sim_host_example -j"$(nproc)" >/dev/null
vesk=build/cli/vesk
out=${VESK_DEMO_OUT:-build/demo}
mkdir -p "$out"
step() { echo; echo "\$ vesk $*"; "$vesk" "$@"; }

step --virtual info
step --virtual play sine --amplitude 1000 --frequency 5 --seconds 2 --set amplitude=500@1 \
  --record "$out/sine.csv" --plot "$out/sine.png"
# Each function gets only the settings it reads, as `vesk functions` lists them.
for f in triangle square rect-pulse triangle-pulse biphasic recording test-complex ecg-notched \
         ecg staircase; do
  uses=$("$vesk" functions | awk -v f="$f" '$2 == f { print $3 }')
  opts=()
  case ",$uses," in *,amplitude,*) opts+=(--amplitude 800) ;; esac
  case ",$uses," in *,frequency,*) opts+=(--frequency 2) ;; esac
  step --virtual play "$f" "${opts[@]}" --seconds 1
done
step --virtual --record "$out/load.edf" --plot "$out/load.png" load data/demo_eeg.edf --signal 1 \
  --seconds 2
step --virtual baseline-test 1 --seconds 1 --record "$out/baseline.csv" --plot "$out/baseline.png"
step run --check plans/heart_rate_steps.toml
step --virtual run --yes --shorten 2 --out "$out/plan" plans/measurements_under_noise.toml
if [ "$(uname)" = Linux ]; then
  echo
  echo "\$ vesk sim -- vesk_sim_host_example 6   (unplugged at 2 s, plugged back at 3.5 s)"
  control=$(mktemp -u /tmp/vesk-demo-control-XXXXXX)
  "$vesk" sim --control "$control" -- build/cli/vesk_sim_host_example 6 &
  host=$!
  sleep 2; "$vesk" sim-ctl --control "$control" unplug
  sleep 1.5; "$vesk" sim-ctl --control "$control" plug
  wait "$host" && echo "host program: survived the unplug and replug"
fi
echo
echo "records and pictures in $out/"
