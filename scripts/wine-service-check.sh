#!/usr/bin/env bash
# Proves under Wine that a Windows build of the bridge runs as a Windows
# service and sets itself up in one step:
#   scripts/wine-service-check.sh build-win/bin/dravon-sidecar.exe
# In a fresh Wine prefix whose server stays up (so that its service manager
# keeps services running between commands):
#   - "install" creates and starts the service DravonSidecar, which serves
#     the API (its settings come from the .env next to the .exe, as a
#     service gets no environment of ours; DRAVON_AUTO_LOCATE=0 among them);
#     its configuration is read back from the registry with Wine's own reg;
#   - "install" again replaces the running service, which answers again;
#   - "start" on the running service ends with status 1 and its message;
#   - "stop" stops it (the API goes away), "start" brings it back;
#   - "uninstall" removes it, and "stop" then ends with "Service not found";
#   - "setup --api-key K" writes the one key line, logs its firewall line,
#     sets the logon value of the tray monitor, installs and starts the
#     service again, and the service answers with that key;
#   - the last "uninstall" removes the service's key and the logon value.
# Exit status 0 only when every check passed; everything started here is
# stopped and the temporary folder removed, also on failure.
set -euo pipefail

say() { echo "wine-service-check: $*"; }
die() { echo "wine-service-check: FAILED: $*" >&2; exit 1; }

