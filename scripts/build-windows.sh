#!/usr/bin/env bash
# Cross-builds the bridge for Windows x86_64 with MinGW-w64 on Debian 12 and
# prints the path of the .exe (the GUI-subsystem bridge; its console
# launcher dravon-sidecar.com is built beside it):
#   scripts/build-windows.sh
# Installs what is missing (scripts/setup.sh windows), builds a static OpenSSL
# from Debian's own source package once (kept in <build>/openssl, so later
# runs skip it), then builds the bridge and its launcher (the simulator is
# not cross-built). Settings, from the environment:
#   DRAVON_WIN_BUILD  build folder (default: build-win in the work tree)
#   JOBS              parallel build jobs (default: 2)
#   DRAVON_WIN_TESTS  1: also build the unit-test programs of the folders
#                     that make sense on Windows (<build>/bin/*_tests.exe,
#                     run under Wine by scripts/wine-unit-check.sh)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
build=${DRAVON_WIN_BUILD:-$root/build-win}
jobs=${JOBS:-2}
cross=x86_64-w64-mingw32
ossl=$build/openssl

# Progress goes to standard error: standard output carries only the path of
# the .exe, so that callers can take it with $(scripts/build-windows.sh).
say() { echo "build-windows: $*" >&2; }
die() { echo "build-windows: $*" >&2; exit 1; }

# ---------------------------------------------------------------- OpenSSL

# A private apt setup: the machine's own source entries with deb-src added,
# with lists and caches of its own, so that the system's apt configuration
# and package lists stay exactly as they are.
apt_opts=()
private_apt() {
  local apt=$1
  rm -rf "$apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial"
  : >"$apt/sources.list"
  # One-line entries: a deb-src twin for every deb line.
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $f ]] || continue
    awk '{ print } /^[[:space:]]*deb[[:space:]]/ { sub(/deb/, "deb-src"); print }' "$f" \
      >"$apt/sources.list.d/$(basename "$f")"
  done
  # deb822 entries: deb-src added to each Types line that lacks it.
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    sed -E '/^Types:/ { /deb-src/! s/[[:space:]]*$/ deb-src/ }' "$f" >"$apt/sources.list.d/$(basename "$f")"
  done
  apt_opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
            -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
}

# The versions of Debian's openssl source package, newest first.
openssl_versions() {
  local -a vs rest out=()
  mapfile -t vs < <(apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null |
                    awk '/^Package: /{p=$2} /^Version: /{if (p == "openssl") print $2}' | sort -u)
  while ((${#vs[@]})); do
    local best=${vs[0]} v
    for v in "${vs[@]}"; do dpkg --compare-versions "$v" gt "$best" && best=$v; done
    out+=("$best")
    rest=()
    for v in "${vs[@]}"; do [[ $v == "$best" ]] || rest+=("$v"); done
    vs=("${rest[@]}")
  done
  ((${#out[@]})) && printf '%s\n' "${out[@]}"
  return 0
}

# "sha256 file" of the upstream tarball of one version, from the signed index.
upstream_of() {
  apt-cache "${apt_opts[@]}" showsrc openssl 2>/dev/null | awk -v want="$1" '
    /^Package: /         { pkg = $2; ver = ""; sec = "" }
    /^Version: /         { ver = $2 }
    /^[A-Za-z0-9-]+:/    { sec = $1 }
    /^ / && sec == "Checksums-Sha256:" && pkg == "openssl" && ver == want && $3 ~ /\.orig\.tar\.[a-z0-9]+$/ {
      print $1, $3; exit
    }'
}

# Downloads the newest upstream OpenSSL tree that the archive serves and
# prints the tarball's path. Only the upstream tarball is needed: a version
# whose .dsc is not served (it happens right after a security release) still
# counts when its tarball arrives and matches the index's checksum.
fetch_openssl() {
  local work=$1
  private_apt "$work/apt"
  say "reading Debian's source index (private apt lists in $work/apt)"
  apt-get "${apt_opts[@]}" -q update >"$work/apt-update.log" 2>&1 ||
    say "warning: apt-get update reported errors (see $work/apt-update.log); going on with what it fetched"
  local -a versions
  mapfile -t versions < <(openssl_versions)
  ((${#versions[@]})) || die "no openssl source package is listed (see $work/apt-update.log)"
  local v sum file dl
  for v in "${versions[@]}"; do
    sum='' file=''
    read -r sum file < <(upstream_of "$v") || true
    [[ -n ${file:-} ]] || { say "openssl $v: no upstream tarball listed"; continue; }
    dl=$work/download
    rm -rf "$dl"
    mkdir -p "$dl"
    (cd "$dl" && apt-get "${apt_opts[@]}" -q source --download-only "openssl=$v") >"$work/apt-source.log" 2>&1 || true
    if [[ -f $dl/$file ]] && echo "$sum  $dl/$file" | sha256sum -c --status; then
      say "openssl $v: $file downloaded and verified"
      echo "$v" >"$work/version"
      echo "$dl/$file"
      return 0
    fi
    say "openssl $v: upstream tarball not served; trying an older version"
  done
  die "no openssl source tarball could be downloaded (see $work/apt-source.log)"
}

build_openssl() {
  if [[ -f $ossl/lib/libssl.a && -f $ossl/lib/libcrypto.a && -f $ossl/.built-from ]]; then
    say "OpenSSL $(cat "$ossl/.built-from") already built in $ossl"
    return
  fi
  local work=$build/openssl-src tarball src started=$SECONDS
  mkdir -p "$work"
  tarball=$(fetch_openssl "$work")
  rm -rf "$work/tree" "$ossl"
  mkdir -p "$work/tree"
  tar -xf "$tarball" -C "$work/tree"
  src=$(find "$work/tree" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [[ -x $src/Configure ]] || die "the OpenSSL tarball holds no Configure script"
  say "building OpenSSL $(cat "$work/version") for $cross (static libraries only)"
  (
    cd "$src"
    ./Configure mingw64 no-shared no-tests "--cross-compile-prefix=$cross-" "--prefix=$ossl" --libdir=lib
    make -j"$jobs" build_libs
    make install_dev
  ) >"$work/build.log" 2>&1 || die "OpenSSL build failed; see $work/build.log"
  cp "$work/version" "$ossl/.built-from"
  rm -rf "$work/tree"
  say "OpenSSL built in $((SECONDS - started)) s"
}

# ----------------------------------------------------------------- bridge

"$here/setup.sh" windows >&2
mkdir -p "$build"
build_openssl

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
if ((${#targets[@]} > 2)); then
  say "bridge, launcher and test programs (${targets[*]:2}) built in $((SECONDS - started)) s"
else
  say "bridge and launcher built in $((SECONDS - started)) s"
fi
echo "$exe"
