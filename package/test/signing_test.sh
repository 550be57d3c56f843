#!/usr/bin/env bash
# signing_test.sh <source dir> <build dir> <verify_trust.exe> <unsigned service.exe or ->
#                 <version> <product name> <description> <company name> <copyright>
# Signing as the build does it, with a throw-away certificate made here: a
# self-signed root and a leaf for code signing, in a PKCS#12 file with a
# password. The project is configured in <build dir> (its own, kept between
# runs so that a rerun only links and signs again) with -DSIGN_PKCS12, and
# the package built there with the password in the environment. Then:
#  1. the executable and the package verify with osslsigncode against that
#     root, and the package holds the signed executable;
#  2. a changed byte in a copy of the executable fails verification;
#  3. WinVerifyTrust (under Wine here) finds the signature present and
#     intact, signed by the leaf, its chain ending in an untrusted root; the
#     changed copy gives TRUST_E_BAD_DIGEST, an unsigned file
#     TRUST_E_NOSIGNATURE;
#  4. the password is nowhere in the build tree, in the verbose build output
#     or on osslsigncode's command lines (it runs behind a stand-in that
#     writes them down), and no password file is left; each signing asks for
#     SHA-256, and none for a timestamp;
#  5. the allowed program is left unsigned, its digest that of the file;
#     a build without a certificate (the one given, unless -) signs nothing;
#  6. the version resource names the company and the copyright;
#  7. the signed package installs, upgrades and uninstalls (msi_test.sh);
#  8. without the password in the environment the build fails and leaves no
#     unsigned executable; a timestamp URL given is passed on (none answers
#     here, so signing fails).
set -uo pipefail
src=$1 build=$2 verify_trust=$3 unsigned_exe=$4 version=$5 product=$6 description=$7 company=$8 copyright=$9
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passes=0
log() { echo "[$(date +%T)] $*"; }
check() {  # check <description> <command...>
  local what=$1; shift
  if "$@"; then passes=$((passes + 1)); log "ok: $what"
  else failures=$((failures + 1)); log "FAIL: $what"; fi
}
fails() { ! "$@"; }
# says <text> <file>: the file holds the text, however CMake wrapped its lines.
says() { tr '\n' ' ' <"$2" | tr -s ' ' | grep -qF "$1"; }

# --- the throw-away certificate ---------------------------------------------
certs="$work/certs"
mkdir -p "$certs"
password="throw away $(openssl rand -hex 12)"
make_certificates() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestova Test Root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$certs/root.key" -out "$certs/root.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Kestova Test Signer/O=$company" \
      -keyout "$certs/leaf.key" -out "$certs/leaf.csr" &&
    printf '%s\n' 'basicConstraints=critical,CA:FALSE' 'keyUsage=critical,digitalSignature' \
      'extendedKeyUsage=codeSigning' >"$certs/leaf.ext" &&
    openssl x509 -req -days 2 -in "$certs/leaf.csr" -CA "$certs/root.pem" -CAkey "$certs/root.key" \
      -CAcreateserial -extfile "$certs/leaf.ext" -out "$certs/leaf.pem" &&
    PASSWORD=$password openssl pkcs12 -export -inkey "$certs/leaf.key" -in "$certs/leaf.pem" \
      -certfile "$certs/root.pem" -passout env:PASSWORD -out "$certs/signer.p12"
}
make_certificates >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log"; exit 1; }
p12="$build.p12"  # one path from run to run: the cache keeps it
cp "$certs/signer.p12" "$p12"

