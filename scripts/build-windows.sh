#!/usr/bin/env bash
# Cross-builds the bridge for Windows x86_64 with MinGW-w64 on Debian 12 and
# prints the path of the .exe (the GUI-subsystem bridge; its console
# launcher dravon-sidecar.com and the installer package
# dravon-sidecar-<version>.msi, scripts/build-msi.sh, are built beside it):
#   scripts/build-windows.sh
# Installs what is missing (scripts/setup.sh windows), takes the static
# OpenSSL that scripts/openssl-mingw.sh builds once per machine, version and
# toolchain, then builds the bridge and its launcher (the simulator is not
# cross-built), through ccache when it is installed (scripts/ccache-env.sh).
# Settings, from the environment:
#   DRAVON_WIN_BUILD  build folder (default: build-win in the work tree)
#   JOBS              parallel build jobs (default: 2)
#   DRAVON_WIN_TESTS  1: also build the unit-test programs of the folders
#                     that make sense on Windows (<build>/bin/*_tests.exe,
#                     run under Wine by scripts/wine-unit-check.sh)
#   DRAVON_SIGN_CERT  a code-signing certificate: the .exe, the .com and the
#                     .msi are signed with it (scripts/sign-windows.sh, which
#                     names the other settings: DRAVON_SIGN_KEY,
#                     DRAVON_SIGN_PASS_FILE, DRAVON_SIGN_TIMESTAMP)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${DRAVON_WIN_BUILD:-$root/build-win}
jobs=${JOBS:-2}

# Progress goes to standard error: standard output carries only the path of
# the .exe, so that callers can take it with $(scripts/build-windows.sh).
say() { echo "build-windows: $*" >&2; }
die() { echo "build-windows: $*" >&2; exit 1; }

# ----------------------------------------------------------------- bridge

"$here/setup.sh" windows >&2
mkdir -p "$build"
ossl=$(JOBS=$jobs "$here/openssl-mingw.sh")
source "$here/ccache-env.sh"
dravon_ccache_env "$root"

# The test folders whose tests mean something on Windows and build there;
# the files of them that need POSIX calls are left out by each folder's
# CMakeLists.txt. The rest (net, api, app, sim, link) drive network
# namespaces, child processes or the Linux binary.
win_test_dirs=(windows common logging store device)
tests=(-DDRAVON_BUILD_TESTS=OFF)
targets=(dravon-sidecar dravon-sidecar-launcher)
if [[ ${DRAVON_WIN_TESTS:-0} == 1 ]]; then
  tests=(-DDRAVON_BUILD_TESTS=ON "-DDRAVON_TEST_DIRS=$(IFS=';'; echo "${win_test_dirs[*]}")")
  targets+=("${win_test_dirs[@]/%/_tests}")
fi

started=$SECONDS
cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  "${tests[@]}" -DDRAVON_BUILD_BENCH=OFF \
  -DOPENSSL_ROOT_DIR="$ossl" -DOPENSSL_USE_STATIC_LIBS=TRUE >&2
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >&2
exe=$build/bin/dravon-sidecar.exe
[[ -f $exe && -f ${exe%.exe}.com ]] || die "the build ended without $exe and ${exe%.exe}.com"
# Signed before the package is made, so that the package holds the signed
# programs; the package is signed by build-msi.sh with the same settings.
if [[ -n ${DRAVON_SIGN_CERT:-} ]]; then
  "$here/sign-windows.sh" "$exe" "${exe%.exe}.com"
fi
"$here/build-msi.sh" "$exe" >/dev/null || die "the installer package did not build"
if ((${#targets[@]} > 2)); then
  say "bridge, launcher and test programs (${targets[*]:2}) built in $((SECONDS - started)) s"
else
  say "bridge and launcher built in $((SECONDS - started)) s"
fi
echo "$exe"
