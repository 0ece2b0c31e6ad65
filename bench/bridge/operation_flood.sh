#!/usr/bin/env bash
# What one operation costs the bridge when the terminal floods it: the
# simulator answers a lookup (get_vats) and then a sale (batch_sale) with
# COUNT messages of about 1 MiB each that belong to the operation, within
# its time limit, before its normal answer. Prints the bridge's resident
# memory before and its peak during each operation, the answer, and what the
# bridge's log says; asserts nothing. Loopback only, DRAVON_AUTO_LOCATE=0.
#
#   bench/bridge/operation_flood.sh [BUILD_DIR]     (default: build)
#
# Uses BUILD_DIR/bin/dravon-sidecar and BUILD_DIR/bin/dravon-sim; builds
# nothing. Settings from the environment:
#   FLOOD_COUNT   messages in the flood (default 300)
set -euo pipefail

BUILD_DIR=${1:-build}
COUNT=${FLOOD_COUNT:-300}
SIDECAR=$(realpath "$BUILD_DIR/bin/dravon-sidecar")
SIM=$(realpath "$BUILD_DIR/bin/dravon-sim")
for t in curl python3; do
  command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 2; }
done

WORK=$(mktemp -d /tmp/dravon-flood-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kb() { awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
wait_for() {  # seconds, command...: until the command succeeds
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

"$SIM" --pair-port 0 --secure-port 0 --control-port 0 >"$WORK/sim.out" 2>&1 &
pids+=($!)
wait_for 20 grep -q "control API" "$WORK/sim.out" || { cat "$WORK/sim.out" >&2; exit 1; }
pair_port=$(sed -nE 's|.*pairing link: +ws://127\.0\.0\.1:([0-9]+)/.*|\1|p' "$WORK/sim.out")
control=$(sed -nE 's|.*control API: +(http://127\.0\.0\.1:[0-9]+)/.*|\1|p' "$WORK/sim.out")

port=$(free_port)
key=bench-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
(cd "$WORK" && SIDECAR_PORT=$port SIDECAR_DB=$WORK/store.db DRAVON_BRIDGE_API_KEY=$key DRAVON_AUTO_LOCATE=0 \
   exec "$SIDECAR" run >"$WORK/bridge.out" 2>&1) &
bridge=$!
pids+=("$bridge")
api() {  # method path [body]: prints "STATUS BODY"
  curl -s --max-time 120 -o "$WORK/answer" -w '%{http_code}' -X "$1" -H "Authorization: Bearer $key" \
       ${3:+-d "$3"} "http://127.0.0.1:$port$2"
  printf ' '
  head -c 300 "$WORK/answer"
}
wait_for 20 curl -sf -H "Authorization: Bearer $key" "http://127.0.0.1:$port/api/version" ||
  { cat "$WORK/bridge.out" >&2; exit 1; }
pair=$(api POST /api/pair "{\"ip\":\"127.0.0.1\",\"port\":$pair_port}")
[[ $pair == 200* ]] || { echo "pairing failed: $pair" >&2; exit 1; }
api GET /api/vats >/dev/null  # the operating link is open and warm

# One message of the flood: a progress message of the operation, padded to
# just under the simulator's 1 MiB control-body limit once escaped.
flood() {  # op
  python3 - "$1" "$COUNT" <<'EOF' >"$WORK/flood.json"
import json, sys
op, count = sys.argv[1], int(sys.argv[2])
msg = json.dumps({"type": op, "status": "itemSuccess" if op == "batch_sale" else "info",
                  "message": "x", "data": {"pad": "x" * (1000 * 1000)}})
print(json.dumps({"op": op, "do": "burst", "after": 0, "count": count, "messages": [msg]}))
EOF
  curl -sf -X POST --data-binary @"$WORK/flood.json" "$control/next" >/dev/null
}

run() {  # label, op, method, path, body
  flood "$2"
  echo 5 >"/proc/$bridge/clear_refs"  # the peak from here on
  local before answer t0 t1
  before=$(kb "$bridge" VmRSS)
  t0=$(date +%s.%N)
  answer=$(api "$3" "$4" "${5:-}")
  t1=$(date +%s.%N)
  printf '%s: %d x 1 MiB messages\n' "$1" "$COUNT"
  printf '  RSS before %s, peak during %s (+%s), after %s\n' "$(mib "$before")" "$(mib "$(kb "$bridge" VmHWM)")" \
    "$(mib $(($(kb "$bridge" VmHWM) - before)))" "$(mib "$(kb "$bridge" VmRSS)")"
  printf '  answer in %.1f s: %s\n' "$(echo "$t1 - $t0" | bc -l)" "$answer"
}

echo "operation_flood: bridge pid $bridge on 127.0.0.1:$port, simulator $control"
run "lookup (GET /api/vats)" get_vats GET /api/vats
run "sale (POST /api/sale)" batch_sale POST /api/sale \
  '{"data":{"orderNo":"FLOOD-1","item":[{"name":"Çay","price":1000,"vat":1,"quantity":1}],"payments":[{"type":1,"price":1000}]}}'
echo "  outcome of the sale: $(api GET '/api/sale-outcome?orderNo=FLOOD-1')"
echo "  after the flood, a lookup: $(api GET /api/vats | cut -c1-60)"
echo "bridge log, the flood's lines:"
grep -E "more than one operation may hold|buffer full|restarted|lost" "$WORK/bridge.out" | cut -c1-220 | sed 's/^/  /' || true
