# Shared by the Wine checks (sourced; they define say and die first): finds
# Wine, makes each check a prefix of its own, waits and ports with deadlines,
# and the bridge's folder and answers for the service and tray checks.

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
[[ -x $wine ]] || wine=$(command -v wine64 || true)
[[ -x $wineserver ]] || wineserver=$(command -v wineserver || true)
[[ -n $wine && -x $wine && -n $wineserver && -x $wineserver ]] ||
  die "wine64 is not installed (scripts/setup.sh windows installs it)"
# Wine reads Linux file names and the environment in the locale's encoding:
# UTF-8, whatever the machine's locale, so that non-ASCII names come through.
export LC_ALL=C.UTF-8

# Waits until "$@" succeeds, polling every half second, for at most $1 s.
wait_for() {
  local limit=$1 start=$SECONDS
  shift
  until "$@"; do
    ((SECONDS - start < limit)) || return 1
    sleep 0.5
  done
}

# A loopback port nothing listens on and no socket of the machine uses. The
# bridge binds its port for itself alone (as Windows' exclusive use), which
# also fails on a port that a connection of any program holds, so the port
# is taken below the kernel's range for outgoing connections (32768 on) and
# checked against every socket the kernel lists, in any state.
port_in_use() {
  local hex
  hex=$(printf ':%04X ' "$1")
  grep -qiF -- "$hex" /proc/net/tcp /proc/net/tcp6 2>/dev/null
}
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 12000))
    port_in_use "$p" && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

# A random key of $1 bytes in hex.
random_key() { head -c "$1" /dev/urandom | od -An -tx1 | tr -d ' \n'; }

# A fresh temporary folder $work (named after $1) holding a fresh Wine prefix.
# When the script ends, before_cleanup runs if the script defines it, every
# process of this prefix (and only of this prefix) is ended and its server
# waited for, and the folder is removed.
wine_workspace() {
  work=$(mktemp -d "/tmp/dravon-$1.XXXXXX")
  export WINEPREFIX=$work/prefix WINEDEBUG=-all
  # No Mono or Gecko installation prompts.
  export WINEDLLOVERRIDES="mscoree=;mshtml="
  trap wine_cleanup EXIT
}
wine_cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  if [[ -d $WINEPREFIX ]]; then
    "$wineserver" -k 2>/dev/null || true
    timeout 30 "$wineserver" -w 2>/dev/null || true
  fi
  rm -rf "$work"
}

# Sets the prefix up (the first start of Wine) and waits for it to settle.
wine_boot() {
  say "preparing a fresh Wine prefix in $WINEPREFIX"
  local started=$SECONDS
  timeout 300 "$wine" wineboot --init >"$work/wineboot.log" 2>&1 ||
    die "wineboot failed: $(tail -n 5 "$work/wineboot.log")"
  timeout 120 "$wineserver" -w || true
  say "prefix ready after $((SECONDS - started)) s"
}

