#!/usr/bin/env bash
# Checks the signatures of a signed Windows build:
#   scripts/sign-check.sh CERT.pem build-win/bin/dravon-sidecar.exe
# The .exe, the .com and the installer package beside it must carry a
# signature that verifies against CERT (scripts/sign-windows.sh --verify),
# and a copy of the .exe with one byte of its code changed must not verify,
# so that a verification that passes anything cannot pass here.
set -euo pipefail
say() { echo "sign-check: $*"; }
die() { echo "sign-check: FAILED: $*" >&2; exit 1; }
[[ $# -eq 2 ]] || { echo "usage: scripts/sign-check.sh CERT.pem <dravon-sidecar.exe>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
export DRAVON_SIGN_CERT=$1
exe=$2
version=$(sed -n 's/.*kVersion = "\([0-9]*\.[0-9]*\.[0-9]*\)".*/\1/p' "$root/src/common/version.hpp")
msi=$(dirname "$exe")/dravon-sidecar-$version.msi
[[ -f $msi ]] || die "no installer package beside $exe"
"$here/sign-windows.sh" --verify "$exe" "${exe%.exe}.com" "$msi" 2>&1 || die "a signature does not verify"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$exe" "$tmp/changed.exe"
# One byte in the middle of the file (code, not the signature at its end).
size=$(stat -c %s "$tmp/changed.exe")
printf '\x90' | dd of="$tmp/changed.exe" bs=1 seek=$((size / 3)) conv=notrunc status=none
if "$here/sign-windows.sh" --verify "$tmp/changed.exe" >"$tmp/verify.out" 2>&1; then
  die "a changed program still verifies: $(cat "$tmp/verify.out")"
fi
say "ok: the .exe, the .com and $(basename "$msi") verify; a changed copy does not"
