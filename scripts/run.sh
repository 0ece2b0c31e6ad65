#!/usr/bin/env bash
# Installs what is missing, builds, and starts the bridge in console mode on
# port 9096 next to dravon-sim, the terminal simulator, on loopback; pairs
# them, waits for the secure link, and prints the key and a few requests to
# try. Ctrl-C stops both. The store lives under ./data, the bridge's log
# next to its executable (build-run/bin/dravon-sidecar.log).
#
# Settings: SIDECAR_PORT (9096), SIM_PAIR_PORT (3001), SIM_SECURE_PORT
# (3443, the simulator's operating link; kept off 3000, where dashboards
# often run), SIM_CONTROL_PORT (3080), DRAVON_BRIDGE_API_KEY (a fresh random
# key), JOBS (2).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh run
# A build of its own, without the tests, so running needs no test libraries.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVON_BUILD_TESTS=OFF -DDRAVON_BUILD_BENCH=OFF >/dev/null
cmake --build build-run --target dravon-sidecar dravon-sim -j "${JOBS:-2}"

PORT=${SIDECAR_PORT:-9096}
SIM_PAIR_PORT=${SIM_PAIR_PORT:-3001}
SIM_SECURE_PORT=${SIM_SECURE_PORT:-3443}
SIM_CONTROL_PORT=${SIM_CONTROL_PORT:-3080}
export SIDECAR_PORT=$PORT
export DRAVON_BRIDGE_API_KEY=${DRAVON_BRIDGE_API_KEY:-$(openssl rand -hex 24)}
export SIDECAR_DB=${SIDECAR_DB:-$PWD/data/dravon-sidecar.db}
# The simulator is on loopback: the bridge must not search the shop's
# networks for a terminal in a demo run.
export DRAVON_AUTO_LOCATE=0

mkdir -p data
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT
trap 'exit 130' INT TERM

./build-run/bin/dravon-sim --host 127.0.0.1 --pair-port "$SIM_PAIR_PORT" --secure-port "$SIM_SECURE_PORT" --control-port "$SIM_CONTROL_PORT" \
  > data/dravon-sim.log 2>&1 &
pids+=($!)
./build-run/bin/dravon-sidecar run &
pids+=($!)
bridge=$!

api() {  # method path [body]
  curl -s -m 10 -X "$1" -H "Authorization: Bearer $DRAVON_BRIDGE_API_KEY" \
    ${3:+-H 'Content-Type: application/json' -d "$3"} "http://127.0.0.1:$PORT$2"
}
wait_for() {  # seconds command...
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < until)) || return 1
    kill -0 "$bridge" 2>/dev/null || return 1
    sleep 0.2
  done
}
wait_for 30 api GET /api/version || { echo "run: the bridge did not start" >&2; exit 1; }
echo "pairing with the simulator ..."
api POST /api/pair "{\"ip\":\"127.0.0.1\",\"port\":$SIM_PAIR_PORT}"; echo
connected() { api GET /api/pair/status | grep -q '"connected":true'; }
wait_for 30 connected || { echo "run: the secure link did not come up" >&2; exit 1; }

K="Authorization: Bearer $DRAVON_BRIDGE_API_KEY"
B="http://localhost:$PORT"
SALE='{"data":{"orderNo":"DEMO-1","item":[{"name":"Çay","price":1500,"vat":1,"quantity":2}],"payments":[{"type":1,"price":3000}]}}'
cat <<INFO

The bridge is on $B, paired with the simulator, secure link up.
API key: $DRAVON_BRIDGE_API_KEY

A sale (send it twice: the second answer comes from memory, the terminal sees it once):
  curl -H "$K" -d '$SALE' $B/api/sale

A sale whose answer is lost: the simulator cuts the link after the first
message and delivers the rest on the next link; the bridge answers
DRAVON_TIMEOUT, journals the sale, dials the terminal again at once, and
the outcome follows a few seconds later; a resend of the paid order is then
answered from the journal ("fromJournal": true), nothing is charged twice:
  curl -d '{"op":"batch_sale","do":"drop","after":1}' http://127.0.0.1:$SIM_CONTROL_PORT/next
  curl -H "$K" -d '${SALE/DEMO-1/DEMO-2}' $B/api/sale
  curl -H "$K" "$B/api/sale-outcome?orderNo=DEMO-2&wait=30"
  curl -H "$K" -d '${SALE/DEMO-1/DEMO-2}' $B/api/sale

Example scenarios (a declined card, a lost answer delivered late, a silent
terminal, a merge) are in sim/scenarios/; send one for the next sale with
  curl --data-binary @sim/scenarios/declined-card.json http://127.0.0.1:$SIM_CONTROL_PORT/next

An X report, the lookups, health:
  curl -H "$K" -X POST $B/api/x-report
  curl -H "$K" $B/api/vats
  curl -H "$K" $B/api/health

live log:   $B/logs
simulator:  ./build-run/bin/dravon-sim --help  (control API on 127.0.0.1:$SIM_CONTROL_PORT, log in data/dravon-sim.log)
API reference: docs/API.md
Ctrl-C stops both.
INFO
wait "$bridge"
