#!/usr/bin/env bash
# GET /api/version on the real bridge against nginx serving the same body,
# side by side in one run, plus the bridge's start-up time and idle memory.
# Prints figures, asserts nothing.
#
#   bench/api/run_http_bench.sh [BUILD_DIR]        (default: build)
#
# Uses BUILD_DIR/bin/dravon-sidecar and BUILD_DIR/bin/http_first_answer as
# built by `cmake --build`; builds nothing. Needs wrk, nginx, curl, taskset
# (`scripts/setup.sh bench` installs them). Settings from the environment:
#   BENCH_SECONDS      length of each wrk run (default 5)
#   BENCH_CONNECTIONS  connection counts (default "1 16 256")
#   NGINX_ACCESS_LOG   on|off (default on: both servers write a line per request)
set -euo pipefail

BUILD_DIR=${1:-build}
SECONDS_EACH=${BENCH_SECONDS:-5}
CONNECTIONS=${BENCH_CONNECTIONS:-"1 16 256"}
NGINX_ACCESS_LOG=${NGINX_ACCESS_LOG:-on}

SIDECAR=$BUILD_DIR/bin/dravon-sidecar
PROBE=$BUILD_DIR/bin/http_first_answer
for f in "$SIDECAR" "$PROBE"; do
  [[ -x $f ]] || { echo "missing $f: build the dravon-sidecar and http_first_answer targets first" >&2; exit 2; }
done
PROBE=$(realpath "$PROBE")
for t in wrk nginx curl taskset; do
  command -v "$t" >/dev/null || { echo "missing $t: run scripts/setup.sh bench" >&2; exit 2; }
done

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
WORK=$(mktemp -d /tmp/dravon-httpbench-XXXXXX)
BRIDGE_PID=""
NGINX_PID=""

alive() {  # pid: running (a zombie waiting for its new parent to reap it counts as gone)
  [[ -r /proc/$1/stat ]] && [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]
}
stop_pid() {  # pid: TERM, then KILL if it lingers; only processes this script started
  local pid=$1
  [[ -n $pid ]] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do alive "$pid" || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$BRIDGE_PID"
  stop_pid "$NGINX_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# With two cores, the servers share CPU 1 (one at a time) and wrk gets CPU 0,
# so the load generator and the server under test do not steal from each other.
NCPU=$(nproc)
if ((NCPU >= 2)); then SERVER_CPU=1; LOAD_CPU=0; else SERVER_CPU=0; LOAD_CPU=0; fi

BRIDGE_PORT=$("$PROBE" --free-port)
NGINX_PORT=$("$PROBE" --free-port)
while [[ $NGINX_PORT == "$BRIDGE_PORT" ]]; do NGINX_PORT=$("$PROBE" --free-port); done
KEY="bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
BODY='{"protocol":"dravon-ws-v1","version":"1.3.2"}'

# ---------------------------------------------------------------- the bridge
# A private copy: the bridge writes its log file and .env next to itself.
mkdir -p "$WORK/bridge/data"
cp "$SIDECAR" "$WORK/bridge/dravon-sidecar"
PROBE_OUT=$(
  cd "$WORK/bridge" &&
    env SIDECAR_PORT="$BRIDGE_PORT" DRAVON_BRIDGE_API_KEY="$KEY" DRAVON_AUTO_LOCATE=0 \
      SIDECAR_DB="$WORK/bridge/data/bench.db" \
      "$PROBE" --port "$BRIDGE_PORT" --key "$KEY" --log "$WORK/bridge/console.txt" \
      --cpu "$SERVER_CPU" --idle-ms 2000 -- "$WORK/bridge/dravon-sidecar" run
) || { echo "bridge did not start:" >&2; cat "$WORK/bridge/console.txt" >&2 || true; exit 1; }
get() { sed -n "s/^$1=//p" <<<"$PROBE_OUT"; }
BRIDGE_PID=$(get pid)
START_MS=$(get start_to_first_200_ms)
IDLE_RSS=$(get idle_rss_kb)
IDLE_HWM=$(get idle_hwm_kb)
IDLE_ANON=$(get idle_rss_anon_kb)
IDLE_FILE=$(get idle_rss_file_kb)
IDLE_PSS=$(get idle_pss_kb)
THREADS=$(get threads)
FIRST_BODY=$(get first_body)
[[ $FIRST_BODY == "$BODY" ]] || echo "note: bridge answered $FIRST_BODY (nginx serves $BODY)"

# ---------------------------------------------------------------- nginx
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
if [[ $NGINX_ACCESS_LOG == on ]]; then
  ACCESS="access_log $WORK/nginx/logs/access.log;"
else
  ACCESS="access_log off;"
fi
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  $ACCESS
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  # The bridge never closes a keep-alive connection on its own; nginx would
  # after 1000 requests by default.
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /api/version {
      default_type application/json;
      return 200 '$BODY\n';
    }
  }
}
EOF
# Started the same way as the bridge, so its start-up time is a reference for
# what process start costs on this machine right now.
NGINX_OUT=$("$PROBE" --port "$NGINX_PORT" --key "$KEY" --log "$WORK/nginx/logs/console.txt" \
  --cpu "$SERVER_CPU" --idle-ms 200 -- "$(command -v nginx)" -p "$WORK/nginx/" -c "$WORK/nginx/nginx.conf" \
  -e "$WORK/nginx/logs/error.log") ||
  { echo "nginx did not start:" >&2; cat "$WORK/nginx/logs/"*.txt "$WORK/nginx/logs/error.log" >&2 || true; exit 1; }
