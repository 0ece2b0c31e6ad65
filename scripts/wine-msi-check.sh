#!/usr/bin/env bash
# Proves under Wine that the installer package deploys the bridge as a
# chain's IT does it, silently, and that an upgrade keeps what the shop has:
#   scripts/wine-msi-check.sh build-win/bin/dravon-sidecar.exe [path to dravon-sim]
# The packages are built here with scripts/build-msi.sh: the program's own
# version, and a second one numbered one patch higher (the same program
# inside) to upgrade to. In a fresh Wine prefix, with the machine's
# DRAVON_AUTO_LOCATE=0 (no network search) and the terminal simulator
# dravon-sim on loopback:
#   - "msiexec /i … /qn API_KEY=… PORT=…" installs into Program Files, adds
#     the firewall rule (a recording netsh) and the tray monitor's logon
#     entry for every user, and starts the service, which
#     answers on that port with that key; its settings, store and log are in
#     ProgramData\Dravon Sidecar; the package hides the key from the
#     installer's log;
#   - the bridge pairs with the simulator and sells; a second sale loses its
#     answer (the simulator drops the link), which the journal keeps;
#   - "msiexec /i <higher version> /qn" without properties upgrades in
#     place: another copy running from the program folder ended, one product, the higher version, a new service process, the
#     same key and port, still paired, the journal entry still there, and a
#     sale goes through;
#   - "msiexec /x … /qn" stops and removes the service, the firewall rule,
#     the logon entry and the program's files, and keeps the settings, the store and
#     the log; installed again without properties it answers with the kept
#     key, still paired;
#   - "msiexec /x … /qn REMOVE_DATA=1" removes the data folder as well.
# Ends with "wine-msi-check: all checks passed"; exit status 0 only when
# every check passed; everything started here is stopped and the temporary
# folder removed, also on failure.
set -euo pipefail

say() { echo "wine-msi-check: $*"; }
die() { echo "wine-msi-check: FAILED: $*" >&2; exit 1; }

