#!/usr/bin/env bash
# Installs the Debian packages one kind of work needs, and nothing more:
#   scripts/setup.sh run     build and run the bridge and the simulator
#   scripts/setup.sh test    the above, plus the test and benchmark libraries,
#                            Chromium for the live-log page test, iproute2 for
#                            the network-namespace tests, ccache, which
#                            lets a second build, in this clone or another
#                            one, reuse the first one's objects, and Node.js
#                            with the OpenAPI checks' npm packages (pinned by
#                            tests/openapi/package-lock.json, installed into
#                            tests/openapi/node_modules)
#   scripts/setup.sh bench   the above, plus nginx and wrk for the HTTP benchmark
#   scripts/setup.sh windows the run packages, plus the MinGW-w64 cross compiler,
#                            Wine, what building OpenSSL from Debian's
#                            source package needs (scripts/openssl-mingw.sh),
#                            GoogleTest's sources for the cross-built tests,
#                            Xvfb for the tray checks, and ccache
#                            (and the MSI and signing tools, below)
# Idempotent: packages already present are skipped without touching apt, and
# the npm packages are installed again only when the lock file changed.
# Needs root for apt-get; as another user it uses sudo when there is one.
set -euo pipefail

profile=${1:-test}
PKGS=(build-essential cmake ninja-build pkg-config
      libboost1.81-dev libboost-url1.81-dev libssl-dev libfmt-dev libstb-dev openssl curl)
case $profile in
  run) ;;
  test) PKGS+=(libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev chromium iproute2 procps ccache prometheus) ;;
  bench) PKGS+=(libgtest-dev libgmock-dev libbenchmark-dev liblmdb-dev chromium iproute2 procps nginx wrk util-linux ccache) ;;
  windows) PKGS+=(g++-mingw-w64-x86-64-posix wine64 make perl ca-certificates googletest xvfb xauth ccache) ;;
  *) echo "usage: scripts/setup.sh run|test|bench|windows" >&2; exit 2 ;;
esac
# The Windows installer package (wixl; msitools reads it back) and Authenticode
# signing (osslsigncode): scripts/build-msi.sh and scripts/build-windows.sh.
[[ $profile != windows ]] || PKGS+=(wixl msitools osslsigncode)
node_checks=0
if [[ $profile == test || $profile == bench ]]; then
  node_checks=1
  # Any Node.js from 18 on runs the checks; Debian's when there is none.
  command -v npm >/dev/null || PKGS+=(nodejs npm)
fi

# The OpenAPI checks' packages, exactly as the lock file pins them, fetched
# from the npm registry here so that no test run downloads anything.
install_node_packages() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/openapi"
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.dravon-lock"; then return 0; fi
  echo "setup: installing the npm packages of tests/openapi"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  cp "$dir/package-lock.json" "$dir/node_modules/.dravon-lock"
}

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  ((node_checks == 0)) || install_node_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if command -v sudo >/dev/null; then
    as_root=(sudo)
  else
    echo "setup: installing packages needs root: run this script as root (or with sudo)" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
((node_checks == 0)) || install_node_packages
