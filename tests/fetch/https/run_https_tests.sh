#!/bin/sh
# Runs the HTTPS fetch tests (the program given as the first argument, further
# arguments passed on) against certificates from a test CA made here with
# openssl. The test CA is trusted through the default trust store without
# changing the machine: inside a private mount namespace a bundle holding only
# the test CA is bind-mounted over /etc/ssl/certs/ca-certificates.crt. The
# mount ends with the namespace; the certificates are removed on every exit.
# Needs root, unshare, openssl and /usr/sbin/nginx, and fails if any is missing.
set -eu

fail() {
    echo "run_https_tests: $*" >&2
    exit 1
}

[ $# -ge 1 ] || fail "usage: run_https_tests.sh TEST-PROGRAM [ARGUMENTS...]"
tests=$1
shift
[ -x "$tests" ] || fail "no test program at $tests"
[ "$(id -u)" = 0 ] || fail "must run as root: the test CA is mounted over the trust store in a private mount namespace"
command -v unshare >/dev/null 2>&1 || fail "unshare is missing"
command -v openssl >/dev/null 2>&1 || fail "openssl is missing"
[ -x /usr/sbin/nginx ] || fail "/usr/sbin/nginx is missing (Debian package nginx-light)"
[ -f /etc/ssl/certs/ca-certificates.crt ] || fail "/etc/ssl/certs/ca-certificates.crt is missing"

tls=$(mktemp -d "${TMPDIR:-/tmp}/kelvaris-tls-XXXXXX")
trap 'rm -rf "$tls"' EXIT
trap 'exit 1' HUP INT TERM

# ca NAME: a self-signed certificate authority NAME.crt / NAME.key.
ca() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$tls/$1.key" -out "$tls/$1.crt" -days 2 -subj "/CN=kelvaris test $1" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# leaf NAME CA SAN: a server certificate NAME.crt / NAME.key issued by CA.
leaf() {
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$tls/$1.key" -out "$tls/$1.csr" -subj "/CN=kelvaris test $1" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$3" >"$tls/$1.ext"
    openssl x509 -req -in "$tls/$1.csr" -CA "$tls/$2.crt" -CAkey "$tls/$2.key" \
        -set_serial "0x$(openssl rand -hex 8)" -days 2 -extfile "$tls/$1.ext" \
        -out "$tls/$1.crt" 2>/dev/null
}

ca test-ca || fail "openssl could not make the test CA"
ca rogue-ca || fail "openssl could not make the second CA"
leaf trusted test-ca "IP:127.0.0.1" || fail "openssl could not issue a certificate"
leaf other-host test-ca "DNS:other.example" || fail "openssl could not issue a certificate"
leaf untrusted rogue-ca "IP:127.0.0.1" || fail "openssl could not issue a certificate"
cp "$tls/test-ca.crt" "$tls/bundle.crt"

status=0
KELVARIS_TLS_DIR=$tls unshare -m sh -c '
    mount --make-rprivate / || exit 1
    mount --bind "$1" /etc/ssl/certs/ca-certificates.crt || exit 1
    shift
    exec "$@"
' sh "$tls/bundle.crt" "$tests" "$@" || status=$?
[ "$status" = 0 ] || echo "run_https_tests: failed with status $status" >&2
exit "$status"
