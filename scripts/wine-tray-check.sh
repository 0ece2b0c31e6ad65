#!/usr/bin/env bash
# Proves under Wine, on a virtual X display, the Windows build's two trays:
#   xvfb-run -a scripts/wine-tray-check.sh build-win/bin/dravon-sidecar.exe
# A small Windows program (tests/wine/tray_poke.cpp, built here) plays the
# person at the desk: it reads the tray's menu and tooltip (the tray
# describes them on request), right-clicks the icon, waits until the popup
# menu is on the screen and picks an item by its title with the keyboard.
#   - In-process tray (no service installed): the bridge serves, the icon is
#     set from the built-in picture (its log line), the menu holds exactly
#     the written items, and "Exit" ends the process with status 0 after
#     "Tray exited".
#   - Monitor (service installed): "Monitor mode: …" is logged, the icon is
#     set, the monitor probes the service's API with the key every few
#     seconds (answered 200, never 401), its status item and tooltip show
#     the service's version and its menu holds exactly the written items; a
#     second monitor ends at once (the logon's mutex); "Servisi Durdur"
#     stops the service and the menu then reads "Servis: DURDU" and
#     "Servisi Başlat", which starts it again; "Simgeyi Kapat" ends the
#     monitor while the service runs on.
#   - Setup with a new key, while the .env still holds the old key: the
#     monitor setup starts probes the service with the new key (its status
#     item shows the version; no probe is refused).
# Exit status 0 only when every check passed; everything started here is
# stopped and the temporary folder removed, also on failure.
set -euo pipefail

say() { echo "wine-tray-check: $*"; }
# On failure, the bridge's log tail too: what the service did is there.
die() {
  echo "wine-tray-check: FAILED: $*" >&2
  [[ -n ${log:-} && -f $log ]] && tail -n 40 "$log" | sed 's/^/    /' >&2
  [[ -n ${WINEPREFIX:-} ]] && prefix_state | sed 's/^/    /' >&2
  exit 1
}

