#!/usr/bin/env bash
# Installs what is missing, builds, and starts the bridge in console mode on
# port 9096 with a freshly generated key (printed below). The store lives
# under ./data, the log next to the executable.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target dravon-sidecar -j "${JOBS:-2}"

export DRAVON_BRIDGE_API_KEY=${DRAVON_BRIDGE_API_KEY:-$(openssl rand -hex 24)}
export SIDECAR_DB=${SIDECAR_DB:-$PWD/data/dravon-sidecar.db}
# Searching the shop's networks for a moved terminal is off for a demo run.
export DRAVON_AUTO_LOCATE=${DRAVON_AUTO_LOCATE:-0}
echo "API key: $DRAVON_BRIDGE_API_KEY"
echo "try:     curl -H \"Authorization: Bearer $DRAVON_BRIDGE_API_KEY\" http://localhost:${SIDECAR_PORT:-9096}/api/version"
echo "log:     http://localhost:${SIDECAR_PORT:-9096}/logs"
exec ./build/bin/dravon-sidecar run
