#!/usr/bin/env bash
# A static OpenSSL 3 for the Windows build (MinGW-w64, x86_64), built from
# Debian's own source package once per machine, OpenSSL version and
# toolchain, and shared by every clone. Prints the folder to give CMake as
# OPENSSL_ROOT_DIR (include/, lib/libssl.a, lib/libcrypto.a):
#   scripts/openssl-mingw.sh
# Needs what scripts/setup.sh windows installs. Settings, from the environment:
#   DRAVON_OPENSSL_CACHE  where the builds are kept (default:
#                         ${XDG_CACHE_HOME:-~/.cache}/dravon)
#   JOBS                  parallel build jobs (default: 2)
#
# Each build lives in <cache>/openssl-<Debian version>-<toolchain id>; the
# toolchain id names the compiler and changes with it, its flavour, the
# MinGW-w64 runtime, binutils or this script's Configure options. A build is
# made in a temporary folder beside it and renamed into place only when it is
# complete, with a checksum list of its files written last; before use a kept
# build is checked (the checksums, OpenSSL's own version string in
# opensslv.h, both libraries readable as archives). One that fails the check
# (damaged, or left half-written by an older script) is removed and built
# again. One lock serialises the clones that ask at the same moment: the
# second waits, then uses the first one's build.
#
# Which version: the newest kept build that is at least the libssl-dev this
# machine's package lists know of, without touching the network; when there
# is none (first use, or the machine's OpenSSL moved on), the newest version
# whose upstream tarball Debian's source archive serves.
set -euo pipefail

cross=x86_64-w64-mingw32
jobs=${JOBS:-2}
cache=${DRAVON_OPENSSL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/dravon}
configure_opts=(mingw64 no-shared no-tests "--cross-compile-prefix=$cross-" --libdir=lib)

# Progress goes to standard error: standard output carries only the folder.
say() { echo "openssl-mingw: $*" >&2; }
die() { echo "openssl-mingw: $*" >&2; exit 1; }

for tool in "$cross-gcc" "$cross-ar" make perl apt-get flock sha256sum; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh windows"
done

# ------------------------------------------------------------ the toolchain

# OpenSSL's Configure takes $cross-gcc (whichever flavour the alternatives
# system points at) and $cross-ar.
toolchain_id() {
  local cc=$cross-gcc ver model fingerprint
  ver=$("$cc" -dumpversion)
  model=$("$cc" -v 2>&1 | sed -n 's/^Thread model: //p')
  fingerprint=$({
    readlink -f "$(command -v "$cc")"
    "$cc" -v 2>&1
    dpkg-query -W mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 2>/dev/null || true
    printf '%s\n' "${configure_opts[@]}"
  } | sha256sum | cut -c1-8)
  echo "$cross-gcc${ver%%-*}-${model:-unknown}-$fingerprint"
}

# ------------------------------------------------------------ kept builds

# The folder of one Debian version (an epoch's colon is no file-name character).
build_dir() { echo "$cache/openssl-${1//:/_}-$toolchain"; }