NGINX_PID=$(sed -n 's/^pid=//p' <<<"$NGINX_OUT")
NGINX_START_MS=$(sed -n 's/^start_to_first_200_ms=//p' <<<"$NGINX_OUT")
NGINX_BODY=$(curl -s "http://127.0.0.1:$NGINX_PORT/api/version")
[[ $NGINX_BODY == "$BODY" ]] || { echo "nginx is not serving the body: $NGINX_BODY" >&2; exit 1; }
nginx_rss() {  # master + worker, in kB
  local total=0 p
  for p in $NGINX_PID $(pgrep -P "$NGINX_PID" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
NGINX_IDLE_RSS=$(nginx_rss)

# ---------------------------------------------------------------- load
# wrk: one thread, keep-alive, the same request (with the key) to both.
# Besides wrk's figures, the CPU time the server process(es) spent during the
# run, per request: unlike the rate, it hardly depends on what else runs on
# the machine.
cpu_ticks() {  # user + system clock ticks of the given pids
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$total"
}
run_wrk() {  # port connections pids... -> "rps p50 p99 non2xx errors cpu_us_per_request"
  local port=$1 conns=$2 out t0 t1
  shift 2
  t0=$(cpu_ticks "$@")
  out=$(taskset -c "$LOAD_CPU" wrk -t1 -c"$conns" -d"${SECONDS_EACH}s" --latency \
    -H "Authorization: Bearer $KEY" "http://127.0.0.1:$port/api/version")
  t1=$(cpu_ticks "$@")
  awk -v ticks=$((t1 - t0)) -v hz="$(getconf CLK_TCK)" '
    /requests in/ {reqs=$1}
    /^Requests\/sec:/ {rps=$2}
    /^ +50%/ {p50=$2}
    /^ +99%/ {p99=$2}
    /Non-2xx or 3xx responses:/ {bad=$NF}
    /Socket errors:/ {err=$0; sub(/^ *Socket errors: */, "", err); gsub(/ /, "", err)}
    END {printf "%s %s %s %s %s %.1f\n", rps, p50, p99, (bad==""?0:bad), (err==""?"none":err),
         (reqs > 0 ? ticks * 1e6 / hz / reqs : 0)}' <<<"$out"
}
NGINX_PIDS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
# A short warm-up of both, so neither is measured cold.
BENCH_SECONDS_SAVED=$SECONDS_EACH; SECONDS_EACH=1
run_wrk "$BRIDGE_PORT" 16 "$BRIDGE_PID" >/dev/null
run_wrk "$NGINX_PORT" 16 $NGINX_PIDS >/dev/null
SECONDS_EACH=$BENCH_SECONDS_SAVED

declare -a ROWS NOTES
for c in $CONNECTIONS; do
  read -r b_rps b_p50 b_p99 b_bad b_err b_cpu <<<"$(run_wrk "$BRIDGE_PORT" "$c" "$BRIDGE_PID")"
  read -r n_rps n_p50 n_p99 n_bad n_err n_cpu <<<"$(run_wrk "$NGINX_PORT" "$c" $NGINX_PIDS)"
  ratio=$(awk -v b="$b_rps" -v n="$n_rps" 'BEGIN { if (n > 0) printf "%.2f", b / n; else print "n/a" }')
  ROWS+=("$(printf '%6s | %9s %9s %5s | %8s %8s | %8s %8s | %6s %6s' "$c" "$b_rps" "$n_rps" "$ratio" \
    "$b_p50" "$b_p99" "$n_p50" "$n_p99" "$b_cpu" "$n_cpu")")
  [[ $b_bad == 0 && $b_err == none ]] || NOTES+=("c=$c bridge: non-2xx $b_bad, socket errors $b_err")
  [[ $n_bad == 0 && $n_err == none ]] || NOTES+=("c=$c nginx: non-2xx $n_bad, socket errors $n_err")
done

BRIDGE_LOAD_RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$BRIDGE_PID/status")
BRIDGE_LOAD_HWM=$(awk '/^VmHWM:/ {print $2}' "/proc/$BRIDGE_PID/status")
BRIDGE_LOG_LINES=$(grep -c '\[GET\] /api/version' "$WORK/bridge/dravon-sidecar.log" || true)

# ---------------------------------------------------------------- report
echo "GET /api/version with the key, loopback keep-alive, wrk -t1, ${SECONDS_EACH}s per run"
echo "machine: $(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)); servers and wrk share it:"
echo "  (others' work on the machine moves requests/s; CPU us/request is the steadier figure)"
echo "  servers pinned to CPU $SERVER_CPU (one at a time), wrk to CPU $LOAD_CPU; load average before: $LOAD_BEFORE"
echo "bridge: request log line on (file + standard output to a file + ring); nginx: 1 worker, access_log $NGINX_ACCESS_LOG"
echo
echo "       |       requests/s          |  bridge latency   |   nginx latency   | CPU us/request"
echo " conns |    bridge     nginx ratio |      p50      p99 |      p50      p99 | bridge  nginx"
echo "-------+---------------------------+-------------------+-------------------+--------------"
printf '%s\n' "${ROWS[@]}"
for n in "${NOTES[@]+"${NOTES[@]}"}"; do echo "warning: $n"; done
echo
echo "bridge start to first 200 (fork to answer, key checked): ${START_MS} ms"
echo "bridge idle RSS after first answer + 2 s: ${IDLE_RSS} kB (anonymous ${IDLE_ANON} kB, file-backed, mostly shared libraries, ${IDLE_FILE} kB; PSS ${IDLE_PSS} kB; peak so far ${IDLE_HWM} kB; ${THREADS} threads)"
echo "bridge RSS after the load runs: ${BRIDGE_LOAD_RSS} kB (peak ${BRIDGE_LOAD_HWM} kB); request lines in its log: ${BRIDGE_LOG_LINES}"
echo "nginx start to first 200 (same probe, for reference): ${NGINX_START_MS} ms; idle RSS (master + worker): ${NGINX_IDLE_RSS} kB"