[[ $# -eq 1 ]] || { echo "usage: scripts/wine-service-check.sh <path to dravon-sidecar.exe>" >&2; exit 2; }
exe_in=$1
[[ -f $exe_in ]] || die "$exe_in does not exist"

source "$(dirname "${BASH_SOURCE[0]}")/wine-lib.sh"

wine_workspace wine-service
unset DISPLAY WAYLAND_DISPLAY
# A space in the folder, as in "Program Files": the service's command line
# must quote the path.
bridge_folder "$exe_in" "$work/Dravon Sidecar"

wine_boot
# A persistent server: its service manager, and the service, outlive each command.
"$wineserver" -p

cd "$app"
# Runs one command of the .exe; its status in $rc, its console in $out.
command_() {
  # Not in $(...): a subshell would run the clean-up trap when it ends.
  timeout 120 "$wine" "$app/dravon-sidecar.exe" "$@" >"$work/command.out" 2>&1 && rc=0 || rc=$?
  out=$(<"$work/command.out")
}
# The Linux process ids of the service: its command line is the Windows
# path of the executable alone (a command has a word after it).
service_pids() { pgrep -f '^[A-Z]:.*dravon-sidecar\.exe$' | sort | xargs || true; }
service_key='HKLM\System\CurrentControlSet\Services\DravonSidecar'
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
# The data of one registry value in $val ("" when the value or key is missing),
# read with Wine's reg.exe: "    <name>    <type>    <data>" lines.
reg_value() {  # key name
  timeout 60 "$wine" reg query "$1" /v "$2" >"$work/reg.out" 2>&1 </dev/null || true
  val=$(tr -d '\r' <"$work/reg.out" | sed -n "s/^ *$2 \{4\}REG_[A-Z_]* \{4\}//p")
}
# The executable as Windows sees it: Wine's Z: drive is the Linux root.
win_exe="Z:${app//\//\\}\\dravon-sidecar.exe"

command_ install
[[ $rc == 0 ]] || die "install ended with status $rc: $out"
expect_log "Service 'DravonSidecar' installed (auto-start at boot, auto-restart on crash) and started"
wait_for 60 answers "$key" || die "the installed service does not answer on port $port:
$(tail -n 20 "$log")"
say "ok: install created and started the service; it answers on :$port"
for want in "ImagePath=\"$win_exe\"" "Start=0x2" "Type=0x10" "ObjectName=LocalSystem" "DisplayName=Dravon K2600 Sidecar"; do
  reg_value "$service_key" "${want%%=*}"
  [[ $val == "${want#*=}" ]] || die "the service's ${want%%=*} is \"$val\", not \"${want#*=}\""
done
say "ok: the registry holds the service: $win_exe, auto-start, own process, LocalSystem"

# Installing over the running service: stopped, deleted, gone by name, then
# created and started afresh, in a new process.
old_pids=$(service_pids)
[[ -n $old_pids ]] || die "no process of the service is seen: $(ps -eo pid,args | grep -i sidecar)"
command_ install
[[ $rc == 0 && $out == *"installed (auto-start at boot, auto-restart on crash) and started"* ]] ||
  die "install over the running service: status $rc: $out"
[[ $out != *"marked for deletion"* && $out != *"Warning: stop request"* ]] || die "reinstall warned: $out"
wait_for 60 answers "$key" || die "the reinstalled service does not answer:
$(tail -n 20 "$log")"
new_pids=$(service_pids)
[[ -n $new_pids && $new_pids != "$old_pids" ]] || die "the service runs in the same process ($old_pids) after reinstall"
say "ok: install over the running service replaced it (process $old_pids, now $new_pids); it answers again"

command_ start
[[ $rc == 1 && $out == *"Failed to start service:"* ]] || die "start on a running service: status $rc: $out"
say "ok: start on the running service ends with status 1: $(grep -o 'Failed to start service:.*' <<<"$out")"

command_ stop
[[ $rc == 0 && $out == *"Service 'DravonSidecar' stopped"* ]] || die "stop ended with status $rc: $out"
wait_for 30 silent || die "the service still answers after stop"
say "ok: stop stopped the service; the API is gone"

command_ start
[[ $rc == 0 && $out == *"Service 'DravonSidecar' started"* ]] || die "start ended with status $rc: $out"
wait_for 60 answers "$key" || die "the restarted service does not answer"
say "ok: start brought the service back"

command_ uninstall
[[ $rc == 0 && $out == *"Service 'DravonSidecar' uninstalled"* ]] || die "uninstall ended with status $rc: $out"
# The service manager removes a running service once it stops.
command_ stop
wait_for 30 silent || die "the service still answers after uninstall and stop"
command_ stop
[[ $rc == 1 && $out == *"Service not found:"* ]] || die "stop after uninstall: status $rc: $out"
say "ok: uninstall removed the service; stop then says: $(grep -o 'Service not found:.*' <<<"$out")"

setup_key=$(random_key 16)
command_ setup --api-key "$setup_key"
[[ $rc == 0 ]] || die "setup ended with status $rc: $out"
[[ $(cat "$app/.env") == "DRAVON_BRIDGE_API_KEY=$setup_key"$'\r' ]] ||
  die "setup left .env as: $(od -c "$app/.env" | head -n 5)"
# The service started by setup begins its log afresh: setup's own lines are
# read from its console.
[[ $out == *"Created: "* && $out == *"Setup complete!"* ]] || die "setup's console lacks its lines: $out"
say "ok: setup wrote the one key line and completed"
# Wine's netsh may refuse the rule: then the warning is the line to see.
grep -qF '[FIREWALL] ' <<<"$out" || die "setup's console lacks its [FIREWALL] line: $out"
say "ok: setup logged: $(grep -m1 -o '\[FIREWALL\].*' <<<"$out")"
reg_value "$run_key" DravonSidecarMonitor
[[ $val == "\"$win_exe\" tray" ]] || die "the logon value is \"$val\", not \"\"$win_exe\" tray\""
say "ok: the logon value starts the monitor: $val"
# The .env now holds the key alone: the service serves on the default port.
port=9096
wait_for 60 answers "$setup_key" || die "the service set up by setup does not answer with the new key:
$(tail -n 30 "$log")"
say "ok: the service installed by setup answers on :$port with the new key"

command_ uninstall
[[ $rc == 0 ]] || die "the final uninstall ended with status $rc: $out"
reg_value "$run_key" DravonSidecarMonitor
[[ -z $val ]] || die "uninstall left the logon value: $val"
command_ stop
wait_for 30 silent || die "the service still answers after the final uninstall and stop"
reg_value "$service_key" ImagePath
[[ -z $val ]] || die "uninstall left the service's key: ImagePath $val"
say "ok: uninstall removed the service's key and the logon value"
say "all checks passed"
