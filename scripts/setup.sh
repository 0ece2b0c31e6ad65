#!/usr/bin/env bash
# Installs the Debian packages one kind of work needs, and nothing more:
#   scripts/setup.sh run     build and run the bridge and the simulator
#   scripts/setup.sh test    the above, plus the test and benchmark libraries,
#                            Chromium for the live-log page test, iproute2 for
#                            the network-namespace tests, and ccache, which
#                            lets a second build, in this clone or another
#                            one, reuse the first one's objects
#   scripts/setup.sh bench   the above, plus nginx and wrk for the HTTP benchmark
#   scripts/setup.sh windows the run packages, plus the MinGW-w64 cross compiler,
#                            Wine, what building OpenSSL from Debian's
#                            source package needs (scripts/openssl-mingw.sh),
#                            GoogleTest's sources for the cross-built tests,
#                            Xvfb for the tray checks, and ccache
# Idempotent: packages already present are skipped without touching apt.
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

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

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
