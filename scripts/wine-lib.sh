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

# A loopback port nothing listens on.
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 40000))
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

# A copy of the bridge $1 in the folder $2, with a .env beside it that holds
# its settings (a service gets no environment of ours): a free port, a new
# key, no network search. Sets app, log, port and key; the settings are
# taken out of this script's environment, and searching stays off for the
# commands run here too.
bridge_folder() {
  app=$2
  mkdir -p "$app"
  cp "$1" "$app/dravon-sidecar.exe"
  log=$app/dravon-sidecar.log
  port=$(free_port) || die "no free loopback port found"
  key=$(random_key 24)
  printf 'DRAVON_AUTO_LOCATE=0\r\nSIDECAR_PORT=%s\r\nDRAVON_BRIDGE_API_KEY=%s\r\n' "$port" "$key" >"$app/.env"
  export DRAVON_AUTO_LOCATE=0
  unset SIDECAR_PORT SIDECAR_DB DRAVON_BRIDGE_API_KEY BRIDGE_API_KEY
}

# Whether /api/version on $port answers 200 to the key $1 (default: $key).
answers() {
  [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -H "Authorization: Bearer ${1:-$key}" \
        "http://127.0.0.1:$port/api/version" 2>/dev/null) == 200 ]]
}
# Whether nothing answers on $port.
silent() { ! curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/api/version" 2>/dev/null; }
# Waits up to 30 s for a line of $log that holds $1.
expect_log() {
  wait_for 30 grep -qF -- "$1" "$log" || die "the log lacks \"$1\":
$(tail -n 20 "$log" 2>/dev/null)"
}
