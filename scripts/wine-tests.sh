#!/usr/bin/env bash
# Cross-builds VESK_SDK.dll and the Windows test program with MinGW-w64, checks the DLL's export
# and import tables, and runs every Windows test under Wine, each in its own process against its
# own virtual instrument: a Linux peer on a pty that the Wine prefix maps to COM5.
#
# VESK_WINE_FILTER (a glob over Suite.Test names) runs only some tests.
# Prints each test's output and, last, "N passed, N failed". Exits non-zero when a test fails.
# Build directories: build-wine (Windows), build-wine-peer (the Linux peer). State under
# ${VESK_WINE_STATE:-/tmp/vesk-wine}: the prefix, wine's TMPDIR and the logs.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)

# ---- packages (the posix threading variant: the win32 one has no std::mutex) ---------------------
scripts/install-deps.sh g++-mingw-w64-x86-64-posix wine wine64 googletest cmake g++ make \
  libgtest-dev libgmock-dev || exit 1

# ---- builds ------------------------------------------------------------------------------------
build() {  # dir, targets...; the log is shown only on failure
  local dir=$1
  shift
  cmake --build "$dir" -j"$jobs" --target "$@" >"$dir/build.log" 2>&1 || { tail -40 "$dir/build.log"; exit 1; }
}
cmake -S . -B build-wine -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCHMARKS=OFF -DVESK_WERROR=ON >/dev/null || exit 1
build build-wine vesk_sdk vesk_wine_tests
cmake -S . -B build-wine-peer -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_BENCHMARKS=OFF -DVESK_WERROR=ON \
  >/dev/null || exit 1
build build-wine-peer vesk_wine_peer
peer_bin=$root/build-wine-peer/tests/wine/vesk_wine_peer
test_exe=$root/build-wine/tests/wine/vesk_wine_tests.exe
dll=$root/build-wine/VESK_SDK.dll
export VESK_DLL_PATH="Z:${dll//\//\\}"  # the DLL as Windows sees it: Z: is the Unix root

passed=0
failed=0
failures=()

echo "--- VESK_SDK.dll export and import tables"
dll_log=build-wine/dll-check.log
if (cd build-wine && ctest -R dll_exports_and_imports -V >dll-check.log 2>&1); then
  passed=$((passed + 1))
  echo "[ ok ] dll_exports_and_imports: $(grep -o '[0-9]* exports match.*' "$dll_log")"
else
  failed=$((failed + 1))
  failures+=(dll_exports_and_imports)
  echo "[FAIL] dll_exports_and_imports"
  grep -A4 "Error\|error" "$dll_log"
fi

# ---- the Wine prefix -----------------------------------------------------------------------------
state=${VESK_WINE_STATE:-/tmp/vesk-wine}
export WINEPREFIX=$state/prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
export TMPDIR=$state/tmp  # one for every wine call: wineserver's socket lives under it
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$TMPDIR" "$state/logs"

peer_pid=""
cleanup() {
  [ -n "$peer_pid" ] && kill "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null
  wineserver -k >/dev/null 2>&1
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # Headless: the null graphics driver, seeded before the first boot.
  printf '%s\n' 'WINE REGISTRY Version 2' ';; All keys relative to \\User\\S-1-5-21-0-0-0-1000' \
    '' '#arch=win64' '' '[Software\\Wine\\Drivers]' '"Graphics"="null"' >"$WINEPREFIX/user.reg"
fi
# Started here with its output on /dev/null: otherwise the server takes the pty of the first COM
# open as its controlling terminal.
wineserver -p </dev/null >/dev/null 2>&1
if ! timeout 120 wine wineboot -i </dev/null >"$state/logs/wineboot.log" 2>&1; then
  echo "wineboot failed"; cat "$state/logs/wineboot.log"; exit 1
fi

# ---- the tests, one process each -----------------------------------------------------------------
list=$state/logs/list.txt
timeout 60 wine "$test_exe" --gtest_list_tests </dev/null >"$list" 2>&1
tests=()
suite=""
while IFS= read -r line; do
  line=${line%$'\r'}
  if [[ $line =~ ^([A-Za-z0-9_]+)\.$ ]]; then
    suite=${BASH_REMATCH[1]}
  elif [[ $line =~ ^\ \ ([A-Za-z0-9_]+) ]]; then
    tests+=("$suite.${BASH_REMATCH[1]}")
  fi
done <"$list"
if ((${#tests[@]} == 0)); then
  echo "the test program lists no tests:"; cat "$list"; exit 1
fi

start_peer() {
  local out=$state/logs/peer.out
  : >"$out"
  "$peer_bin" </dev/null >"$out" 2>"$state/logs/peer.err" &
  peer_pid=$!
  for _ in $(seq 200); do
    read -r word peer_port peer_pty <"$out" 2>/dev/null && [ "$word" = ready ] && break
    sleep 0.05
  done
  [ "${word:-}" = ready ] || { echo "peer did not start"; cat "$state/logs/peer.err"; return 1; }
  ln -sfn "$peer_pty" "$WINEPREFIX/dosdevices/com5"
}

stop_peer() {
  kill "$peer_pid" 2>/dev/null
  wait "$peer_pid" 2>/dev/null
  peer_pid=""
}

for name in "${tests[@]}"; do
  # shellcheck disable=SC2053  # VESK_WINE_FILTER is a glob, e.g. 'LinkTest.*'
  [[ $name == ${VESK_WINE_FILTER:-*} ]] || continue
  start_peer || exit 1
  out=$state/logs/$name.txt
  # Wine's helper processes inherit stdout and outlive the test: the output goes to a file.
  VESK_PEER_PORT=$peer_port timeout 120 wine "$test_exe" --gtest_filter="$name" \
    </dev/null >"$out" 2>&1
  rc=$?
  stop_peer
  if [ "$rc" -eq 0 ] && grep -q "^\[  PASSED  \] 1 test" "$out"; then
    passed=$((passed + 1))
    echo "[ ok ] $name"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "[FAIL] $name (exit $rc)"
    tr -d '\r' <"$out" | grep -v "^\[==========\]\|^\[----------\]\|^Note: Google Test filter"
  fi
done

((${#failures[@]})) && echo "failed: ${failures[*]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
