#!/usr/bin/env bash
# docs/KEYS.md with every command as written: its shell blocks run in order
# in a work folder that stands for the studio's machines (/offline, /secure
# and /srv below it; build-keys/ is the publisher given, build/ a build of
# docs/STUDIO.md's names configured with the root that the guide's
# root-init writes). Release 1 is published as docs/STUDIO.md step 4 does,
# the tree is served on 127.0.0.1, and a player follows along: each release
# of a new key installs once its root is out, and a release of the stolen
# key is refused, also where the player holds it. Run by the
# keys-walkthrough target: a configure and a build of its own.
#
#   keys.sh SOURCE-DIR WORK-DIR PUBLISHER [JOBS]
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: keys.sh SOURCE-DIR WORK-DIR PUBLISHER [JOBS]" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
work=$2
first_publisher=$3
jobs=${4:-8}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() { echo "keys: $*" >&2; exit 1; }

mkdir -p "$work/offline" "$work/secure" "$work/srv/kelvaris/client-updates/live" \
  "$work/build-keys/tools-src" "$work/home"
ln -s "$first_publisher" "$work/build-keys/tools-src/kelvaris-publish"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export HOME="$work/home" XDG_DATA_HOME="$work/player-data"
store="$XDG_DATA_HOME/Harbor Lights/Tidewright"
build="$work/build"

# docs/STUDIO.md step 2: the release key.
"$first_publisher" keygen "$work/secure/tidewright-live.pem" >"$work/release-key.hex"

# docs/STUDIO.md step 3 with the guide's root, and step 4: release 1.
configure_build() {
  cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARIS_BUILD_TESTS=OFF \
    -DKELVARIS_PUBLIC_KEY_HEX="$(cat "$work/release-key.hex")" \
    -DKELVARIS_BASE_URL="http://127.0.0.1:$port/client-updates/live/" -DKELVARIS_TEST_LOOPBACK_HTTP=ON \
    -DKELVARIS_PRODUCT=tidewright -DKELVARIS_CHANNEL=live -DKELVARIS_KEY_ID=tidewright-live-2027 \
    -DKELVARIS_ENTRYPOINT=bin/Tidewright.exe -DKELVARIS_PRIVATE_FOLDER="Harbor Lights/Tidewright" \
    -DKELVARIS_EXACT_PATHS="LICENSE.txt;README.txt" -DKELVARIS_PATH_PREFIXES="bin/;assets/;licenses/" \
    -DKELVARIS_TRUST_ROOT_FILE="$work/tidewright-root-1" >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
  cmake --build "$build" -j"$jobs" --target kelvaris-bootstrap kelvaris-publish kelvaris-demo-client \
    >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log" >&2; exit 1; }
  mkdir -p "$work/payload/bin"
  cp "$build/demo-client/bin/Tidewright.exe" "$work/payload/bin/Tidewright.exe"
  echo "Tidewright" >"$work/payload/README.txt"
  "$build/tools-src/kelvaris-publish" publish "$work/payload" "$work/secure/tidewright-live.pem" \
    tidewright-live-2027 1 "$work/srv/kelvaris/client-updates/live" >/dev/null
}

# The player: fetch, expecting the first line it prints.
player() {
  local command=$1 expected=$2 got
  got=$("$build/tools-src/kelvaris-bootstrap" "$command" "$store" 2>&1 | head -n 1) || true
  [[ "$got" == "$expected"* ]] || fail "$command after block $block said '$got', not '$expected'"
}

server_pid=""
trap '[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true' EXIT
serve() {
  python3 -m http.server --bind 127.0.0.1 "$port" --directory "$work/srv/kelvaris" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return
    sleep 0.1
  done
  fail "the release server did not start"
}

# The guide's shell blocks, each a file, the studio's absolute folders moved
# into the work folder.
awk -v dir="$work/blocks" 'BEGIN { system("mkdir -p " dir) }
  /^ *```sh$/ { n++; inside = 1; next }
  /^ *```$/ { inside = 0; next }
  inside { sub(/^   /, ""); print > (dir "/" sprintf("%02d", n) ".sh") }' "$source_dir/docs/KEYS.md"
cd "$work"
for file in "$work"/blocks/*.sh; do
  block=$(basename "$file" .sh)
  sed -i -e "s|/offline/|$work/offline/|g" -e "s|/secure/|$work/secure/|g" \
    -e "s|/srv/kelvaris|$work/srv/kelvaris|g" "$file"
  if grep -q '^cmake ' "$file"; then
    # The configure of step 3 with the root; "..." stands for its settings.
    grep -q -- '-DKELVARIS_TRUST_ROOT_FILE=$PWD/tidewright-root-1' "$file" ||
      fail "block $block configures no root"
    configure_build
    serve
    player fetch "OK release=1"
    continue
  fi
  output=$(bash -euo pipefail "$file" 2>&1) || fail "block $block failed: $output"
  # What a player sees after the steps that change what it trusts.
  case "$(cat "$file")" in
    *"renew $work/secure/tidewright-live-2028.pem"*) player fetch "OK release=2" ;;
    *"root-publish"*"tidewright-root-4.root-b.sig"*)
      player fetch "REJECT bad_signature"
      player active "REJECT key_revoked" ;;
    *"renew $work/secure/tidewright-live-2028b.pem"*) player fetch "OK release=3" ;;
    *"root-check"*) grep -q '^CHECKED root=5$' <<<"$output" || fail "root-check said: $output" ;;
  esac
done
[ -n "$server_pid" ] || fail "the guide configured no build"
player fetch "OK release=3"
grep -q "^version	5$" "$store/trust-root-v1" || fail "the player did not keep root 5"
echo "keys: every command of docs/KEYS.md ran; the player followed 5 roots and refused the stolen key"