[[ $# -ge 1 && $# -le 2 ]] || { echo "usage: scripts/wine-msi-check.sh <dravon-sidecar.exe> [dravon-sim]" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
exe_in=$1
sim=${2:-$root/build/bin/dravon-sim}
[[ -f $exe_in ]] || die "$exe_in does not exist"
[[ -x $sim ]] || die "$sim does not exist (cmake --build build --target dravon-sim)"
source "$here/wine-lib.sh"

wine_workspace wine-msi
unset DISPLAY WAYLAND_DISPLAY
export DRAVON_AUTO_LOCATE=0
unset SIDECAR_PORT SIDECAR_DB DRAVON_BRIDGE_API_KEY BRIDGE_API_KEY

# ------------------------------------------------------------- packages
mkdir -p "$work/bin"
cp "$exe_in" "$work/bin/dravon-sidecar.exe"
cp "${exe_in%.exe}.com" "$work/bin/dravon-sidecar.com"
version=$(sed -n 's/.*kVersion = "\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' "$root/src/common/version.hpp")
next=${version%.*}.$((${version##*.} + 1))
msi_old=$("$here/build-msi.sh" "$work/bin/dravon-sidecar.exe") || die "the package did not build"
msi_new=$(DRAVON_MSI_VERSION=$next "$here/build-msi.sh" "$work/bin/dravon-sidecar.exe") ||
  die "the higher package did not build"
[[ $(basename "$msi_old") == "dravon-sidecar-$version.msi" && $(basename "$msi_new") == "dravon-sidecar-$next.msi" ]] ||
  die "the packages are named $(basename "$msi_old") and $(basename "$msi_new")"
say "ok: built $(basename "$msi_old") and $(basename "$msi_new")"
# Windows runs the old version's removal where the sequence puts it: after
# the new version's install step it would remove the new service. Wine's
# msiexec removes the old version outside that order, so the order is read
# from the package itself.
sequence_of() { msiinfo export "$msi_new" InstallExecuteSequence | tr -d '\r' | awk -F'\t' -v a="$1" '$1 == a {print $3}'; }
(($(sequence_of InstallInitialize) < $(sequence_of RemoveExistingProducts) &&
  $(sequence_of RemoveExistingProducts) < $(sequence_of InstallFiles) &&
  $(sequence_of InstallFiles) < $(sequence_of InstallService))) ||
  die "the package removes the old version at $(sequence_of RemoveExistingProducts), installs the service at $(sequence_of InstallService)"
say "ok: the package removes the old version (at $(sequence_of RemoveExistingProducts)) before its files and service"

# ------------------------------------------------------------ simulator
sim_pair=$(free_port) && sim_secure=$(free_port) && sim_control=$(free_port) || die "no free loopback ports"
"$sim" --host 127.0.0.1 --pair-port "$sim_pair" --secure-port "$sim_secure" --control-port "$sim_control" \
  >"$work/sim.log" 2>&1 &
sim_pid=$!
before_cleanup() { kill "$sim_pid" 2>/dev/null || true; }
wait_for 30 grep -q "control API" "$work/sim.log" || die "the simulator did not start: $(cat "$work/sim.log")"

wine_boot
# Every process of the machine, the service included, searches no networks.
machine_setting DRAVON_AUTO_LOCATE 0
install_recording_netsh

drive_c=$WINEPREFIX/drive_c
program=$drive_c/Program\ Files/Dravon\ Sidecar
data=$drive_c/ProgramData/Dravon\ Sidecar
log=$data/dravon-sidecar.log
port=$(free_port) || die "no free loopback port"
key=$(random_key 24)
win_path() { echo "Z:${1//\//\\}"; }

# Runs msiexec with its own log; its status in $rc.
msiexec_() {  # log-name args...
  local name=$1
  shift
  timeout 300 "$wine" msiexec "$@" /l*v "$(win_path "$work/$name.log")" >"$work/$name.out" 2>&1 </dev/null && rc=0 || rc=$?
}
api() {  # method path [body]
  curl -s -m 40 -X "$1" -H "Authorization: Bearer $key" ${3:+-H 'Content-Type: application/json' -d "$3"} \
    "http://127.0.0.1:$port$2"
}
paired_connected() { api GET /api/pair/status | grep -q '"connected":true'; }
service_pids() { own_pids '^[A-Z]:.*dravon-sidecar\.exe$'; }
service_key='HKLM\System\CurrentControlSet\Services\DravonSidecar'
reg_value() {  # key name
  timeout 60 "$wine" reg query "$1" /v "$2" >"$work/reg.out" 2>&1 </dev/null || true
  val=$(tr -d '\r' <"$work/reg.out" | sed -n "s/^ *$2 \{4\}REG_[A-Z_]* \{4\}//p")
}
calls_of() { local IFS=$'\t'; echo "$*"; }
# The installed products of this name, as "version" lines.
installed_versions() {
  timeout 60 "$wine" reg export 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' "$(win_path "$work/uninstall.reg")" /y \
    >/dev/null 2>&1 </dev/null || true
  iconv -f UTF-16LE -t UTF-8 "$work/uninstall.reg" 2>/dev/null | tr -d '\r' |
    awk '/^\[/{name=""; ver=""} /^"DisplayName"="Dravon K2600 Sidecar"/{name=1} /^"DisplayVersion"=/{ver=$0}
         name && ver {gsub(/.*="|"/, "", ver); print ver; name=""; ver=""}' | sort
}
sale() {  # orderNo
  api POST /api/sale "{\"data\":{\"orderNo\":\"$1\",\"item\":[{\"name\":\"Çay\",\"price\":1500,\"vat\":1,\"quantity\":2}],\"payments\":[{\"type\":1,\"price\":3000}]}}"
}

# -------------------------------------------------------------- install
msiexec_ install /i "$(win_path "$msi_old")" /qn "API_KEY=$key" "PORT=$port"
[[ $rc == 0 ]] || die "msiexec /i ended with status $rc: $(tail -n 30 "$work/install.log" | iconv -f UTF-16LE -t UTF-8 2>/dev/null | tail -n 30)"
wait_for 60 answers "$key" || die "the installed service does not answer on :$port:
$(prefix_state)
$(tail -n 20 "$log" 2>/dev/null)"
[[ -f $program/dravon-sidecar.exe && -f $program/dravon-sidecar.com ]] || die "Program Files holds: $(ls -la "$program" 2>&1)"
reg_value "$service_key" ImagePath
[[ $val == '"C:\Program Files\Dravon Sidecar\dravon-sidecar.exe"' ]] || die "the service's ImagePath is $val"
say "ok: msiexec /i /qn installed into Program Files and started the service; it answers on :$port with the key"
grep -qx "DRAVON_BRIDGE_API_KEY=$key"$'\r' "$data/.env" && grep -qx "SIDECAR_PORT=$port"$'\r' "$data/.env" ||
  die "the data folder's settings hold: $(sed 's/KEY=.*/KEY=…/' "$data/.env")"
[[ -f $data/data/dravon-sidecar.db && -f $log ]] || die "the data folder holds: $(ls -laR "$data")"
[[ ! -e $program/.env && ! -e $program/data && ! -e $program/dravon-sidecar.log ]] ||
  die "the program folder holds data: $(ls -la "$program")"
say "ok: the settings (key and port), the store and the log are in ProgramData\\Dravon Sidecar"
# Windows' msiexec writes a hidden property's value as stars into its log;
# Wine's writes it as it is, so the package's own declaration is checked.
msiinfo export "$msi_old" Property | tr -d '\r' | grep -qx $'MsiHiddenProperties\tAPI_KEY' ||
  die "the package does not hide API_KEY from the installer's log"
say "ok: the package keeps API_KEY out of the installer's log (MsiHiddenProperties)"
want_add=$(calls_of advfirewall firewall add rule "name=ORBEK Dravon Sidecar" dir=in action=allow \
           'program=C:\Program Files\Dravon Sidecar\dravon-sidecar.exe' enable=yes profile=any)
grep -qxF -- "$want_add" "$netsh_calls" || die "netsh was called with: $(cat "$netsh_calls")"
say "ok: the install added the firewall rule for the installed program"
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
reg_value "$run_key" DravonSidecarMonitor
[[ $val == '"C:\Program Files\Dravon Sidecar\dravon-sidecar.exe" tray' ]] || die "the monitor's logon entry is \"$val\""
say "ok: the tray monitor starts at every user's logon: $val"

# --------------------------------------------------------- pair and sell
api POST /api/pair "{\"ip\":\"127.0.0.1\",\"port\":$sim_pair}" >"$work/pair.json" || die "pairing did not answer"
wait_for 60 paired_connected || die "the secure link did not come up: $(cat "$work/pair.json"); $(api GET /api/pair/status)"
# The pairing as stored: the terminal and when it was paired (a pairing
# made again would carry another time).
pairing() { api GET /api/pair/status | grep -o '"deviceSerial":"[^"]*"\|"pairedAt":"[^"]*"' | xargs; }
paired_as=$(pairing)
[[ $paired_as == *deviceSerial*pairedAt* ]] || die "the pairing reads: $(api GET /api/pair/status)"
sale MSI-1 >"$work/sale1.json"
grep -q '"success":true' "$work/sale1.json" || die "the sale failed: $(cat "$work/sale1.json")"
# The terminal's link drops after the first message: the answer is lost,
# and the journal keeps the sale.
curl -s -m 10 -d '{"op":"batch_sale","do":"drop","after":1}' "http://127.0.0.1:$sim_control/next" >/dev/null ||
  die "the simulator's control API does not answer"
sale MSI-2 >"$work/sale2.json" || true
grep -q 'DRAVON_TIMEOUT' "$work/sale2.json" || die "the second sale did not lose its answer: $(cat "$work/sale2.json")"
api GET '/api/sale-outcome?orderNo=MSI-2' | grep -q '"known":true' || die "the journal lacks MSI-2"
say "ok: paired with the simulator ($paired_as), sold MSI-1, and MSI-2's lost answer is in the journal"

# -------------------------------------------------------------- upgrade
# Another copy of the bridge runs from the program folder (a user's tray
# would; this one serves a store and port of its own): it holds the
# program's file, and the upgrade must end it rather than leave the old
# file in place until a restart.
other_port=$(free_port) || die "no free loopback port"
WINEDEBUG=-all SIDECAR_PORT=$other_port SIDECAR_DB="$(win_path "$work/other.db")" \
  setsid "$wine" 'C:\Program Files\Dravon Sidecar\dravon-sidecar.exe' run >"$work/other.out" 2>&1 &
other=$!
other_answers() { curl -s -o /dev/null -m 2 "http://127.0.0.1:$other_port/api/version"; }
wait_for 60 other_answers || die "the other copy does not start: $(tail -n 5 "$work/other.out")"
old_pids=$(service_pids)
: >"$netsh_calls"
msiexec_ upgrade /i "$(win_path "$msi_new")" /qn
[[ $rc == 0 ]] || die "the upgrade ended with status $rc: $(iconv -f UTF-16LE -t UTF-8 "$work/upgrade.log" 2>/dev/null | tail -n 30)"
wait_for 60 answers "$key" || die "the upgraded service does not answer on :$port with the old key:
$(prefix_state)
$(tail -n 20 "$log" 2>/dev/null)"
new_pids=$(service_pids)
[[ -n $new_pids && $new_pids != "$old_pids" ]] || die "the service was not restarted by the upgrade ($old_pids, now $new_pids)"
wait_for 30 eval '! kill -0 "$other" 2>/dev/null' || die "the copy running from the program folder survived the upgrade"
log_has "Ended another copy of the bridge (pid " || die "the upgrade did not say it ended the other copy"
say "ok: the upgrade ended the copy that ran from the program folder: $(grep -ho 'Ended another copy of the bridge (pid [0-9]*)' "$log" "${log%.log}"-*.log | head -n 1)"
versions=$(installed_versions)
[[ $versions == "$next" ]] || die "installed products after the upgrade: ${versions:-none} (want $next alone)"
reg_value "$run_key" DravonSidecarMonitor
[[ -n $val ]] || die "the upgrade lost the monitor's logon entry"
say "ok: the upgrade replaced $version by $next in place (one product); a new service process answers on :$port with the same key"
[[ $(pairing) == "$paired_as" ]] || die "the pairing was lost: $(api GET /api/pair/status)"
wait_for 60 paired_connected || die "the upgraded bridge does not reach the terminal: $(api GET /api/pair/status)"
api GET '/api/sale-outcome?orderNo=MSI-2' | grep -q '"known":true' || die "the journal lost MSI-2: $(api GET '/api/sale-outcome?orderNo=MSI-2')"
sale MSI-3 >"$work/sale3.json"
grep -q '"success":true' "$work/sale3.json" || die "a sale after the upgrade failed: $(cat "$work/sale3.json")"
api GET /api/version | grep -q "\"version\":\"$version\"" || die "the version answer: $(api GET /api/version)"
say "ok: after the upgrade: the same pairing ($paired_as), MSI-2 still in the journal, MSI-3 sold, /api/version answers"

# ------------------------------------------------------------ uninstall
: >"$netsh_calls"
msiexec_ uninstall /x "$(win_path "$msi_new")" /qn
[[ $rc == 0 ]] || die "msiexec /x ended with status $rc: $(iconv -f UTF-16LE -t UTF-8 "$work/uninstall.log" 2>/dev/null | tail -n 30)"
wait_for 30 silent || die "the service still answers after the uninstall"
reg_value "$service_key" ImagePath
[[ -z $val ]] || die "the uninstall left the service: $val"
[[ $(<"$netsh_calls") == *"$(calls_of advfirewall firewall delete rule "name=ORBEK Dravon Sidecar")"* ]] ||
  die "the uninstall did not remove the firewall rule: $(cat "$netsh_calls")"
[[ ! -e $program/dravon-sidecar.exe ]] || die "the program's files stay: $(ls -la "$program")"
[[ -z $(installed_versions) ]] || die "products still installed: $(installed_versions)"
reg_value "$run_key" DravonSidecarMonitor
[[ -z $val ]] || die "the uninstall left the monitor's logon entry: $val"
[[ -f $data/.env && -f $data/data/dravon-sidecar.db && -f $log ]] || die "the uninstall removed data: $(ls -laR "$data" 2>&1)"
say "ok: msiexec /x /qn stopped and removed the service, the firewall rule and the program; the settings, store and log stay"

msiexec_ reinstall /i "$(win_path "$msi_new")" /qn
[[ $rc == 0 ]] || die "the reinstall ended with status $rc"
wait_for 60 answers "$key" || die "the reinstalled service does not answer with the kept key on :$port"
[[ $(pairing) == "$paired_as" ]] || die "the reinstalled bridge lost the pairing: $(api GET /api/pair/status)"
say "ok: installed again without properties, it answers with the kept key on the kept port, still paired"
msiexec_ purge /x "$(win_path "$msi_new")" /qn REMOVE_DATA=1
[[ $rc == 0 ]] || die "msiexec /x REMOVE_DATA=1 ended with status $rc"
wait_for 30 silent || die "the service still answers after the uninstall with REMOVE_DATA=1"
[[ ! -e $data/.env && ! -e $data/data ]] || die "REMOVE_DATA=1 left: $(ls -laR "$data" 2>&1)"
say "ok: msiexec /x /qn REMOVE_DATA=1 removed the settings and the store too"
say "all checks passed"