[[ $# -eq 1 ]] || { echo "usage: xvfb-run -a scripts/wine-tray-check.sh <path to dravon-sidecar.exe>" >&2; exit 2; }
exe_in=$1
[[ -f $exe_in ]] || die "$exe_in does not exist"
[[ -n ${DISPLAY:-} ]] || die "no X display: run it under xvfb-run"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/wine-lib.sh"

wine_workspace wine-tray

poke=$work/tray-poke.exe
build_tool tray_poke "$poke" -I"$root/src" -luser32

bridge_folder "$exe_in" "$work/app"

wine_boot
# The port for every process of the machine, as an administrator would set
# it system-wide: the service keeps it once setup has left only the key in
# the .env. A persistent server from here on: the service manager and the
# service outlive each command.
machine_setting SIDECAR_PORT "$port"
cd "$app"

# Picks the menu item with the title $1.
pick() {
  timeout 60 "$wine" "$poke" pick "$1" 30 >"$work/poke.out" 2>&1 || die "tray-poke pick \"$1\": $(<"$work/poke.out")"
}
# The tray's menu as it describes it (tray_poke dump), in $menu.
read_menu() {
  timeout 60 "$wine" "$poke" dump 30 >"$work/menu.out" 2>&1 || die "tray-poke dump: $(<"$work/menu.out")"
  menu=$(tr -d '\r' <"$work/menu.out")  # the C runtime's text mode writes CR LF
}
# Waits up to 30 s until the menu is exactly $1.
expect_menu() {
  local want=$1 start=$SECONDS
  while :; do
    read_menu
    [[ $menu == "$want" ]] && return 0
    ((SECONDS - start < 30)) || die "the tray's menu is:
$menu
and not:
$want"
    sleep 1
  done
}
ended() { ! kill -0 "$1" 2>/dev/null; }
# The status of a background process once it ended (it must end within 30 s).
status_of() {
  wait_for 30 ended "$1" || die "$2 did not end"
  wait "$1" && rc=0 || rc=$?
}
# Requests for the version that the key opened (the monitor's probes), and
# those refused for a wrong or missing key.
# Successful polls are summed in the log, one line a minute per route and
# peer ("[HTTP] 12 × GET /api/version from 127.0.0.1: 200"); a request
# line of its own counts one.
probes() {
  log_text | awk '/\[GET\] \/api\/version 127\.0\.0\.1:[0-9]+ 200 / { n++ }
    /\[HTTP\] [0-9,]+ .* GET \/api\/version from 127\.0\.0\.1: 200/ {
      s = $0; sub(/.*\[HTTP\] /, "", s); sub(/ .*/, "", s); gsub(/,/, "", s); n += s }
    END { print n + 0 }'
}
refused_probes() { grep -Ec '\[GET\] /api/version 127\.0\.0\.1:[0-9]+ 401 ' "$log" || true; }
icon_line="Tray icon set from the built-in picture (32 x 32)"

# A menu in tray_poke's dump lines: "tooltip TEXT", "icon set", then one
# argument an item ("TITLE|TOOLTIP", a disabled one starting with "-") or
# "--" for a separator.
menu_of() {
  local tab=$'\t' tooltip=$1 icon=$2 entry
  shift 2
  printf 'tooltip%s%s\nicon%s%s' "$tab" "$tooltip" "$tab" "$icon"
  for entry in "$@"; do
    if [[ $entry == -- ]]; then
      printf '\nseparator'
    elif [[ $entry == -* ]]; then
      printf '\nitem%sdisabled%s%s%s%s' "$tab" "$tab" "${entry:1}" "$tab" ""
    else
      printf '\nitem%senabled%s%s%s%s' "$tab" "$tab" "${entry%%|*}" "$tab" "${entry#*|}"
    fi
  done
}
log_items=("Open Log Viewer|Open live log stream in browser"
           "Open Status Page|Open the bridge's status page in browser"
           "Open Log File|Open log file in Notepad")
monitor_menu() {  # status item, start/stop item, tooltip
  menu_of "$3" set "-$1" "$2" "Servisi Yeniden Başlat|Stop and start the Windows service" -- "${log_items[@]}" \
    "Open services.msc|Manage the DravonSidecar service" -- \
    "Simgeyi Kapat (Servis Çalışır)|Close the tray icon — the service keeps running" \
    "Tamamen Kapat (Servisi Durdur)|Stop the Windows service and close the tray"
}
running_menu() {
  monitor_menu "Servis: Çalışıyor (v$version)" "Servisi Durdur|Stop the Windows service — the tray stays open" \
    "ORBEK Dravon K2600 Sidecar — servis çalışıyor (v$version)"
}
stopped_menu() {
  monitor_menu "Servis: DURDU" "Servisi Başlat|Start the Windows service" \
    "ORBEK Dravon K2600 Sidecar — servis çalışmıyor (services.msc → DravonSidecar)"
}

# ------------------------------------------------------- in-process tray
"$wine" "$app/dravon-sidecar.exe" >"$work/tray.out" 2>&1 &
tray=$!
wait_for 60 answers || die "the in-process tray's bridge does not answer:
$(tail -n 20 "$log" 2>/dev/null)"
version=$(curl -s --max-time 5 -H "Authorization: Bearer $key" "http://127.0.0.1:$port/api/version" |
          sed -nE 's/.*"version":"([^"]+)".*/\1/p')
[[ -n $version ]] || die "the bridge's version answer holds no version"
expect_menu "$(menu_of "ORBEK Dravon K2600 Sidecar — Running" set "-Status: Running" -- "${log_items[@]}" -- \
                       "Exit|Stop Dravon Sidecar")"
expect_log "$icon_line"
say "ok: in-process tray: it serves, its icon is set from the picture, its menu holds the written items"
pick "Exit"
status_of "$tray" "the in-process tray after Exit"
[[ $rc == 0 ]] || die "the in-process tray ended with status $rc"
expect_log "Tray exited"
! grep -qF "[TRAY]" "$log" || die "the tray logged a problem: $(grep -F "[TRAY]" "$log")"
silent || die "the API still answers after Exit"
say "ok: in-process tray: Exit ended it with status 0"

# --------------------------------------------------------------- monitor
timeout 120 "$wine" "$app/dravon-sidecar.com" install >"$work/install.out" 2>&1 ||
  die "install failed: $(<"$work/install.out")"
wait_for 60 answers || die "the installed service does not answer"

"$wine" "$app/dravon-sidecar.exe" tray >"$work/monitor.out" 2>&1 &
monitor=$!
expect_log "Monitor mode: service 'DravonSidecar' is installed — showing status only (no port, no DB)"
expect_log "$icon_line"
# Its refresh probes the service with the key, every 3 s.
before=$(probes)
# The sums come once a minute.
wait_for 90 eval '(( $(probes) >= before + 2 ))' || die "the monitor does not probe the service's API with the key"
[[ $(refused_probes) == 0 ]] || die "the monitor's probes were refused: $(grep -F ' 401 ' "$log")"
expect_menu "$(running_menu)"
say "ok: monitor: it probes the service's API with the key; its menu shows the service running, v$version"

"$wine" "$app/dravon-sidecar.exe" tray >"$work/second.out" 2>&1 &
second=$!
status_of "$second" "a second monitor"
[[ $rc == 0 ]] || die "a second monitor ended with status $rc"
[[ $(grep -cF "Monitor mode:" "$log") == 1 ]] || die "a second monitor went on past the mutex"
ended "$monitor" && die "the first monitor ended with the second"
say "ok: a second monitor ends at once with status 0"

pick "Servisi Durdur"
wait_for 30 silent || die "the menu's stop did not stop the service"
expect_menu "$(stopped_menu)"
# A second monitor while the service is stopped (as IT may stop it): it
# ends at its mutex before doing anything, and the service stays stopped.
"$wine" "$app/dravon-sidecar.exe" tray >"$work/third.out" 2>&1 &
third=$!
status_of "$third" "a second monitor while the service is stopped"
[[ $rc == 0 ]] || die "a second monitor while the service is stopped ended with status $rc"
service_state=$(timeout 30 "$wine" sc query DravonSidecar 2>&1 </dev/null | tr -d '\r' | grep STATE || true)
[[ $service_state == *STOPPED* ]] || die "a second monitor started the stopped service: $service_state"
silent || die "the stopped service answers after a second monitor ran"
say "ok: a second monitor while the service is stopped ends at once and leaves it stopped"
pick "Servisi Başlat"
wait_for 60 answers || die "the menu's start did not start the service"
expect_menu "$(running_menu)"
say "ok: the monitor's menu stopped the service (then read \"Servis: DURDU\") and started it again"

pick "Simgeyi Kapat (Servis Çalışır)"
status_of "$monitor" "the monitor after closing its icon"
[[ $rc == 0 ]] || die "the monitor ended with status $rc"
answers || die "the service stopped with the monitor's icon"
say "ok: closing the icon ended the monitor with status 0; the service runs on"

# ------------------------------------------ the monitor that setup starts
# The .env holds the old key (and the port, which the machine's setting
# names too). Setup reads it into its own environment, then writes the new
# key alone; the service serves with the new key, and so must the monitor
# that setup starts probe: with setup's environment it would send the old
# key and see 401.
new_key=$(random_key 16)
timeout 180 "$wine" "$app/dravon-sidecar.com" setup --api-key "$new_key" >"$work/setup.out" 2>&1 ||
  die "setup failed: $(<"$work/setup.out")"
wait_for 60 answers "$new_key" || die "the service set up by setup does not answer with the new key"
timeout 60 "$wine" "$poke" find 30 >/dev/null || die "setup started no monitor"
expect_menu "$(running_menu)"
[[ $(refused_probes) == 0 ]] || die "a probe was refused: $(grep -F ' 401 ' "$log")"
say "ok: the monitor started by setup probes with the new key (its menu shows v$version)"

timeout 120 "$wine" "$app/dravon-sidecar.com" uninstall >/dev/null 2>&1 || die "uninstall failed"
say "all checks passed"
