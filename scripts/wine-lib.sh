# Shared by the Wine checks (sourced; they define say and die first): finds
# Wine, and waits and ports with deadlines.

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
