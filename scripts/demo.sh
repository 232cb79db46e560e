#!/usr/bin/env bash
# Builds the library and runs the demo against the built-in virtual instrument.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build --target vesk_demo -j"$(nproc)" >/dev/null
exec build/tools/vesk_demo "$@"
