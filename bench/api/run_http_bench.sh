#!/usr/bin/env bash
# GET /api/version on the real bridge against nginx serving the same body,
# side by side in one run: nginx with its access log (like for like: the
# bridge logs every request) and without. Per run it prints requests/s, the
# server's CPU time per request (from its own /proc/PID/stat), the bridge's
# heap allocations per request (counted by libdravon_alloc_count.so, loaded
# with LD_PRELOAD) and the log lines its sinks dropped (a run with drops does
# not count: the bridge did less than its job). Plus the bridge's start-up
# time and idle memory. Prints figures, asserts nothing.
#
#   bench/api/run_http_bench.sh [BUILD_DIR]        (default: build)
#
# Uses BUILD_DIR/bin/dravon-sidecar, BUILD_DIR/bin/http_first_answer and
# BUILD_DIR/bin/libdravon_alloc_count.so as built by `cmake --build`; builds
# nothing (without the counter, allocations show as n/a). Needs wrk, nginx,
# curl, taskset (`scripts/setup.sh bench` installs them). Settings from the
# environment:
#   BENCH_SECONDS      length of each wrk run (default 5)
#   BENCH_CONNECTIONS  connection counts (default "1 16 256")
#   BENCH_PERF=1       one more bridge run at the first connection count under
#                      `perf record`, and its top entries (needs perf)
set -euo pipefail

BUILD_DIR=${1:-build}
SECONDS_EACH=${BENCH_SECONDS:-5}
CONNECTIONS=${BENCH_CONNECTIONS:-"1 16 256"}
BENCH_PERF=${BENCH_PERF:-0}

SIDECAR=$BUILD_DIR/bin/dravon-sidecar
PROBE=$BUILD_DIR/bin/http_first_answer
for f in "$SIDECAR" "$PROBE"; do
  [[ -x $f ]] || { echo "missing $f: build the dravon-sidecar and http_first_answer targets first" >&2; exit 2; }
done
PROBE=$(realpath "$PROBE")
ALLOC_LIB=""
[[ -f $BUILD_DIR/bin/libdravon_alloc_count.so ]] && ALLOC_LIB=$(realpath "$BUILD_DIR/bin/libdravon_alloc_count.so")
for t in wrk nginx curl taskset; do
  command -v "$t" >/dev/null || { echo "missing $t: run scripts/setup.sh bench" >&2; exit 2; }
done
if [[ $BENCH_PERF == 1 ]] && ! command -v perf >/dev/null; then
  echo "BENCH_PERF=1 needs perf (apt-get install linux-perf)" >&2
  exit 2
fi

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
WORK=$(mktemp -d /tmp/dravon-httpbench-XXXXXX)
BRIDGE_PID=""
NGINX_PID=""
NGINX_OFF_PID=""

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
  stop_pid "$NGINX_OFF_PID"
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# With two cores, the servers share CPU 0 (one at a time) and wrk gets CPU 1,
# so the load generator and the server under test do not steal from each other.
NCPU=$(nproc)
if ((NCPU >= 2)); then SERVER_CPU=0; LOAD_CPU=1; else SERVER_CPU=0; LOAD_CPU=0; fi

free_port() {  # a free loopback port none of the given ones
  local p
  for _ in $(seq 20); do
    p=$("$PROBE" --free-port)
    [[ " $* " == *" $p "* ]] || { echo "$p"; return; }
  done
  echo "no free port" >&2
  exit 1
}
BRIDGE_PORT=$(free_port)
NGINX_PORT=$(free_port "$BRIDGE_PORT")
NGINX_OFF_PORT=$(free_port "$BRIDGE_PORT" "$NGINX_PORT")
KEY="bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
BODY='{"protocol":"dravon-ws-v1","version":"1.3.2"}'

