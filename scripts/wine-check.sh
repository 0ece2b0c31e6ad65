#!/usr/bin/env bash
# Proves under Wine that a Windows build of the bridge serves its HTTP API,
# and that its console launcher relays what a shell needs:
#   scripts/wine-check.sh build-win/bin/dravon-sidecar.exe
# First the launcher alone (dravon-sidecar.com, beside the .exe): copied
# as probe.com beside a probe program (tests/wine/relay_probe.cpp, built
# here) it passes every argument exactly (blanks, quotes, backslashes,
# Turkish letters, an empty one), its standard input, output and error
# each to its own place, and the exit status.
# Then the .exe and the .com are copied into a fresh temporary folder with
# a Turkish name (the log and .env land there) and the bridge is started
# through the launcher in console mode ("run") in a fresh Wine prefix, on
# a free loopback port, with a temporary store and a generated key, and
# with DRAVON_AUTO_LOCATE=0 so that it never searches the machine's
# networks. Its start line comes through the launcher. From the Linux side
# curl then checks:
#   - GET /api/version with the key answers 200 and the version JSON;
#   - the same request without the key answers 401;
#   - GET /api/pair/status (a store read and the adapter list) answers 200
#     with "paired": false;
#   - the store file was created, and the log file next to the .exe was
#     started afresh and holds the start line and the request lines;
#   - a second copy on the same store ends with status 1 and the "already
#     running" message once the store's lock wait has passed, appended to
#     the first copy's log; the launcher relays both;
#   - ending the launcher (as a closed console window does) ends the
#     bridge behind it.
# Everything started here is stopped (the prefix's wineserver with it) and
# the temporary folder removed, also on failure. Exit status 0 only when
# every check passed.
set -euo pipefail

say() { echo "wine-check: $*"; }
die() { echo "wine-check: FAILED: $*" >&2; exit 1; }

