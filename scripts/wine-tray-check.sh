#!/usr/bin/env bash
# Proves under Wine, on a virtual X display, the Windows build's two trays:
#   xvfb-run -a scripts/wine-tray-check.sh build-win/bin/dravon-sidecar.exe
# A small Windows program (tests/wine/tray_poke.cpp, built here) plays the
# person at the desk: it right-clicks the icon, waits until the popup menu
# is on the screen and picks an item with the keyboard.
#   - In-process tray (no service installed): the bridge serves, the icon
#     shows without a warning, its menu opens, and "Exit" ends the process
#     with status 0 after "Tray exited".
#   - Monitor (service installed): "Monitor mode: …" is logged, the monitor
#     probes the service's API with the key every few seconds, a second
#     monitor ends at once (the logon's mutex), "Servisi Durdur" stops the
#     service and "Servisi Başlat" starts it again through the menu, and
#     "Simgeyi Kapat" ends the monitor while the service runs on.
# Exit status 0 only when every check passed; everything started here is
# stopped and the temporary folder removed, also on failure.
set -euo pipefail

say() { echo "wine-tray-check: $*"; }
die() { echo "wine-tray-check: FAILED: $*" >&2; exit 1; }

[[ $# -eq 1 ]] || { echo "usage: xvfb-run -a scripts/wine-tray-check.sh <path to dravon-sidecar.exe>" >&2; exit 2; }
exe_in=$1
[[ -f $exe_in ]] || die "$exe_in does not exist"
[[ -n ${DISPLAY:-} ]] || die "no X display: run it under xvfb-run"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/wine-lib.sh"

wine_workspace wine-tray

poke=$work/tray-poke.exe
x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -static -municode -I"$root/src" "$root/tests/wine/tray_poke.cpp" \
  -o "$poke" -luser32 || die "tray-poke did not build"

bridge_folder "$exe_in" "$work/app"

wine_boot
# A persistent server: the service manager and the service outlive each command.
"$wineserver" -p
cd "$app"

# Picks the menu item that many Up presses from the bottom reach.
pick() {
  timeout 60 "$wine" "$poke" pick "$1" 30 >"$work/poke.out" 2>&1 || die "tray-poke pick $1: $(<"$work/poke.out")"
}
ended() { ! kill -0 "$1" 2>/dev/null; }
# The status of a background process once it ended (it must end within 30 s).
status_of() {
  wait_for 30 ended "$1" || die "$2 did not end"
  wait "$1" && rc=0 || rc=$?
}
probes() { grep -c '\[GET\] /api/version ' "$log" || true; }

# ------------------------------------------------------- in-process tray
"$wine" "$app/dravon-sidecar.exe" >"$work/tray.out" 2>&1 &
tray=$!
wait_for 60 answers || die "the in-process tray's bridge does not answer:
$(tail -n 20 "$log" 2>/dev/null)"
pick 1  # Exit
status_of "$tray" "the in-process tray after Exit"
[[ $rc == 0 ]] || die "the in-process tray ended with status $rc"
expect_log "Tray exited"
! grep -qF "[TRAY]" "$log" || die "the tray logged a problem: $(grep -F "[TRAY]" "$log")"
silent || die "the API still answers after Exit"
say "ok: in-process tray: it served, its icon and menu showed, Exit ended it with status 0"

# --------------------------------------------------------------- monitor
timeout 120 "$wine" "$app/dravon-sidecar.exe" install >"$work/install.out" 2>&1 ||
  die "install failed: $(<"$work/install.out")"
wait_for 60 answers || die "the installed service does not answer"

"$wine" "$app/dravon-sidecar.exe" tray >"$work/monitor.out" 2>&1 &
monitor=$!
expect_log "Monitor mode: service 'DravonSidecar' is installed — showing status only (no port, no DB)"
timeout 60 "$wine" "$poke" find 30 >/dev/null || die "the monitor shows no tray window"
# Its refresh probes the service with the key, every 3 s.
before=$(probes)
wait_for 30 eval '(( $(probes) >= before + 2 ))' || die "the monitor does not probe the service's API"
say "ok: monitor: it runs and probes the service's API with the key"

"$wine" "$app/dravon-sidecar.exe" tray >"$work/second.out" 2>&1 &
second=$!
status_of "$second" "a second monitor"
[[ $rc == 0 ]] || die "a second monitor ended with status $rc"
[[ $(grep -cF "Monitor mode:" "$log") == 1 ]] || die "a second monitor went on past the mutex"
ended "$monitor" && die "the first monitor ended with the second"
say "ok: a second monitor ends at once with status 0"

pick 7  # Servisi Durdur
wait_for 30 silent || die "the menu's stop did not stop the service"
pick 7  # Servisi Başlat
wait_for 60 answers || die "the menu's start did not start the service"
say "ok: the monitor's menu stopped and started the service"

pick 2  # Simgeyi Kapat (Servis Çalışır)
status_of "$monitor" "the monitor after closing its icon"
[[ $rc == 0 ]] || die "the monitor ended with status $rc"
answers || die "the service stopped with the monitor's icon"
say "ok: closing the icon ended the monitor with status 0; the service runs on"

timeout 120 "$wine" "$app/dravon-sidecar.exe" uninstall >/dev/null 2>&1 || die "uninstall failed"
say "all checks passed"
