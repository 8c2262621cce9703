#!/bin/sh
# Runs the HTTPS fetch tests on Linux: the test program (second argument,
# further arguments passed on) against the server of the fixture folder (first
# argument, made by https_fixture.py). The fixture's test CA is trusted through
# the default trust store without changing the machine: inside a private mount
# namespace it is bind-mounted over /etc/ssl/certs/ca-certificates.crt, so the
# library's own trust settings are the ones tested. The mount ends with the
# namespace. Needs root and unshare, and fails if either is missing.
set -eu

fail() {
    echo "run_https_tests: $*" >&2
    exit 1
}

[ $# -ge 2 ] || fail "usage: run_https_tests.sh FIXTURE-FOLDER TEST-PROGRAM [ARGUMENTS...]"
fixture=$1
tests=$2
shift 2
[ -x "$tests" ] || fail "no test program at $tests"
[ -f "$fixture/server" ] || fail "no server described in $fixture (https_fixture.py start makes it)"
[ "$(id -u)" = 0 ] || fail "must run as root: the test CA is mounted over the trust store in a private mount namespace"
command -v unshare >/dev/null 2>&1 || fail "unshare is missing"
[ -f /etc/ssl/certs/ca-certificates.crt ] || fail "/etc/ssl/certs/ca-certificates.crt is missing"

status=0
KELVARIS_HTTPS_FIXTURE=$fixture unshare -m sh -c '
    mount --make-rprivate / || exit 1
    mount --bind "$1" /etc/ssl/certs/ca-certificates.crt || exit 1
    shift
    exec "$@"
' sh "$fixture/tls/test-ca.crt" "$tests" "$@" || status=$?
[ "$status" = 0 ] || echo "run_https_tests: failed with status $status" >&2
exit "$status"
