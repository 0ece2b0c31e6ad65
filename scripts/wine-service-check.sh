#!/usr/bin/env bash
# Proves under Wine that a Windows build of the bridge runs as a Windows
# service and sets itself up in one step:
#   scripts/wine-service-check.sh build-win/bin/dravon-sidecar.exe
# In a fresh Wine prefix whose server stays up (so that its service manager
# keeps services running between commands), every command typed through the
# console launcher dravon-sidecar.com, whose relayed output and exit status
# are checked:
#   - "install" creates and starts the service DravonSidecar, which serves
#     the API on a free port (its settings come from the .env next to the
#     .exe, as a service gets no environment of ours; DRAVON_AUTO_LOCATE=0
#     among them); its configuration is read back from the registry with
#     Wine's own reg;
#   - "install" again replaces the running service, which answers again
#     from a new process (only this prefix's processes are looked at);
#   - the recovery actions read back from the service manager (with the
#     failure count for a stop with an error), the event log source
#     registered with the .exe as its message file, and no console warning
#     in the service's log;
#   - "start" on the running service ends with status 1 and its message;
#   - "stop" stops it (the API goes away), "start" brings it back;
#   - with its port held by another program, "start" ends with status 1,
#     the service's own exit code as the service manager recorded it, and
#     the log's reason (the bind); once the port is free it starts again;
#   - "uninstall" on the running service stops it first (the API goes away
#     without a "stop"), removes the firewall rule and the event source, and
#     "stop" then ends with "Service not found";
#   - "setup --api-key K", while another copy of the bridge runs from the
#     same folder: ends that copy by its process id and logs it, writes the
#     key line in place of the old one (every other setting kept), runs
#     exactly the two netsh commands of the firewall rule
#     (a recording netsh.exe of ours in the prefix's system32; one of the
#     same name beside the .exe must never run), sets the machine's logon
#     value of the tray monitor (HKLM), installs and starts the service
#     again, and the service answers with that key on the same port;
#   - "setup" again, with a netsh that refuses in the OEM code page: the
#     warning carries netsh's words intact, and setup still completes;
#   - the last "uninstall" removes the service's key and the logon value.
# Exit status 0 only when every check passed; everything started here is
# stopped and the temporary folder removed, also on failure.
set -euo pipefail

say() { echo "wine-service-check: $*"; }
die() { echo "wine-service-check: FAILED: $*" >&2; exit 1; }

