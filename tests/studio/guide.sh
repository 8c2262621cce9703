#!/usr/bin/env bash
# docs/STUDIO.md from its first step, with a studio's names of its own (none
# of them the defaults or another test's): the publisher that step 1 built
# (given) makes the release key; a build is configured with the names and
# that key and builds the bootstrap, the publisher and the demo client; then
# walkthrough.sh publishes, serves, starts, renews, plays and checks with
# that build's programs. Run by the studio-walkthrough target: a configure
# and a build of its own take longer than the test suite's budget.
#
#   guide.sh SOURCE-DIR WORK-DIR PUBLISHER [JOBS]
set -euo pipefail

[ $# -ge 3 ] || { echo "usage: guide.sh SOURCE-DIR WORK-DIR PUBLISHER [JOBS]" >&2; exit 2; }
source_dir=$(cd "$1" && pwd)
work=$2
first_publisher=$3
jobs=${4:-8}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# The studio's names.
product=saltmarsh
channel=beta
key_id=saltmarsh-beta-2027-01
entrypoint="game/Saltmarsh.exe"
private_folder="Reedbank Games/Saltmarsh Beta"
exact_paths="LICENSE.txt;game/Saltmarsh.exe"
prefixes="content/;game/lib/"
# A free port of 127.0.0.1 for the release server (the build's base URL).
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base_path="/saltmarsh/beta/"

# Step 2: the release key, made by the publisher of step 1.
public_key=$("$first_publisher" keygen "$work/saltmarsh-release.pem")
[ "$("$first_publisher" pubkey "$work/saltmarsh-release.pem")" = "$public_key" ]

# Step 3: the build, configured with the studio's names and key.
build="$work/build"
cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVARIS_BUILD_TESTS=OFF \
  -DKELVARIS_PUBLIC_KEY_HEX="$public_key" \
  -DKELVARIS_BASE_URL="http://127.0.0.1:$port$base_path" -DKELVARIS_TEST_LOOPBACK_HTTP=ON \
  -DKELVARIS_PRODUCT="$product" -DKELVARIS_CHANNEL="$channel" -DKELVARIS_KEY_ID="$key_id" \
  -DKELVARIS_ENTRYPOINT="$entrypoint" -DKELVARIS_PRIVATE_FOLDER="$private_folder" \
  -DKELVARIS_EXACT_PATHS="$exact_paths" -DKELVARIS_PATH_PREFIXES="$prefixes" \
  -DKELVARIS_BOOTSTRAP_PATH="game/lib/saltmarsh-launcher.exe" \
  -DKELVARIS_LAUNCHER_VERSION=2 >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target kelvaris-bootstrap kelvaris-publish kelvaris-demo-client \
  >"$work/build.log" 2>&1 || { tail -n 50 "$work/build.log" >&2; exit 1; }
publisher="$build/tools-src/kelvaris-publish"
"$publisher" --help | tail -n 1 | grep -qF "product $product, channel $channel, key id $key_id" ||
  { echo "guide: the publisher does not sign for the studio's names" >&2; exit 1; }

# Steps 4 to 7 with the demo client as the game.
bash "$source_dir/tests/studio/walkthrough.sh" --publisher "$publisher" \
  --bootstrap "$build/tools-src/kelvaris-bootstrap" --key "$work/saltmarsh-release.pem" \
  --key-id "$key_id" --base-path "$base_path" --port "$port" \
  --private-folder "$private_folder" --entrypoint "$entrypoint" \
  --client "$build/demo-client/$entrypoint" --data content/notes.txt --work "$work/run"
