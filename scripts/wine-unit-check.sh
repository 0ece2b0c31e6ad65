#!/usr/bin/env bash
# Runs the cross-built unit tests under Wine:
#   DRAVON_WIN_TESTS=1 scripts/build-windows.sh
#   scripts/wine-unit-check.sh build-win
# Every <build>/bin/*_tests.exe runs, one after the other, from a temporary
# folder in one fresh Wine prefix (beside the built dravon-sidecar.exe and
# dravon-sidecar.com, whose files the Windows tests read), with DRAVON_AUTO_LOCATE=0 so that nothing
# searches the machine's networks. For each program its GoogleTest summary
# is printed, and the whole output of every test that failed or skipped
# itself. The last line counts tests over all programs:
#   wine-unit-check: N passed, N failed, N skipped
# where a program that crashed, hung or ended without its summary counts as
# one more failure. Exit status 0 only when every program ran to its end and
# no test failed. The prefix's wineserver is stopped and the temporary folder
# removed, also on failure.
set -euo pipefail

say() { echo "wine-unit-check: $*"; }
die() { echo "wine-unit-check: FAILED: $*" >&2; exit 1; }

[[ $# -eq 1 ]] || { echo "usage: scripts/wine-unit-check.sh <Windows build folder>" >&2; exit 2; }
# Absolute: the programs run from a temporary folder.
build=$(cd "$1" && pwd) || die "no folder $1"
shopt -s nullglob
programs=("$build"/bin/*_tests.exe)
shopt -u nullglob
((${#programs[@]})) ||
  die "no test programs in $build/bin (build them with DRAVON_WIN_TESTS=1 scripts/build-windows.sh)"

source "$(dirname "${BASH_SOURCE[0]}")/wine-lib.sh"

# One program may take this long before it counts as hung.
limit=${WINE_UNIT_TIMEOUT:-600}

wine_workspace wine-unit
export DRAVON_AUTO_LOCATE=0
unset DISPLAY WAYLAND_DISPLAY
wine_boot

# The output of each test that failed or skipped itself: from its RUN line
# to its result line.
failed_or_skipped() {
  awk '/^\[ RUN      \]/ { buf = ""; keep = 1 }
       keep { buf = buf $0 "\n" }
       /^\[  (FAILED  |SKIPPED )\] / && keep { printf "%s", buf; keep = 0 }
       /^\[       OK \]/ { keep = 0 }' "$1"
}
# The number in a summary line such as "[  PASSED  ] 12 tests.", or 0.
count_of() {
  local n
  n=$(grep -E "^\[  $1 *\] [0-9]+ tests?[,.]" "$2" | tail -n1 | sed -E 's/^\[[^]]*\] ([0-9]+).*/\1/')
  echo "${n:-0}"
}

app=$work/app
mkdir -p "$app"
cd "$app"
for built in dravon-sidecar.exe dravon-sidecar.com; do
  [[ -f $build/bin/$built ]] || die "$build/bin/$built is missing (scripts/build-windows.sh builds it)"
  cp "$build/bin/$built" "$app/"
done
passed=0 failed=0 skipped=0 broken=()
all_started=$SECONDS
for program in "${programs[@]}"; do
  name=$(basename "$program" .exe)
  # A copy in the temporary folder: whatever a test leaves next to its
  # program stays out of the build folder.
  cp "$program" "$app/"
  log=$work/$name.log
  echo "=== $name"
  started=$SECONDS
  timeout "$limit" "$wine" "$app/$name.exe" --gtest_color=no >"$log" 2>&1 && rc=0 || rc=$?
  took=$((SECONDS - started))
  # Wine's console writes CRLF line ends.
  sed -i 's/\r$//' "$log"
  p=$(count_of PASSED "$log") f=$(count_of FAILED "$log") s=$(count_of SKIPPED "$log")
  passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + s))
  failed_or_skipped "$log"
  if grep -qE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran' "$log"; then
    sed -n '/^\[==========\] [0-9]* tests\{0,1\} from [0-9]* test suites\{0,1\} ran/,$p' "$log"
  fi
  if ((rc == 124)); then
    broken+=("$name (hung: still running after $limit s)")
  elif ! grep -qE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran' "$log"; then
    broken+=("$name (ended with status $rc before its summary)")
  elif ((rc != 0 && f == 0)); then
    broken+=("$name (ended with status $rc although no test failed)")
  fi
  if ((${#broken[@]})) && [[ ${broken[-1]} == "$name "* ]]; then
    echo "--- $name: last lines of its output"
    tail -n 30 "$log"
  fi
  say "$name: $p passed, $f failed, $s skipped, exit status $rc, $took s"
done
say "all programs ran in $((SECONDS - all_started)) s"

for b in "${broken[@]}"; do say "FAILED: $b"; done
failed=$((failed + ${#broken[@]}))
say "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
