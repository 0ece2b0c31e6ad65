#!/usr/bin/env bash
# Authenticode signatures for the Windows files (.exe, .com, .msi) with
# osslsigncode (Debian):
#   scripts/sign-windows.sh FILE...            signs each file in place
#   scripts/sign-windows.sh --verify FILE...   checks each file's signature
#                                              against the certificate
#   scripts/sign-windows.sh --test-cert DIR    makes a throwaway self-signed
#                                              code-signing certificate in DIR
#                                              (cert.pem, key.pem, pass.txt) and
#                                              prints the settings that use it
# Settings, from the environment (a chain's own certificate):
#   DRAVON_SIGN_CERT       the certificate (PEM; with its chain after it, or a
#                          .pfx/.p12 file holding certificate and key)
#   DRAVON_SIGN_KEY        its private key (PEM or DER; not with a .pfx)
#   DRAVON_SIGN_PASS_FILE  a file whose first line is the key's password
#                          (never on the command line, where others see it)
#   DRAVON_SIGN_TIMESTAMP  a time-stamping server's URL (optional; keeps the
#                          signature valid after the certificate expires)
set -euo pipefail

say() { echo "sign-windows: $*" >&2; }
die() { echo "sign-windows: $*" >&2; exit 1; }
command -v osslsigncode >/dev/null || die "osslsigncode is not installed (scripts/setup.sh windows installs it)"

if [[ ${1:-} == --test-cert ]]; then
  dir=${2:?usage: sign-windows.sh --test-cert DIR}
  mkdir -p "$dir"
  head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$dir/pass.txt"
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Dravon Sidecar test signing (throwaway)/O=ORBEK test" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$dir/key.pem" -passout "file:$dir/pass.txt" -out "$dir/cert.pem" 2>"$dir/openssl.log" ||
    die "the test certificate could not be made: $(cat "$dir/openssl.log")"
  echo "DRAVON_SIGN_CERT=$dir/cert.pem DRAVON_SIGN_KEY=$dir/key.pem DRAVON_SIGN_PASS_FILE=$dir/pass.txt"
  exit 0
fi

cert=${DRAVON_SIGN_CERT:?DRAVON_SIGN_CERT names no certificate}
[[ -f $cert ]] || die "DRAVON_SIGN_CERT: $cert does not exist"

if [[ ${1:-} == --verify ]]; then
  shift
  for f in "$@"; do
    # The certificate itself is the trusted root: a chain's own certificate
    # is checked against its chain, a throwaway one against itself.
    out=$(osslsigncode verify -CAfile "$cert" -in "$f" 2>&1) || die "$(basename "$f"): the signature does not verify:
$out"
    grep -q "Signature verification: ok" <<<"$out" || die "$(basename "$f"): no verified signature: $out"
    say "$(basename "$f"): signature verified"
  done
  exit 0
fi

args=(sign -h sha256 -n "Dravon K2600 Sidecar" -i "https://orbek.example/dravon-sidecar")
case $cert in
  *.pfx | *.p12) args+=(-pkcs12 "$cert") ;;
  *) args+=(-certs "$cert" -key "${DRAVON_SIGN_KEY:?DRAVON_SIGN_KEY names no key}") ;;
esac
[[ -z ${DRAVON_SIGN_PASS_FILE:-} ]] || args+=(-readpass "$DRAVON_SIGN_PASS_FILE")
[[ -z ${DRAVON_SIGN_TIMESTAMP:-} ]] || args+=(-ts "$DRAVON_SIGN_TIMESTAMP")
for f in "$@"; do
  [[ -f $f ]] || die "$f does not exist"
  # osslsigncode writes a new file; an old signature is replaced.
  osslsigncode remove-signature -in "$f" -out "$f.unsigned" >/dev/null 2>&1 || cp "$f" "$f.unsigned"
  osslsigncode "${args[@]}" -in "$f.unsigned" -out "$f.signed" >"$f.sign.log" 2>&1 ||
    { rm -f "$f.unsigned" "$f.signed"; die "$(basename "$f") could not be signed: $(cat "$f.sign.log")"; }
  mv "$f.signed" "$f"
  rm -f "$f.unsigned" "$f.sign.log"
  say "$(basename "$f") signed"
done
