#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in the
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# then cross-builds the Windows executable and proves it under Wine.
# Ends with one "N passed, N failed" line over both runs.
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh test || exit 1

export DRAVON_AUTO_LOCATE=0   # never search the machine's real networks
JOBS=${JOBS:-2}
total_pass=0
total_fail=0
status=0

run_suite() {  # name builddir cmake-args...
  local name=$1 dir=$2; shift 2
  echo "=== $name: configure and build ($dir)"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; status=1; total_fail=$((total_fail+1)); return
  fi
  if ! cmake --build "$dir" -j "$JOBS"; then
    status=1; total_fail=$((total_fail+1)); return
  fi
  echo "=== $name: ctest"
  local log="$dir/ctest.log"
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" --timeout 900) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n $line ]]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total_pass=$((total_pass + total - failed))
    total_fail=$((total_fail + failed))
  else
    total_fail=$((total_fail+1))
  fi
  if [[ $rc -ne 0 ]]; then status=1; fi
}

# The release run builds as shipped, without debug information; the sanitizer
# run trades optimisation for build time (-O1 keeps ASan's reports exact).
run_suite "release" build -DCMAKE_BUILD_TYPE=Release
run_suite "asan+ubsan" build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DDRAVON_SANITIZE=ON -DDRAVON_BUILD_BENCH=OFF

# The Windows build, cross-compiled with MinGW-w64, proven under Wine: the
# unit tests that mean something on Windows, the API in console mode, the
# service's whole life and one-step setup, and the two trays on a virtual X
# display.
run_windows() {
  echo "=== windows: cross-build (scripts/build-windows.sh)"
  local exe
  if ! exe=$(DRAVON_WIN_TESTS=1 JOBS=$JOBS ./scripts/build-windows.sh); then
    status=1; total_fail=$((total_fail+1)); return
  fi
  local check
  for check in wine-unit-check wine-check wine-service-check wine-tray-check; do
    echo "=== windows: $check"
    local run=() arg=$exe
    [[ $check == wine-tray-check ]] && run=(xvfb-run -a)
    # The unit check takes the build folder: <build>/bin/dravon-sidecar.exe.
    [[ $check == wine-unit-check ]] && arg=$(dirname "$(dirname "$exe")")
    if "${run[@]}" ./scripts/$check.sh "$arg"; then
      total_pass=$((total_pass+1))
    else
      status=1; total_fail=$((total_fail+1))
    fi
  done
}
run_windows

echo "tests: $total_pass passed, $total_fail failed"
exit $status