# ---------------------------------------------------------------- the bridge
# A private copy: the bridge writes its log file and .env next to itself.
# The allocation counter is loaded into the bridge alone: env execs it, so
# the pid the probe reports is the bridge's.
mkdir -p "$WORK/bridge/data"
cp "$SIDECAR" "$WORK/bridge/dravon-sidecar"
ALLOC_FILE=$WORK/allocs
PRELOAD=()
[[ -z $ALLOC_LIB ]] || PRELOAD=("$(command -v env)" "DRAVON_ALLOC_COUNT_FILE=$ALLOC_FILE" "LD_PRELOAD=$ALLOC_LIB")
PROBE_OUT=$(
  cd "$WORK/bridge" &&
    env SIDECAR_PORT="$BRIDGE_PORT" DRAVON_BRIDGE_API_KEY="$KEY" DRAVON_AUTO_LOCATE=0 \
      SIDECAR_DB="$WORK/bridge/data/bench.db" \
      "$PROBE" --port "$BRIDGE_PORT" --key "$KEY" --log "$WORK/bridge/console.txt" \
      --cpu "$SERVER_CPU" --idle-ms 2000 -- ${PRELOAD[@]+"${PRELOAD[@]}"} "$WORK/bridge/dravon-sidecar" run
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

allocs() {  # the bridge's heap allocations so far, or "" without the counter
  [[ -n $ALLOC_LIB && -s $ALLOC_FILE ]] || return 0
  od -An -tu8 -N8 "$ALLOC_FILE" | tr -d ' '
}
dropped_lines() {  # log lines the bridge's sinks dropped so far (its /metrics)
  curl -s -H "Authorization: Bearer $KEY" "http://127.0.0.1:$BRIDGE_PORT/metrics" |
    awk '$1 == "dravon_log_lines_dropped_total" {print $2 + 0; found=1} END {if (!found) print "?"}'
}

# ---------------------------------------------------------------- nginx
# Two of them, the same but for the access log, so that one run compares the
# bridge with both.
start_nginx() {  # dir port access_log_directive -> "pid start_ms"
  local dir=$1 port=$2 access=$3 out
  mkdir -p "$dir/logs" "$dir/tmp"
  cat >"$dir/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events { worker_connections 1024; }
http {
  $access
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  # The bridge never closes a keep-alive connection on its own; nginx would
  # after 1000 requests by default.
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$port;
    location = /api/version {
      default_type application/json;
      return 200 '$BODY\n';
    }
  }
}
EOF
  # Started the same way as the bridge, so its start-up time is a reference
  # for what process start costs on this machine right now.
  out=$("$PROBE" --port "$port" --key "$KEY" --log "$dir/logs/console.txt" \
    --cpu "$SERVER_CPU" --idle-ms 200 -- "$(command -v nginx)" -p "$dir/" -c "$dir/nginx.conf" \
    -e "$dir/logs/error.log") ||
    { echo "nginx did not start:" >&2; cat "$dir/logs/"*.txt "$dir/logs/error.log" >&2 || true; return 1; }
  echo "$(sed -n 's/^pid=//p' <<<"$out") $(sed -n 's/^start_to_first_200_ms=//p' <<<"$out")"
}
read -r NGINX_PID NGINX_START_MS <<<"$(start_nginx "$WORK/nginx" "$NGINX_PORT" "access_log $WORK/nginx/logs/access.log;")"
[[ -n $NGINX_PID ]] || exit 1
read -r NGINX_OFF_PID _ <<<"$(start_nginx "$WORK/nginx-nolog" "$NGINX_OFF_PORT" "access_log off;")"
[[ -n $NGINX_OFF_PID ]] || exit 1
for port in "$NGINX_PORT" "$NGINX_OFF_PORT"; do
  NGINX_BODY=$(curl -s "http://127.0.0.1:$port/api/version")
  [[ $NGINX_BODY == "$BODY" ]] || { echo "nginx is not serving the body: $NGINX_BODY" >&2; exit 1; }
done
nginx_rss() {  # master + worker, in kB
  local total=0 p
  for p in $NGINX_PID $(pgrep -P "$NGINX_PID" || true); do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status")))
  done
  echo "$total"
}
NGINX_IDLE_RSS=$(nginx_rss)
NGINX_PIDS="$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
NGINX_OFF_PIDS="$NGINX_OFF_PID $(pgrep -P "$NGINX_OFF_PID" | tr '\n' ' ')"

