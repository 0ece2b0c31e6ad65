#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: once in the
# normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# then cross-builds the Windows executable and proves it under Wine.
# Compiles through ccache when it is installed (scripts/ccache-env.sh), so a
# second run, in this clone or another one on the machine, reuses the first
# one's objects. Prints the wall and CPU time of each phase as it ends and
# all of them at the end, then one "N passed, N failed" line over both runs.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/ccache-env.sh

export DRAVON_AUTO_LOCATE=0   # never search the machine's real networks
JOBS=${JOBS:-2}
total_pass=0
total_fail=0
status=0
phases=()
run_started=$SECONDS

# cpu_sample: sets cpu_cs to the CPU time of this shell's finished children
# (and theirs), in hundredths of a second, from the builtin `times` (its
# second line). Not in a $(...) subshell: a subshell's children are its own.
cpu_tf=$(mktemp)
trap 'rm -f "$cpu_tf"' EXIT
cpu_sample() {
  local u s
  times >"$cpu_tf"
  { read -r _; read -r u s; } <"$cpu_tf"
  cpu_cs=$(($(to_cs "$u") + $(to_cs "$s")))
}
to_cs() {  # 1m2.345s -> 6234
  local m=${1%%m*} rest=${1#*m}
  rest=${rest%s}
  local sec=${rest%.*} frac=${rest#*.}000
  echo $((10#$m * 6000 + 10#$sec * 100 + 10#${frac:0:2}))
}

# timed <label> <command...>: runs the command, prints and records its wall
# and CPU time (and the compiler cache's share of a build's compilations,
# from $ccache_log when it is set); returns the command's status.
timed() {
  local label=$1; shift
  local t0=$SECONDS c0 rc note=''
  cpu_sample; c0=$cpu_cs
  "$@"; rc=$?
  cpu_sample
  if [[ -n ${ccache_log:-} ]]; then
    note=$(ccache_summary "$ccache_log")
    [[ -z $note ]] || note="; $note"
  fi
  local line
  line=$(printf '%-28s %5d s wall, %5d s CPU%s' "$label" $((SECONDS - t0)) $(((cpu_cs - c0) / 100)) "$note")
  phases+=("$line")
  echo "=== time: $line"
  return $rc
}

timed "install" ./scripts/setup.sh test || exit 1
dravon_ccache_env "$root"

build_suite() {  # builddir cmake-args...
  local dir=$1; shift
  if ! cmake -S . -B "$dir" -G Ninja "${ccache_args[@]}" "$@" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; return 1
  fi
  CCACHE_STATSLOG=$ccache_log cmake --build "$dir" -j "$JOBS"
}

run_ctest() {  # builddir
  (cd "$1" && ctest --output-on-failure -j "$JOBS" --timeout 900) 2>&1 | tee "$1/ctest.log"
  return "${PIPESTATUS[0]}"
}

run_suite() {  # name builddir cmake-args...
  local name=$1 dir=$2; shift 2
  echo "=== $name: configure and build ($dir)"
  mkdir -p "$dir"
  ccache_log=$root/$dir/ccache-stats.log
  rm -f "$ccache_log"
  if ! timed "$name: build" build_suite "$dir" "$@"; then
    ccache_log=''
    status=1; total_fail=$((total_fail+1)); return
  fi
  ccache_log=''
  echo "=== $name: ctest"
  local log="$dir/ctest.log"
  timed "$name: tests" run_ctest "$dir"
  local rc=$?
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

# The monitoring kit (docs/monitoring): promtool checks the alert rules and
# the dashboard's queries and runs the rules' unit tests.
if timed "monitoring kit" ./scripts/monitoring-check.sh; then
  total_pass=$((total_pass+1))
else
  status=1; total_fail=$((total_fail+1))
fi

# The release run builds as shipped, without debug information; the sanitizer
# run trades optimisation for build time (-O1 keeps ASan's reports exact).
run_suite "release" build -DCMAKE_BUILD_TYPE=Release
run_suite "asan+ubsan" build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DDRAVON_SANITIZE=ON -DDRAVON_BUILD_BENCH=OFF

# The Windows build, cross-compiled with MinGW-w64, proven under Wine: the
# unit tests that mean something on Windows, the API in console mode, the
# service's whole life and one-step setup, the two trays on a virtual X
# display, and the installer package's silent install, upgrade and uninstall.
run_windows() {
  echo "=== windows: cross-build (scripts/build-windows.sh)"
  local exe win_build=${DRAVON_WIN_BUILD:-$root/build-win}
  mkdir -p "$win_build"
  ccache_log=$win_build/ccache-stats.log
  rm -f "$ccache_log"
  # Signed as a chain's certificate would sign it, with a throwaway one.
  sign_settings=$(./scripts/sign-windows.sh --test-cert "$win_build/test-signing")
  timed "windows: build" win_build_exe
  local rc=$?
  ccache_log=''
  if [[ $rc -ne 0 ]]; then
    status=1; total_fail=$((total_fail+1)); return
  fi
  exe=$(cat "$win_build/exe-path")
  echo "=== windows: signatures"
  if timed "windows: signatures" ./scripts/sign-check.sh "$win_build/test-signing/cert.pem" "$exe"; then
    total_pass=$((total_pass+1))
  else
    status=1; total_fail=$((total_fail+1))
  fi
  local check
  for check in wine-unit-check wine-check wine-service-check wine-tray-check wine-msi-check; do
    echo "=== windows: $check"
    local run=() arg=$exe
    [[ $check == wine-tray-check ]] && run=(xvfb-run -a)
    # The unit check takes the build folder: <build>/bin/dravon-sidecar.exe.
    [[ $check == wine-unit-check ]] && arg=$(dirname "$(dirname "$exe")")
    # The installer package's check pairs with the release build's simulator.
    local more=()
    [[ $check == wine-msi-check ]] && more=("$root/build/bin/dravon-sim")
    if timed "windows: $check" "${run[@]}" ./scripts/$check.sh "$arg" "${more[@]}"; then
      total_pass=$((total_pass+1))
    else
      status=1; total_fail=$((total_fail+1))
    fi
  done
}
# The build script prints the .exe's path; it goes through a file so that the
# build runs in this shell, where its time is taken.
win_build_exe() {
  env $sign_settings DRAVON_WIN_TESTS=1 JOBS=$JOBS CCACHE_STATSLOG=$ccache_log ./scripts/build-windows.sh \
    >"$win_build/exe-path"
}
run_windows

echo "=== times (wall, and CPU of all cores; $JOBS build jobs)"
printf '  %s\n' "${phases[@]}"
printf '  %-28s %5d s wall\n' "whole run" $((SECONDS - run_started))
echo "tests: $total_pass passed, $total_fail failed"
exit $status