[[ $# -eq 1 ]] || { echo "usage: scripts/wine-check.sh <path to dravon-sidecar.exe>" >&2; exit 2; }
exe_in=$1
[[ -f $exe_in ]] || die "$exe_in does not exist"
com_in=${exe_in%.exe}.com
[[ -f $com_in ]] || die "$com_in (the console launcher) does not exist beside $exe_in"

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/wine-lib.sh"
command -v curl >/dev/null || die "curl is not installed"

wine_workspace wine-check
# No window system.
unset DISPLAY WAYLAND_DISPLAY
pids=()
before_cleanup() {
  local p
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
}

# Folders named as a Turkish shop might name them: paths must reach the
# system intact, not in the ANSI code page.
app="$work/Şube Kasası"
store_dir="$work/Mağaza verisi"
mkdir -p "$app" "$store_dir"
cp "$exe_in" "$app/dravon-sidecar.exe"
cp "$com_in" "$app/dravon-sidecar.com"
exe=$app/dravon-sidecar.exe
com=$app/dravon-sidecar.com
log=$app/dravon-sidecar.log
store_unix=$store_dir/dravon-sidecar.db
# Wine shows the Linux root as drive Z:.
store_win="Z:${store_unix//\//\\}"
port=$(free_port) || die "no free loopback port found"
key=$(random_key 24)
export SIDECAR_PORT=$port SIDECAR_DB=$store_win DRAVON_BRIDGE_API_KEY=$key DRAVON_AUTO_LOCATE=0
unset BRIDGE_API_KEY

wine_boot

# -------------------------------------------------------------- launcher
relay=$work/relay
mkdir -p "$relay"
build_tool relay_probe "$relay/probe.exe" -mwindows
cp "$com_in" "$relay/probe.com"
relay_args=("a b" 'q"uote' 'back\slash\' "Şube Kasası" "" "--api-key")
printf 'line one\nline two\n' | timeout 60 "$wine" "$relay/probe.com" 37 "${relay_args[@]}" \
  >"$work/relay.out" 2>"$work/relay.err" && rc=0 || rc=$?
[[ $rc == 37 ]] || die "the launcher ended with status $rc, not the probe's 37: $(cat "$work/relay.out" "$work/relay.err")"
want=$(printf 'arg=%s\n' "${relay_args[@]}"; printf 'stdin=line one\nline two')
[[ $(<"$work/relay.out") == "$want" ]] || die "the launcher relayed:
$(cat "$work/relay.out")
instead of:
$want"
[[ $(<"$work/relay.err") == "stderr line" ]] || die "standard error came through as: $(cat "$work/relay.err")"
say "ok: the launcher passed ${#relay_args[@]} arguments exactly, standard input, output and error, and exit status 37"

# ------------------------------------------------------------ first copy
# A line from an "earlier run": the serving copy must start its log afresh.
stale="stale line of an earlier run"
echo "$stale" >"$log"
say "starting the bridge through its launcher: $com run (port $port)"
cd "$app"
setsid "$wine" "$com" run >"$work/console.out" 2>&1 &
bridge=$!
pids+=("$bridge")
started=$SECONDS

running() { kill -0 "$bridge" 2>/dev/null; }
version_answers() {
  running || return 0  # stop waiting: the process ended
  curl -s -o "$work/version.json" -w '%{http_code}' --max-time 2 \
    -H "Authorization: Bearer $key" "http://127.0.0.1:$port/api/version" >"$work/version.code" 2>/dev/null &&
    [[ $(cat "$work/version.code") == 200 ]]
}
wait_for 120 version_answers || true
if ! running; then
  wait "$bridge" && rc=0 || rc=$?
  die "the bridge ended (status $rc) before it answered; console:
$(tail -n 20 "$work/console.out")"
fi
[[ -f $work/version.code && $(cat "$work/version.code") == 200 ]] ||
  die "GET /api/version did not answer 200 within 120 s; console:
$(tail -n 20 "$work/console.out")"
say "ok: GET /api/version with the key answered 200 after $((SECONDS - started)) s"

body=$(cat "$work/version.json")
say "    body: $body"
[[ $body =~ ^\{\"protocol\":\"dravon-ws-v1\",\"version\":\"[0-9]+\.[0-9]+\.[0-9]+\"\}$ ]] ||
  die "unexpected version answer: $body"
say "ok: the version answer is the expected JSON"

code=$(curl -s -o "$work/nokey.json" -w '%{http_code}' --max-time 5 "http://127.0.0.1:$port/api/version") || true
[[ $code == 401 ]] || die "GET /api/version without the key answered $code, not 401"
say "ok: GET /api/version without the key answered 401: $(cat "$work/nokey.json")"

code=$(curl -s -o "$work/status.json" -w '%{http_code}' --max-time 10 -H "Authorization: Bearer $key" \
  "http://127.0.0.1:$port/api/pair/status") || true
status=$(cat "$work/status.json" 2>/dev/null || true)
[[ $code == 200 && $status =~ ^\{\"paired\":false,\"usbAdapters\":\[.*\]\}$ ]] ||
  die "GET /api/pair/status answered $code: $status"
say "ok: GET /api/pair/status answered 200: $status"

[[ -s $store_unix ]] || die "the store file $store_unix was not created"
say "ok: the store file was created ($(stat -c %s "$store_unix") bytes)"

# Polls that succeed are only counted (one line a minute); a lookup that
# fails (nothing is paired) and a refusal each have a line of their own.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "Authorization: Bearer $key" \
  "http://127.0.0.1:$port/api/vats") || true
[[ $code == 502 ]] || die "GET /api/vats without a pairing answered $code, not 502"

# The log reaches its file through a writer thread: wait for the lines.
has_log_lines() {
  [[ -f $log ]] && grep -q "Dravon Sidecar v.* starting on :$port" "$log" &&
    grep -Eq '\[GET\] /api/version 127\.0\.0\.1:[0-9]+ 401 .*\(no key sent\)' "$log" &&
    grep -Eq '\[GET\] /api/vats 127\.0\.0\.1:[0-9]+ 502 ' "$log"
}
wait_for 20 has_log_lines || die "the log file $log lacks the start or request lines:
$(cat "$log" 2>/dev/null || echo '(no log file)')"
! grep -q "$stale" "$log" || die "the log file was not started afresh: it still holds the earlier run's line"
grep -q "$stale" "$app"/dravon-sidecar-*-1.log ||
  die "the earlier run's log was not kept beside the new one: $(ls "$app")"
say "ok: the log file next to the .exe was started afresh (the earlier one kept beside it) and holds the start line and the request lines:"
sed 's/^/    /' "$log"
grep -q "Dravon Sidecar v.* starting on :$port" "$work/console.out" ||
  die "the launcher's console lacks the start line: $(cat "$work/console.out")"
say "ok: the start line came through the launcher's console"

# ----------------------------------------------------------- second copy
# The store is held with its lock: a second copy must give up after the
# lock wait with the "already running" fatal message and status 1.
say "starting a second copy on the same store"
second_port=$(free_port) || die "no free loopback port found"
started=$SECONDS
SIDECAR_PORT=$second_port setsid "$wine" "$com" run >"$work/second.out" 2>&1 &
second=$!
pids+=("$second")
wait_for 90 bash -c "! kill -0 $second 2>/dev/null" || die "the second copy still runs after 90 s"
wait "$second" && rc=0 || rc=$?
[[ $rc == 1 ]] || die "the second copy ended with status $rc, not 1:
$(tail -n 10 "$work/second.out")"
grep -q "already running (database is locked)" "$work/second.out" ||
  die "the second copy did not say that the bridge is already running:
$(tail -n 10 "$work/second.out")"
say "ok: a second copy ended with status 1 after $((SECONDS - started)) s: $(grep -o 'another .*locked)' "$work/second.out" | head -n1)"
wait_for 10 grep -q "already running (database is locked)" "$log" ||
  die "the second copy's message was not appended to the log file"
grep -q "starting on :$port" "$log" || die "the second copy emptied the first copy's log"
say "ok: the second copy appended its message to the log and left the first copy's lines"
running || die "the first copy ended while the second one tried the store"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 -H "Authorization: Bearer $key" \
  "http://127.0.0.1:$port/api/version") || true
[[ $code == 200 ]] || die "the first copy stopped answering after the second one ($code)"
say "ok: the first copy still answers"

# ------------------------------------------------- the launcher goes away
# A closed console window or Ctrl+C ends the launcher; the bridge behind it
# must not go on serving without its console.
kill -9 "$bridge"
wait "$bridge" 2>/dev/null || true
wait_for 30 silent || die "the bridge still answers after its launcher was ended"
say "ok: ending the launcher ended the bridge behind it"

say "all checks passed"