# --- configure and build, signed ----------------------------------------------
# osslsigncode behind a stand-in that writes down each command line it is
# given, one argument a line, before it runs the real one.
arguments="$work/osslsigncode.args"
cat >"$work/osslsigncode" <<EOF
#!/usr/bin/env bash
{ printf '%s\n' "\$@"; echo '--- end'; } >>"$arguments"
exec $(command -v osslsigncode) "\$@"
EOF
chmod +x "$work/osslsigncode"
configure() {  # configure [extra cache settings...]: the build number of the build that runs the test
  (cd "$src" && cmake --preset windows -B "$build" -DBUILD_TESTING=OFF -DKESTOVA_BUILD_NUMBER="${version##*.}" \
    -DSIGN_PKCS12="$p12" \
    -DSIGN_PASSWORD_ENV=KESTOVA_SIGN_PASSWORD -DSIGN_TIMESTAMP_URL= -DKESTOVA_OSSLSIGNCODE="$work/osslsigncode" \
    "$@") >>"$work/configure.log" 2>&1
}
build_package() {  # build_package <log>: the package target, every command line in the log
  cmake --build "$build" --target msi -j2 --verbose >"$1" 2>&1
}
log "configuring and building in $build"
configure || { cat "$work/configure.log"; exit 1; }
KESTOVA_SIGN_PASSWORD=$password build_package "$work/build.log" || { tail -n 60 "$work/build.log"; exit 1; }
log "built"
exe="$build/KestovaNetHelperService.exe"
msi="$build/KestovaNetHelperService-$version-x64.msi"
demo="$build/demo/kestova_demo_child.exe"

# --- 1: osslsigncode verifies both against the throw-away root -----------------
verifies() { osslsigncode verify -CAfile "$certs/root.pem" -in "$1" >"$work/verify.log" 2>&1; }
signed_by_leaf() { verifies "$1" && grep -q "Subject: /CN=Kestova Test Signer/O=$company" "$work/verify.log"; }
check "the executable verifies" verifies "$exe"
check "  signed by the leaf" signed_by_leaf "$exe"
check "  with a SHA-256 digest" grep -q 'Message digest algorithm *: SHA256' "$work/verify.log"
check "the package verifies" verifies "$msi"
check "  signed by the leaf" signed_by_leaf "$msi"
check "  with a SHA-256 digest" grep -q 'Message digest algorithm *: SHA256' "$work/verify.log"
mkdir -p "$work/extracted"
(cd "$work/extracted" && msiextract "$msi" >/dev/null 2>&1)
in_package=$(find "$work/extracted" -name KestovaNetHelperService.exe | head -n1)
check "the package holds the signed executable" cmp -s "$exe" "$in_package"

# --- 2: a changed byte ---------------------------------------------------------
tampered="$work/tampered.exe"
cp "$exe" "$tampered"
# One byte of the code, well inside the image the signature's digest covers.
offset=$(($(stat -c %s "$exe") / 3))
byte=$(od -An -tu1 -j "$offset" -N1 "$exe" | tr -d ' ')
printf "\\$(printf %03o $(((byte + 1) % 256)))" | dd of="$tampered" bs=1 seek="$offset" conv=notrunc 2>/dev/null
check "the changed copy differs in one byte" [ "$(cmp -l "$exe" "$tampered" | wc -l)" = 1 ]
check "the changed copy fails verification" fails verifies "$tampered"
check "  on its digest" grep -q 'MISMATCH' "$work/verify.log"

# --- 3: WinVerifyTrust -----------------------------------------------------------
trust() {  # trust <file>: verify_trust's line for the file
  wine "$verify_trust" "$(winepath -w "$1" 2>/dev/null)" 2>/dev/null | tr -d '\r'
}
CERT_E_UNTRUSTEDROOT=0x800B0109 TRUST_E_BAD_DIGEST=0x80096010 TRUST_E_NOSIGNATURE=0x800B0100
CERT_TRUST_IS_UNTRUSTED_ROOT=0x20
# Windows refuses the throw-away root with CERT_E_UNTRUSTEDROOT; Wine's
# Authenticode policy lets an untrusted root pass (0). Either way the chain
# of the signer must end in the untrusted root.
present_and_intact() {  # present_and_intact <verify_trust line>
  local result chain signer
  read -r result chain signer <<<"$1"
  { [ "$result" = "$CERT_E_UNTRUSTEDROOT" ] || [ "$result" = 0x00000000 ]; } &&
    [ "$chain" != - ] && (((chain & CERT_TRUST_IS_UNTRUSTED_ROOT) != 0)) &&
    [ "$signer" = "Kestova Test Signer" ]
}
result_is() { [ "${2%% *}" = "$1" ]; }  # result_is <HRESULT> <verify_trust line>
line=$(trust "$exe")
check "WinVerifyTrust: the executable's signature is present and intact ($line)" present_and_intact "$line"
line=$(trust "$msi")
check "WinVerifyTrust: the package's signature is present and intact ($line)" present_and_intact "$line"
line=$(trust "$tampered")
check "WinVerifyTrust: the changed copy gives TRUST_E_BAD_DIGEST ($line)" result_is "$TRUST_E_BAD_DIGEST" "$line"
line=$(trust "$demo")
check "WinVerifyTrust: an unsigned file gives TRUST_E_NOSIGNATURE ($line)" result_is "$TRUST_E_NOSIGNATURE" "$line"