# ---------------------------------------------------------------- load
# wrk: one thread, keep-alive, the same request (with the key) to all three.
# Besides wrk's figures, the CPU time the server process(es) spent during the
# run, per request: unlike the rate, it hardly depends on what else runs on
# the machine.
cpu_ticks() {  # user + system clock ticks of the given pids
  local total=0 p
  for p in "$@"; do total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$total"
}
run_wrk() {  # port connections pids... -> "rps p50 p99 non2xx errors cpu_us_per_request requests"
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
    END {printf "%s %s %s %s %s %.1f %d\n", rps, p50, p99, (bad==""?0:bad), (err==""?"none":err),
         (reqs > 0 ? ticks * 1e6 / hz / reqs : 0), reqs}' <<<"$out"
}
# The bridge's run, with its allocations and dropped log lines around it
# (read outside the run: the reads are requests of their own).
run_bridge() {  # connections -> run_wrk's fields, then "allocs_per_request dropped"
  local conns=$1 d0 d1 a0 a1 fields reqs per
  d0=$(dropped_lines)
  a0=$(allocs)
  fields=$(run_wrk "$BRIDGE_PORT" "$conns" "$BRIDGE_PID")
  a1=$(allocs)
  d1=$(dropped_lines)
  reqs=${fields##* }
  per=n/a
  [[ -z $a0 || -z $a1 || $reqs -le 0 ]] || per=$(awk -v a=$((a1 - a0)) -v n="$reqs" 'BEGIN {printf "%.1f", a / n}')
  local drops="?"
  [[ $d0 == "?" || $d1 == "?" ]] || drops=$((d1 - d0))
  echo "$fields $per $drops"
}
# A short warm-up of all three, so none is measured cold.
SECONDS_SAVED=$SECONDS_EACH
SECONDS_EACH=1
run_bridge 16 >/dev/null
run_wrk "$NGINX_PORT" 16 $NGINX_PIDS >/dev/null
run_wrk "$NGINX_OFF_PORT" 16 $NGINX_OFF_PIDS >/dev/null
SECONDS_EACH=$SECONDS_SAVED

ratio() { awk -v b="$1" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", b / n; else print "n/a" }'; }
declare -a ROWS LAT NOTES
WRK_REQUESTS=0  # what wrk counted against the bridge, for the log check
for c in $CONNECTIONS; do
  read -r b_rps b_p50 b_p99 b_bad b_err b_cpu b_reqs b_alloc b_drop <<<"$(run_bridge "$c")"
  read -r n_rps n_p50 n_p99 n_bad n_err n_cpu _ <<<"$(run_wrk "$NGINX_PORT" "$c" $NGINX_PIDS)"
  read -r o_rps o_p50 o_p99 o_bad o_err o_cpu _ <<<"$(run_wrk "$NGINX_OFF_PORT" "$c" $NGINX_OFF_PIDS)"
  WRK_REQUESTS=$((WRK_REQUESTS + b_reqs))
  ROWS+=("$(printf '%6s | %9s %9s %9s | %5s %5s | %6s %6s %6s | %7s | %7s' "$c" "$b_rps" "$n_rps" "$o_rps" \
    "$(ratio "$b_rps" "$n_rps")" "$(ratio "$b_rps" "$o_rps")" "$b_cpu" "$n_cpu" "$o_cpu" "$b_alloc" "$b_drop")")
  LAT+=("$(printf '%6s | %8s %8s | %8s %8s | %8s %8s' "$c" "$b_p50" "$b_p99" "$n_p50" "$n_p99" "$o_p50" "$o_p99")")
  [[ $b_bad == 0 && $b_err == none ]] || NOTES+=("c=$c bridge: non-2xx $b_bad, socket errors $b_err")
  [[ $n_bad == 0 && $n_err == none ]] || NOTES+=("c=$c nginx with log: non-2xx $n_bad, socket errors $n_err")
  [[ $o_bad == 0 && $o_err == none ]] || NOTES+=("c=$c nginx without log: non-2xx $o_bad, socket errors $o_err")
  [[ $b_drop == 0 ]] || NOTES+=("c=$c: the bridge's log sinks DROPPED $b_drop lines: this run does not count")
done

PERF_TOP=""
if [[ $BENCH_PERF == 1 ]]; then
  c=${CONNECTIONS%% *}
  taskset -c "$LOAD_CPU" wrk -t1 -c"$c" -d"$((SECONDS_EACH + 2))s" \
    -H "Authorization: Bearer $KEY" "http://127.0.0.1:$BRIDGE_PORT/api/version" >/dev/null &
  WRK_BG=$!
  sleep 1
  perf record -q -F 2000 -g -p "$BRIDGE_PID" -o "$WORK/perf.data" -- sleep "$SECONDS_EACH" >/dev/null 2>&1 || true
  wait "$WRK_BG" || true
  PERF_TOP=$(perf report -i "$WORK/perf.data" --no-children --sort dso,sym -g none --stdio 2>/dev/null |
    grep '%' | head -25 | cut -c1-150 || true)
fi

BRIDGE_LOAD_RSS=$(awk '/^VmRSS:/ {print $2}' "/proc/$BRIDGE_PID/status")
BRIDGE_LOAD_HWM=$(awk '/^VmHWM:/ {print $2}' "/proc/$BRIDGE_PID/status")
# Stopped before its log is read, so that the sinks have written every line.
stop_pid "$BRIDGE_PID"
BRIDGE_PID=""
BRIDGE_LOG_LINES=$(grep -c '\[GET\] /api/version' "$WORK/bridge/dravon-sidecar.log" || true)

# ---------------------------------------------------------------- report
echo "GET /api/version with the key, loopback keep-alive, wrk -t1, ${SECONDS_EACH}s per run"
echo "machine: $(nproc) cores ($(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)); servers and wrk share it:"
echo "  (others' work on the machine moves requests/s; CPU us/request is the steadier figure)"
echo "  servers pinned to CPU $SERVER_CPU (one at a time), wrk to CPU $LOAD_CPU; load average before: $LOAD_BEFORE"
echo "bridge: request log line on (file + standard output to a file + ring); nginx: 1 worker, with and without access_log"
echo
echo "       |          requests/s           | bridge/   |     CPU us/request   | bridge  | bridge"
echo "       |                 nginx   nginx | nginx     |         nginx  nginx | allocs/ | log lines"
echo " conns |    bridge   with log   no log |  log  none | bridge    log   none | request | dropped"
echo "-------+-------------------------------+-----------+----------------------+---------+----------"
printf '%s\n' "${ROWS[@]}"
echo
echo "       |       bridge      |   nginx with log  |  nginx no log     (latency)"
echo " conns |      p50      p99 |      p50      p99 |      p50      p99"
echo "-------+-------------------+-------------------+------------------"
printf '%s\n' "${LAT[@]}"
for n in "${NOTES[@]+"${NOTES[@]}"}"; do echo "warning: $n"; done
[[ -n $ALLOC_LIB ]] || echo "(allocations n/a: build the dravon_alloc_count target to count them)"
echo
echo "bridge start to first 200 (fork to answer, key checked): ${START_MS} ms"
echo "bridge idle RSS after first answer + 2 s: ${IDLE_RSS} kB (anonymous ${IDLE_ANON} kB, file-backed, mostly shared libraries, ${IDLE_FILE} kB; PSS ${IDLE_PSS} kB; peak so far ${IDLE_HWM} kB; ${THREADS} threads)"
echo "bridge RSS after the load runs: ${BRIDGE_LOAD_RSS} kB (peak ${BRIDGE_LOAD_HWM} kB)"
echo "request lines in its log: ${BRIDGE_LOG_LINES}; requests wrk counted in the measured runs: ${WRK_REQUESTS} (the log also has the warm-up's, and those answered as wrk stopped)"
echo "nginx start to first 200 (same probe, for reference): ${NGINX_START_MS} ms; idle RSS (master + worker): ${NGINX_IDLE_RSS} kB"
if [[ -n $PERF_TOP ]]; then
  echo
  echo "perf: the bridge at ${CONNECTIONS%% *} connections, self time by library and symbol:"
  echo "$PERF_TOP"
fi