# The upstream version in a Debian one: 1:3.0.17-1~deb12u2 -> 3.0.17.
upstream_version() { local v=${1#*:}; v=${v%-*}; echo "${v%%[+~]*}"; }

# check <dir> <Debian version>: succeeds when the build in <dir> is complete
# and intact; otherwise prints why to standard error.
check() {
  local dir=$1 version=$2 lib upstream
  [[ -f $dir/.sha256 ]] || { say "$dir: no checksum list (not complete)"; return 1; }
  [[ $(cat "$dir/.built-from" 2>/dev/null) == "$version" ]] || { say "$dir: not a build of $version"; return 1; }
  (cd "$dir" && sha256sum --check --quiet --strict .sha256 >/dev/null 2>&1) ||
    { say "$dir: files differ from their checksums"; return 1; }
  upstream=$(upstream_version "$version")
  grep -Eq "^#[[:space:]]*define[[:space:]]+OPENSSL_VERSION_STR[[:space:]]+\"${upstream//./\\.}\"" \
    "$dir/include/openssl/opensslv.h" 2>/dev/null ||
    { say "$dir: opensslv.h does not name OpenSSL $upstream"; return 1; }
  for lib in libssl.a libcrypto.a; do
    [[ -s $dir/lib/$lib ]] && "$cross-ar" t "$dir/lib/$lib" >/dev/null 2>&1 ||
      { say "$dir: lib/$lib is missing or not an archive"; return 1; }
  done
}

# use_kept <Debian version>: prints the folder of an intact build of that
# version; a damaged one is removed.
use_kept() {
  local dir
  dir=$(build_dir "$1")
  [[ -e $dir ]] || return 1
  if check "$dir" "$1"; then
    echo "$dir"
    return 0
  fi
  say "removing the damaged build $dir"
  rm -rf "$dir"
  return 1
}

# Prints the newest intact kept build of this toolchain whose version is at
# least $1 (any version when $1 is empty). Damaged ones are removed on the way.
newest_kept() {
  local floor=$1 dir v best='' best_dir=''
  for dir in "$cache"/openssl-*-"$toolchain"; do
    [[ -d $dir ]] || continue
    v=$(cat "$dir/.built-from" 2>/dev/null || true)
    if [[ -z $v || $dir != "$(build_dir "$v")" ]] || ! check "$dir" "$v"; then
      say "removing the damaged build $dir"
      rm -rf "$dir"
      continue
    fi
    [[ -z $floor ]] || dpkg --compare-versions "$v" ge "$floor" || continue
    [[ -z $best ]] || dpkg --compare-versions "$v" gt "$best" || continue
    best=$v best_dir=$dir
  done
  [[ -n $best_dir ]] && echo "$best_dir"
}

# The libssl-dev version this machine's package lists offer (or, without
# lists, the one installed): kept builds older than it are not used.
wanted_floor() {
  local v
  v=$(apt-cache policy libssl-dev 2>/dev/null | awk '/Candidate:/ { print $2 }')
  [[ -n $v && $v != "(none)" ]] || v=$(dpkg-query -W -f='${Version}' libssl-dev 2>/dev/null || true)
  echo "$v"
}

# ---------------------------------------------------- Debian's source index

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

# download <work> <version>: the upstream tarball of one version into
# <work>/download, checked against the index's checksum; prints its path.
download() {
  local work=$1 v=$2 sum='' file='' dl=$1/download
  read -r sum file < <(upstream_of "$v") || true
  [[ -n ${file:-} ]] || { say "openssl $v: no upstream tarball listed"; return 1; }
  rm -rf "$dl"
  mkdir -p "$dl"
  (cd "$dl" && apt-get "${apt_opts[@]}" -q source --download-only "openssl=$v") >"$work/apt-source.log" 2>&1 || true
  if [[ -f $dl/$file ]] && echo "$sum  $dl/$file" | sha256sum -c --status; then
    say "openssl $v: $file downloaded and verified"
    echo "$dl/$file"
    return 0
  fi
  say "openssl $v: upstream tarball not served"
  return 1
}

# ------------------------------------------------------------ the build

# build <work> <version> <tarball>: builds into the version's folder, by way of
# <work>/stage, and prints the folder.
build() {
  local work=$1 version=$2 tarball=$3 dir src stage started=$SECONDS
  dir=$(build_dir "$version")
  stage=$work/stage
  mkdir -p "$work/tree"
  tar -xf "$tarball" -C "$work/tree"
  src=$(find "$work/tree" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [[ -x $src/Configure ]] || die "the OpenSSL tarball holds no Configure script"
  say "building OpenSSL $version for $cross (static libraries only; log: $work/build.log)"
  # Configured for its final folder (the pkg-config files name it), installed
  # under the stage, then moved there in one rename.
  (
    cd "$src"
    ./Configure "${configure_opts[@]}" "--prefix=$dir"
    make -j"$jobs" build_libs
    make install_dev DESTDIR="$stage"
  ) >"$work/build.log" 2>&1 || die "OpenSSL build failed; see $work/build.log"
  echo "$version" >"$stage$dir/.built-from"
  (cd "$stage$dir" && find . -type f ! -name '.sha256*' -print0 | LC_ALL=C sort -z |
     xargs -0 sha256sum >.sha256.part && mv .sha256.part .sha256)
  check "$stage$dir" "$version" || die "the new build in $stage$dir fails its own check"
  rm -rf "$dir"
  mv -T "$stage$dir" "$dir"
  say "OpenSSL $version built in $((SECONDS - started)) s, kept in $dir"
  echo "$dir"
}

# Without the archive (offline, say), an older kept build still serves.
older_or_die() {
  if dir=$(newest_kept ''); then
    say "warning: $1; using the older OpenSSL $(cat "$dir/.built-from") kept in $dir"
    echo "$dir"
    exit 0
  fi
  die "$1"
}

# ---------------------------------------------------------------- main

mkdir -p "$cache"
toolchain=$(toolchain_id)
exec 9>"$cache/openssl-mingw.lock"
if ! flock -n 9; then
  say "another run is using the OpenSSL builds in $cache; waiting for it"
  flock 9
fi
# Under the lock, temporary folders are left-overs of runs that were stopped.
rm -rf "$cache"/.openssl-tmp.*

floor=$(wanted_floor)
if dir=$(newest_kept "$floor"); then
  say "OpenSSL $(cat "$dir/.built-from") already built in $dir"
  echo "$dir"
  exit 0
fi

work=$(mktemp -d "$cache/.openssl-tmp.XXXXXX")
private_apt "$work/apt"
say "reading Debian's source index (private apt lists in $work/apt)"
apt-get "${apt_opts[@]}" -q update >"$work/apt-update.log" 2>&1 ||
  say "warning: apt-get update reported errors (see $work/apt-update.log); going on with what it fetched"
mapfile -t versions < <(openssl_versions)
((${#versions[@]})) || older_or_die "no openssl source package is listed (see $work/apt-update.log)"
# Newest first: a version whose tarball is not served (it happens right after
# a security release) gives way to the one before it, kept or downloaded.
for v in "${versions[@]}"; do
  if dir=$(use_kept "$v"); then
    say "OpenSSL $v already built in $dir"
    rm -rf "$work"
    echo "$dir"
    exit 0
  fi
  if tarball=$(download "$work" "$v"); then
    build "$work" "$v" "$tarball"
    rm -rf "$work"
    exit 0
  fi
done
older_or_die "no openssl source tarball could be downloaded (see $work/apt-source.log)"