# The Linux process ids (sorted, on one line) of this prefix's processes
# whose command line matches the extended regular expression $1: another
# check's Wine, or the machine's own, is never taken for ours.
own_pids() {
  local p out=()
  for p in $(pgrep -f -- "$1" || true); do
    tr '\0' '\n' 2>/dev/null <"/proc/$p/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" && out+=("$p")
  done
  ((${#out[@]})) && printf '%s\n' "${out[@]}" | sort -n | xargs
  return 0
}

# What this prefix runs, for a failure's message: every process with its
# state, age in seconds and command line, and the service's state as the
# service manager tells it.
prefix_state() {
  local pids
  pids=$(own_pids '\.exe|wineserver')
  echo "processes of this prefix:"
  [[ -n $pids ]] && ps -o pid,stat,etimes,args -p "${pids// /,}" | sed 's/^/  /'
  echo "the service manager: $(timeout 30 "$wine" sc query DravonSidecar 2>&1 </dev/null | tr -d '\r' | grep -E 'STATE|PID|FAIL|[Ee]rror|exist' | xargs)"
}

# Builds one of the small Windows programs of tests/wine ($1, without
# .cpp) into $2, with extra compiler arguments after that.
build_tool() {
  local name=$1 out=$2
  shift 2
  x86_64-w64-mingw32-g++-posix -std=c++23 -O1 -static -municode "$root/tests/wine/$name.cpp" "$@" -o "$out" ||
    die "tests/wine/$name.cpp did not build"
}

# Sets the machine-wide environment variable $1 to $2 (as an administrator
# does in the system's settings) and restarts the prefix's server, so that
# its service manager, and every service it starts, sees it. Then keeps the
# server up, so that the service manager and the services outlive each
# command. Call after wine_boot, before anything else runs.
machine_setting() {
  timeout 60 "$wine" reg add 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' \
    /v "$1" /d "$2" /f >/dev/null 2>&1 || die "the machine's environment cannot be set"
  "$wineserver" -k 2>/dev/null || true
  timeout 60 "$wineserver" -w 2>/dev/null || true
  "$wineserver" -p
}

# A copy of the bridge $1 in the folder $2, with a .env beside it that holds
# its settings (a service gets no environment of ours): a free port, a new
# key, no network search. Sets app, log, port and key; the settings are
# taken out of this script's environment, and searching stays off for the
# commands run here too.
bridge_folder() {
  app=$2
  mkdir -p "$app"
  cp "$1" "$app/dravon-sidecar.exe"
  # Its console launcher, through which the commands below are typed.
  [[ -f ${1%.exe}.com ]] || die "${1%.exe}.com (the console launcher) does not exist beside $1"
  cp "${1%.exe}.com" "$app/dravon-sidecar.com"
  log=$app/dravon-sidecar.log
  port=$(free_port) || die "no free loopback port found"
  key=$(random_key 24)
  printf 'DRAVON_AUTO_LOCATE=0\r\nSIDECAR_PORT=%s\r\nDRAVON_BRIDGE_API_KEY=%s\r\n' "$port" "$key" >"$app/.env"
  export DRAVON_AUTO_LOCATE=0
  unset SIDECAR_PORT SIDECAR_DB DRAVON_BRIDGE_API_KEY BRIDGE_API_KEY
}

# Puts our recording netsh.exe (tests/wine/recording_netsh.cpp) into the
# prefix's system32 in place of Wine's, which accepts anything; it writes
# each call to $netsh_calls and answers as $netsh_answer says (missing:
# success). A copy that records elsewhere goes into each further folder
# given: a bare "netsh" would be found there first.
install_recording_netsh() {
  local sys32=$WINEPREFIX/drive_c/windows/system32 dir
  build_tool recording_netsh "$work/netsh.exe"
  cp "$work/netsh.exe" "$sys32/netsh.exe"
  netsh_calls=$sys32/netsh-calls.txt
  netsh_answer=$sys32/netsh-answer.txt
  # Wine would run its own netsh for a program of that name in system32.
  timeout 60 "$wine" reg add 'HKCU\Software\Wine\DllOverrides' /v netsh.exe /d native /f >/dev/null 2>&1 ||
    die "the prefix refuses the DLL override for netsh.exe"
  for dir in "$@"; do cp "$work/netsh.exe" "$dir/netsh.exe"; done
}

# Log lines (standard input) without their time stamps and CR line ends,
# for matching whole lines.
log_texts() { sed -E 's/\r$//; s|^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ||'; }
# Whether the log lines $1 hold the line $2 exactly.
has_line() { log_texts <<<"$1" | grep -qxF -- "$2"; }

# Whether /api/version on $port answers 200 to the key $1 (default: $key).
answers() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "Authorization: Bearer ${1:-$key}" \
        "http://127.0.0.1:$port/api/version" 2>/dev/null) == 200 ]]
}
# Whether nothing answers on $port.
# (With the key: a refused request in the log would look like a wrong key.)
silent() {
  ! curl -s -o /dev/null --max-time 2 -H "Authorization: Bearer $key" "http://127.0.0.1:$port/api/version" 2>/dev/null
}
# Waits up to 30 s for a line of $log that holds $1.
# The log with the files it rolled over into beside it, oldest first: the
# copy that owns the store rolls the previous run's file over when it starts
# (an install command's lines end up there once the service is up).
log_text() {
  local f
  for f in "${log%.log}"-*.log "$log"; do [[ -f $f ]] && cat -- "$f"; done
  return 0
}
log_has() { grep -qsF -- "$1" "$log" "${log%.log}"-*.log; }
expect_log() {
  wait_for 30 log_has "$1" || die "the log lacks \"$1\":
$(log_text | tail -n 30)"
}