[[ $# -eq 1 ]] || { echo "usage: scripts/wine-service-check.sh <path to dravon-sidecar.exe>" >&2; exit 2; }
exe_in=$1
[[ -f $exe_in ]] || die "$exe_in does not exist"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/wine-lib.sh"

wine_workspace wine-service
unset DISPLAY WAYLAND_DISPLAY
# A space in the folder, as in "Program Files": the service's command line
# must quote the path.
bridge_folder "$exe_in" "$work/Dravon Sidecar"

wine_boot
# The port for every process of the machine, as an administrator would set
# it system-wide: the service keeps it once setup has left only the key in
# the .env. A persistent server from here on: its service manager, and the
# service, outlive each command.
machine_setting SIDECAR_PORT "$port"
install_recording_netsh "$app"

cd "$app"
# Runs one command through the console launcher, as typed in a shell; its
# status in $rc, its console in $out.
command_() {
  # Not in $(...): a subshell would run the clean-up trap when it ends.
  timeout 120 "$wine" "$app/dravon-sidecar.com" "$@" >"$work/command.out" 2>&1 && rc=0 || rc=$?
  out=$(<"$work/command.out")
}
# The Linux process ids of the service: its command line is the Windows
# path of the executable alone (a command has a word after it).
service_pids() { own_pids '^[A-Z]:.*dravon-sidecar\.exe$'; }
service_key='HKLM\System\CurrentControlSet\Services\DravonSidecar'
# One call a line, its arguments separated by tabs.
calls_of() { local IFS=$'\t'; echo "$*"; }
run_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Run'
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
$(prefix_state)
$(tail -n 20 "$log")"
say "ok: install created and started the service; it answers on :$port"
for want in "ImagePath=\"$win_exe\"" "Start=0x2" "Type=0x10" "ObjectName=LocalSystem" "DisplayName=Dravon K2600 Sidecar"; do
  reg_value "$service_key" "${want%%=*}"
  [[ $val == "${want#*=}" ]] || die "the service's ${want%%=*} is \"$val\", not \"${want#*=}\""
done
say "ok: the registry holds the service: $win_exe, auto-start, own process, LocalSystem"
[[ $out != *"could not set recovery actions"* ]] || die "install could not set the recovery actions: $out"
# Read back apart from the bridge's own read-back: restart after 30 s, 30 s
# and 60 s, the count reset after a day (86400 s), and a stop with an error
# counted as a failure.
failure=$(timeout 60 "$wine" sc qfailure DravonSidecar 2>&1 </dev/null | tr -d '\r' || true)
reg_value "$service_key" FailureActionsOnNonCrashFailures
flag=$val
reg_value "$service_key" FailureActions
# SERVICE_FAILURE_ACTIONS as stored: reset period, two empty texts, three
# actions, then (type 1 = restart, delay in ms) for each.
want_actions=80510100000000000000000003000000000000000100000030750000010000003075000001000000$(printf '60ea0000')
if [[ -n $val ]]; then
  [[ ${val,,} == "${want_actions}" ]] || die "the recovery actions are stored as $val, not $want_actions"
  [[ $flag == 0x1 ]] || die "a stop with an error does not count as a failure (FailureActionsOnNonCrashFailures: \"$flag\")"
  say "ok: the service manager holds the recovery actions: restart after 30 s, 30 s, 60 s; reset after a day; stops with an error count"
elif [[ $out == *"recovery actions read back as unreadable"* ]]; then
  # Wine's service manager takes them but neither stores them in the
  # registry nor answers a query for them: the read-back is proven by the
  # unit test of the service commands (InstallService.RecoveryActionsAreReadBack).
  say "note: this Wine cannot give the recovery actions back (sc qfailure: $(head -n 2 <<<"$failure" | xargs)); install said so: $(grep -o 'Warning: the recovery actions read back.*' <<<"$out")"
else
  die "the recovery actions are not in the registry, yet install read them back as set: $out"
fi
event_key='HKLM\System\CurrentControlSet\Services\EventLog\Application\Dravon Sidecar'
reg_value "$event_key" EventMessageFile
[[ $val == "$win_exe" ]] || die "the event log source's message file is \"$val\", not \"$win_exe\""
say "ok: the event log source \"Dravon Sidecar\" is registered with its message table in $win_exe"
! log_has "could not write console" || die "the service's log holds a console warning: $(grep -F 'could not write console' "$log")"
say "ok: the service's log holds no console warning"

# Installing over the running service: stopped, deleted, gone by name, then
# created and started afresh, in a new process.
old_pids=$(service_pids)
[[ -n $old_pids ]] || die "no process of the service is seen: $(ps -eo pid,args | grep -i sidecar)"
command_ install
[[ $rc == 0 && $out == *"installed (auto-start at boot, auto-restart on crash) and started"* ]] ||
  die "install over the running service: status $rc: $out"
[[ $out != *"marked for deletion"* && $out != *"Warning: stop request"* ]] || die "reinstall warned: $out"
wait_for 60 answers "$key" || die "the reinstalled service does not answer:
$(prefix_state)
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
wait_for 60 answers "$key" || die "the restarted service does not answer:
$(prefix_state)
$(tail -n 20 "$log")"
say "ok: start brought the service back"

# Another program holds the port: the service cannot serve, and says so.
build_tool hold_port "$work/hold_port.exe" -lws2_32
command_ stop
[[ $rc == 0 ]] || die "stop before the port test ended with status $rc: $out"
"$wine" "$work/hold_port.exe" "$port" >"$work/hold.out" 2>&1 &
holder=$!
wait_for 60 grep -q held "$work/hold.out" || die "the port $port could not be held: $(cat "$work/hold.out")"
command_ start
[[ $rc == 1 && $out == *"Failed to start service: it stopped while starting (service error 1) — the log says: "*"server failed: "*"SIDECAR_PORT is $port"* ]] ||
  die "start with the port held: status $rc: $out"
[[ $out != *"Service 'DravonSidecar' started"* ]] || die "start said started with the port held: $out"
sc_out=$(timeout 60 "$wine" sc query DravonSidecar 2>&1 </dev/null | tr -d '\r')
say "ok: with port $port held, start ends with status 1: $(grep -o 'Failed to start service:.*' <<<"$out")"
if grep -Eq 'WIN32_EXIT_CODE *: *1066' <<<"$sc_out" && grep -Eq 'SERVICE_EXIT_CODE *: *1( |$)' <<<"$sc_out"; then
  say "ok: the service manager recorded the service's own exit code: $(grep -E 'EXIT_CODE' <<<"$sc_out" | xargs)"
else
  say "note: Wine's sc shows the stopped service as: $(grep -E 'EXIT_CODE' <<<"$sc_out" | xargs)"
fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
wait_for 30 eval '[[ -z $(own_pids "hold_port") ]]' || die "the port holder does not end"
command_ start
[[ $rc == 0 && $out == *"Service 'DravonSidecar' started"* ]] || die "start once the port is free: status $rc: $out"
answers "$key" || die "the service said started but does not answer"
say "ok: once the port is free, start waits until the service serves: it answers at once"

: >"$netsh_calls"
command_ uninstall
[[ $rc == 0 && $out == *"Service 'DravonSidecar' stopped"* && $out == *"Service 'DravonSidecar' uninstalled"* ]] ||
  die "uninstall ended with status $rc: $out"
# Stopped first: nothing answers any more, without a "stop".
silent || die "the service still answers after uninstall"
[[ $(<"$netsh_calls") == "$(calls_of advfirewall firewall delete rule "name=ORBEK Dravon Sidecar")" ]] ||
  die "uninstall called netsh with: $(cat "$netsh_calls")"
reg_value "$event_key" EventMessageFile
[[ -z $val ]] || die "uninstall left the event log source: $val"
: >"$netsh_calls"
say "ok: uninstall stopped the running service first, removed the firewall rule and the event source"
command_ stop
[[ $rc == 1 && $out == *"Service not found:"* ]] || die "stop after uninstall: status $rc: $out"
say "ok: uninstall removed the service; stop then says: $(grep -o 'Service not found:.*' <<<"$out")"

# Another copy of the bridge, running from the same folder (the .env still
# holds the port and the first key): setup must end it.
setsid "$wine" "$app/dravon-sidecar.exe" run >"$work/copy.out" 2>&1 &
copy=$!
wait_for 60 answers "$key" || die "the other copy does not answer: $(tail -n 20 "$work/copy.out")"
copy_pids=$(own_pids 'dravon-sidecar\.exe run$')
[[ -n $copy_pids ]] || die "the other copy's process is not seen"

setup_key=$(random_key 16)
command_ setup --api-key "$setup_key"
[[ $rc == 0 ]] || die "setup ended with status $rc: $out"
[[ $out == *"Stopped another copy of the bridge (pid "* ]] || die "setup did not say it stopped the other copy: $out"
wait_for 30 eval '! kill -0 "$copy" 2>/dev/null' || die "the other copy still runs after setup"
wait "$copy" && copy_rc=0 || copy_rc=$?
[[ $copy_rc == 1 ]] || die "the other copy ended with status $copy_rc, not 1 (ended by setup)"
say "ok: setup ended the other copy: $(grep -o 'Stopped another copy.*' <<<"$out")"
env_after=$(printf 'DRAVON_AUTO_LOCATE=0\r\nSIDECAR_PORT=%s\r\nDRAVON_BRIDGE_API_KEY=%s\r\n' "$port" "$setup_key")
[[ $(cat "$app/.env") == "${env_after%$'\n'}" ]] ||
  die "setup left .env as: $(od -c "$app/.env" | head -n 8)"
# The service started by setup begins its log afresh: setup's own lines are
# read from its console, through the launcher.
[[ $out == *"API key set in "*" (its other settings kept)"* && $out == *"Setup complete!"* ]] ||
  die "setup's console lacks its lines: $out"
say "ok: setup replaced the key line, kept the port and the other settings, and completed"
has_line "$out" "Program folder ${win_exe%\\*}: only administrators and the system may change it" ||
  die "setup did not limit the program folder's rights: $out"
say "ok: setup limited the program folder to administrators and the system (Wine keeps, but does not enforce, the rights)"
want_calls=$(calls_of advfirewall firewall delete rule "name=ORBEK Dravon Sidecar"
             calls_of advfirewall firewall add rule "name=ORBEK Dravon Sidecar" dir=in action=allow \
                      "program=$win_exe" enable=yes profile=any)
[[ $(<"$netsh_calls") == "$want_calls" ]] || die "netsh was called with:
$(cat "$netsh_calls")
instead of:
$want_calls"
[[ ! -e $app/netsh-calls.txt ]] || die "the netsh.exe beside the bridge ran: $(cat "$app/netsh-calls.txt")"
firewall_line="[FIREWALL] inbound allow rule \"ORBEK Dravon Sidecar\" installed for $win_exe"
has_line "$out" "$firewall_line" || die "setup's console lacks \"$firewall_line\": $out"
say "ok: setup ran netsh from system32 with the delete and the add of the rule, and logged: $firewall_line"
reg_value "$run_key" DravonSidecarMonitor
[[ $val == "\"$win_exe\" tray" ]] || die "the logon value is \"$val\", not \"\"$win_exe\" tray\""
say "ok: the logon value starts the monitor: $val"
wait_for 60 answers "$setup_key" || die "the service set up by setup does not answer with the new key:
$(prefix_state)
$(tail -n 30 "$log")"
say "ok: the service installed by setup answers on :$port with the new key"

# Setup again, with a netsh that refuses in the console's OEM code page (437
# in this prefix; Turkish Windows writes 857): its words reach the log intact.
refusal="Üzgünüz, kural eklenemedi: çözüm için yönetici olun."
printf '1\n%s\r\n' "$refusal" >"$netsh_answer"
: >"$netsh_calls"
command_ setup
[[ $rc == 0 && $out == *"Setup complete!"* ]] || die "setup with a refusing netsh: status $rc: $out"
warning="[FIREWALL] could not add rule \"ORBEK Dravon Sidecar\" (run \"dravon-sidecar.com setup\" as administrator once): exit status 1 — $refusal"
has_line "$out" "$warning" || die "setup's console lacks \"$warning\": $out"
[[ $(grep -c . "$netsh_calls") == 2 ]] || die "the second setup called netsh $(grep -c . "$netsh_calls") times"
[[ $(cat "$app/.env") == "${env_after%$'\n'}" ]] || die "setup without a key changed .env"
wait_for 60 answers "$setup_key" || die "the service set up again does not answer:
$(prefix_state)
$(tail -n 20 "$log")"
say "ok: with netsh refusing, setup logged: $warning"
rm -f "$netsh_answer"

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