# --- 4: the password stays out --------------------------------------------------
check "the password is not in the verbose build output" fails grep -qF "$password" "$work/build.log"
check "the password is not in the configure output" fails grep -qF "$password" "$work/configure.log"
check "the password is in no file of the build tree" fails grep -rqF "$password" "$build"
check "no password file is left" [ -z "$(find "$build" -name '*.signing')" ]
check "osslsigncode ran twice, for the executable and the package" [ "$(grep -c '^--- end$' "$arguments")" = 2 ]
check "  the password on neither command line" fails grep -qF "$password" "$arguments"
check "  SHA-256 asked for on each" [ "$(grep -A1 -x -- -h "$arguments" | grep -cx sha256)" = 2 ]
check "  no timestamp asked for, none being given" fails grep -qx -e -ts -e -t "$arguments"

# --- 5: what is not signed ------------------------------------------------------
has_signature() { osslsigncode extract-signature -in "$1" -out "$work/signature.der" >/dev/null 2>&1; }
digest=$(tr -d '"\n' <"$build/generated/allowed_digest.inc")
check "the allowed program is not signed" fails has_signature "$demo"
check "  and its digest is that of the file" [ "$digest" = "$(sha256sum "$demo" | cut -d' ' -f1)" ]
if [ "$unsigned_exe" != - ]; then
  check "a build without a certificate signs nothing" fails has_signature "$unsigned_exe"
fi

# --- 6: the version resource --------------------------------------------------
# The resource's strings are UTF-16: each key, then its value.
version_value() { strings -e l "$exe" | grep -A1 -xF "$1" | sed -n 2p; }
check "the version resource names the company" [ "$(version_value CompanyName)" = "$company" ]
check "the version resource names the copyright" [ "$(version_value LegalCopyright)" = "$copyright" ]

# --- 7: the signed package under msiexec ---------------------------------------
log "the signed package under msiexec"
bash "$here/msi_test.sh" "$msi" "$src/package/build_msi.cmake" "$src/package/KestovaNetHelperService.wxs" \
  "$exe" "$demo" "$build/generated/allowed_digest.inc" "$version" "$product" "$description" "$company" \
  >"$work/msi_test.log" 2>&1
msi_test_status=$?
check "the signed package installs, upgrades and uninstalls" [ $msi_test_status = 0 ]
[ $msi_test_status = 0 ] || cat "$work/msi_test.log"

# --- 8: signing that cannot be done -------------------------------------------
# A changed certificate file links the executable again.
touch "$p12"
env -u KESTOVA_SIGN_PASSWORD cmake --build "$build" --target msi -j2 >"$work/no_password.log" 2>&1
check "without the password the build fails" [ $? != 0 ]
check "  naming the variable to set" says 'set the environment variable KESTOVA_SIGN_PASSWORD' "$work/no_password.log"
check "  and leaves no unsigned executable" [ ! -e "$exe" ]
configure -DSIGN_TIMESTAMP_URL=http://127.0.0.1:9/ || cat "$work/configure.log"
KESTOVA_SIGN_PASSWORD=$password build_package "$work/timestamp.log"
check "a timestamp server that does not answer fails the signing" [ $? != 0 ]
check "  having been asked" says 'Connecting to http://127.0.0.1:9/' "$work/timestamp.log"
check "  the URL passed on" grep -qx 'http://127.0.0.1:9/' <(grep -A1 -x -- -ts "$arguments")
check "  and the password is not in the verbose build output" fails grep -qF "$password" "$work/timestamp.log"

echo "signing test: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
