#!/usr/bin/env bash
# Builds the Windows installer package of the bridge with wixl (Debian's
# msitools) from packaging/dravon-sidecar.wxs, next to the .exe:
#   scripts/build-msi.sh [build-win/bin/dravon-sidecar.exe]
# and prints the package's path: <bin>/dravon-sidecar-<version>.msi, the
# version taken from the program's one version text (src/common/version.hpp).
# The .exe and its launcher dravon-sidecar.com must be built already
# (scripts/build-windows.sh). Settings, from the environment:
#   DRAVON_MSI_VERSION  another X.Y.Z for the package (the Wine check builds a
#                       higher one to prove an upgrade; the program inside
#                       keeps its own version)
#   DRAVON_MSI_OUT      the package's path instead of the default
#   DRAVON_SIGN_CERT, DRAVON_SIGN_KEY, DRAVON_SIGN_PASS_FILE
#                       sign the package (scripts/sign-windows.sh)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
say() { echo "build-msi: $*" >&2; }
die() { echo "build-msi: $*" >&2; exit 1; }

exe=${1:-$root/build-win/bin/dravon-sidecar.exe}
bin=$(cd "$(dirname "$exe")" && pwd)
[[ -f $bin/dravon-sidecar.exe && -f $bin/dravon-sidecar.com ]] ||
  die "$bin holds no dravon-sidecar.exe and dravon-sidecar.com (build them with scripts/build-windows.sh)"
command -v wixl >/dev/null && command -v msibuild >/dev/null || "$here/setup.sh" windows >&2

version=$(sed -n 's/.*kVersion = "\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' "$root/src/common/version.hpp")
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "src/common/version.hpp holds no kVersion = \"X.Y.Z\""
version=${DRAVON_MSI_VERSION:-$version}
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "DRAVON_MSI_VERSION \"$version\" is not X.Y.Z"
out=${DRAVON_MSI_OUT:-$bin/dravon-sidecar-$version.msi}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# wixl takes the files by paths relative to the .wxs (absolute ones it
# refuses), and writes into an existing file's database: a fresh folder.
cp "$root/packaging/dravon-sidecar.wxs" "$tmp/"
cp "$bin/dravon-sidecar.exe" "$bin/dravon-sidecar.com" "$tmp/"
(cd "$tmp" && wixl -a x64 -D "Version=$version" -D "ExeDir=." -o package.msi dravon-sidecar.wxs) \
  2>"$tmp/wixl.log" || die "wixl failed: $(cat "$tmp/wixl.log")"
# wixl places the removal of the old version after the new files: the old
# package's uninstall step would then remove the service the new one has just
# installed. It goes right after InstallInitialize, so that the old version
# is gone (service stopped, files released) before anything new is written.
msibuild "$tmp/package.msi" -q \
  "UPDATE InstallExecuteSequence SET Sequence = 1501 WHERE Action = 'RemoveExistingProducts'" ||
  die "the package's sequence cannot be changed"
msiinfo export "$tmp/package.msi" InstallExecuteSequence | tr -d '\r' |
  grep -qx $'RemoveExistingProducts\t\t1501' || die "the old version's removal is not scheduled first"
mv "$tmp/package.msi" "$out"
if [[ -n ${DRAVON_SIGN_CERT:-} ]]; then "$here/sign-windows.sh" "$out" >&2; fi
say "$(basename "$out"): version $version, $(($(stat -c %s "$out") / 1024)) KiB"
echo "$out"
