#!/usr/bin/env bash
# docs/STUDIO.md from publishing on, with a studio's own names: publish
# release 1, serve it with docs/nginx-release-server.conf (a plain-HTTP listen
# on 127.0.0.1 in place of its TLS lines, made here), check every kind of
# resource's cache headers, start as a player, renew at day 29, play at day 31
# with no release file sent again (requests and bytes counted in nginx's
# access log), and check the served tree inside and outside the warning
# window. The clock is moved with faketime (the programs' own time; nginx's
# stays).
#
#   walkthrough.sh --publisher P --bootstrap B --key KEYFILE --key-id ID
#                  --base-path /PATH/ --port PORT --private-folder A/B
#                  --entrypoint PATH --client FILE --data PATH --work DIR
#                  [--lock FILE]
#
# The bootstrap's compiled base URL must be http://127.0.0.1:PORT/PATH/, and
# its key and names those the publisher signs with. --client is copied to the
# entrypoint's path; --data is a release path the policy allows, where a text
# that compresses is written. --lock names a file held (flock) while the port is used.
# Needs /usr/sbin/nginx, curl, faketime and flock.
set -euo pipefail

fail() { echo "walkthrough: $*" >&2; exit 1; }

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
conf="$source_dir/docs/nginx-release-server.conf"
lock=""
while [ $# -gt 0 ]; do
  case "$1" in
    --publisher) publisher=$2 ;;
    --bootstrap) bootstrap=$2 ;;
    --key) key=$2 ;;
    --key-id) key_id=$2 ;;
    --base-path) base_path=$2 ;;
    --port) port=$2 ;;
    --private-folder) private_folder=$2 ;;
    --entrypoint) entrypoint=$2 ;;
    --client) client=$2 ;;
    --data) data=$2 ;;
    --work) work=$2 ;;
    --lock) lock=$2 ;;
    *) fail "unknown argument $1" ;;
  esac
  shift 2
done
for tool in /usr/sbin/nginx curl faketime flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing"
done

if [ -n "$lock" ] && [ -z "${WALKTHROUGH_LOCKED:-}" ]; then
  exec env WALKTHROUGH_LOCKED=1 flock "$lock" bash "$0" --publisher "$publisher" \
    --bootstrap "$bootstrap" --key "$key" --key-id "$key_id" --base-path "$base_path" \
    --port "$port" --private-folder "$private_folder" --entrypoint "$entrypoint" \
    --client "$client" --data "$data" --work "$work"
fi

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
root="$work/www"
outdir="$root${base_path%/}"
base_url="http://127.0.0.1:$port$base_path"
export XDG_DATA_HOME="$work/player-data" HOME="$work/home"
store="$XDG_DATA_HOME/$private_folder"
mkdir -p "$HOME" "$outdir"
echo "not part of a release" >"$root/stray.txt"

nginx_pid=""
stop_server() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=""
  fi
}
trap stop_server EXIT

# Runs a program at an offset from today's date (faketime's "+29d").
at_day() {
  local day=$1
  shift
  faketime -f "+${day}d" "$@"
}

# --- The sample server block, as the guide serves it ------------------------
# Its TLS form parses and loads a certificate (a throwaway one in place of
# the placeholder paths); the test serves its plain-HTTP form.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=updates.example.com -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null
grep -q '^    listen 443 ssl http2;$' "$conf" || fail "the server block has no 'listen 443 ssl http2;'"
grep -q '^    root /srv/kelvaris;$' "$conf" || fail "the server block has no 'root /srv/kelvaris;'"
mkdir -p "$work/nginx/logs"
sed -e "s|/etc/ssl/kelvaris/updates.example.com.fullchain.pem|$work/tls.crt|" \
    -e "s|/etc/ssl/kelvaris/updates.example.com.key|$work/tls.key|" \
    -e "s|listen 443 |listen 127.0.0.1:$port |" -e '/listen \[::\]:443/d' \
    "$conf" >"$work/nginx/tls-block.conf"
sed -e "s|^    listen 443 ssl http2;$|    listen 127.0.0.1:$port;|" -e '/listen \[::\]:443/d' \
    -e '/^    ssl_/d' -e "s|^    root /srv/kelvaris;$|    root $root;|" \
    "$conf" >"$work/nginx/http-block.conf"
write_nginx_conf() {
  cat >"$work/nginx/$1" <<EOF
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  log_format requests '\$status \$body_bytes_sent \$request_uri';
  access_log $work/nginx/access.log requests;
  client_body_temp_path $work/nginx/client_body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  include $work/nginx/$2;
}
EOF
}
write_nginx_conf tls.conf tls-block.conf
write_nginx_conf http.conf http-block.conf
/usr/sbin/nginx -t -q -p "$work/nginx/" -c "$work/nginx/tls.conf" ||
  fail "nginx refuses the TLS server block"

# --- Publish release 1 -------------------------------------------------------
payload="$work/payload"
mkdir -p "$payload/$(dirname "$entrypoint")"
cp "$client" "$payload/$entrypoint"
chmod 0755 "$payload/$entrypoint"
# A data file that compresses, so that the tree has a compressed form too.
mkdir -p "$payload/$(dirname "$data")"
for _ in $(seq 1 400); do echo "level one: the harbour at dawn"; done >"$payload/$data"
published=$("$publisher" publish "$payload" "$key" "$key_id" 1 "$outdir")
grep -q '^PUBLISHED release=1 manifest=' <<<"$published" || fail "publish said: $published"
grep -Eq '^EXPIRES [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$' <<<"$published" ||
  fail "publish printed no EXPIRES line: $published"
digest1=$(sha256sum "$outdir/release.manifest" | cut -d' ' -f1)
# A trust root beside it (docs/KEYS.md), for its cache headers: this build
# has no root file, so its players ask for none.
"$publisher" root-next "$outdir" "$work/root-2" >/dev/null
"$publisher" root-sign "$work/root-2" "$key" "$key_id" "$work/root-2.sig" >/dev/null
"$publisher" root-publish "$outdir" "$work/root-2" "$work/root-2.sig" >/dev/null

# --- Serve it ----------------------------------------------------------------
/usr/sbin/nginx -p "$work/nginx/" -c "$work/nginx/http.conf" &
nginx_pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  kill -0 "$nginx_pid" 2>/dev/null || { cat "$work/nginx/error.log" >&2; fail "nginx did not start"; }
  sleep 0.1
done

# --- The cache headers of each kind of resource ------------------------------
url_path() { # a release path with its spaces escaped
  printf '%s' "$1" | sed 's/ /%20/g'
}
compressed=$(cd "$outdir" && ls compressed | head -n 1)
[ -n "$compressed" ] || fail "the tree has no compressed form"
fixed="public, max-age=60"
immutable="public, max-age=31536000, immutable"
etag=$(curl -s -o /dev/null -D - "${base_url}release.manifest" | tr -d '\r' |
  sed -n 's/^[Ee][Tt]ag: //p')
# path | request headers | status | Cache-Control
cases=(
  "release.manifest||200|$fixed"
  "release.signature||200|$fixed"
  "release.manifest|If-None-Match: $etag|304|$fixed"
  "signatures/$digest1||200|$immutable"
  "releases/1-$digest1/$(url_path "$entrypoint")||200|$immutable"
  "releases/1-$digest1/$(url_path "$entrypoint")|Range: bytes=0-3|206|$immutable"
  "hints/$digest1||200|$immutable"
  "compressed/$compressed||200|$immutable"
  # A signature or hint file not (yet) there is kept by no cache.
  "signatures/$(printf '0%.0s' $(seq 1 64))||404|no-store"
  "hints/$(printf 'f%.0s' $(seq 1 64))||404|no-store"
  # A root is immutable; the next one, not yet there, is kept briefly.
  "roots/2||200|$immutable"
  "roots/2.signatures||200|$immutable"
  "roots/3||404|public, max-age=60"
  # Nothing outside a release tree is served.
  "$(sed 's|[^/]*/|../|g' <<<"${base_path#/}")stray.txt||404|no-store"
)
for row in "${cases[@]}"; do
  IFS='|' read -r path header status control <<<"$row"
  arguments=(-s -o /dev/null -D - --path-as-is)
  [ -z "$header" ] || arguments+=(-H "$header")
  response=$(curl "${arguments[@]}" "$base_url$path" | tr -d '\r')
  got_status=$(head -n 1 <<<"$response" | cut -d' ' -f2)
  got_control=$(sed -n 's/^[Cc]ache-[Cc]ontrol: //p' <<<"$response")
  [ "$got_status" = "$status" ] && [ "$got_control" = "$control" ] ||
    fail "$path ($header): status $got_status, Cache-Control '$got_control'; wanted $status, '$control'"
done
# The manifest is revalidated by its strong ETag and its Last-Modified.
[[ "$etag" == \"* ]] || fail "release.manifest has no strong ETag: '$etag'"
curl -s -o /dev/null -D - "${base_url}release.manifest" | grep -qi '^last-modified: ' ||
  fail "release.manifest has no Last-Modified"

requests_so_far() { wc -l <"$work/nginx/access.log"; }
requests_since() { tail -n "+$(( $1 + 1 ))" "$work/nginx/access.log"; }

# --- A player starts the game: release 1 is installed and launched -----------
receipt1="OK release=1 manifest=$digest1"
mark=$(requests_so_far)
started=$("$bootstrap" start </dev/null) || fail "start at day 0 failed: $started"
[ "$(head -n 1 <<<"$started")" = "$receipt1" ] || fail "start at day 0 said: $started"
requests_since "$mark" | grep -q -e " ${base_path}releases/1-" -e " ${base_path}compressed/" ||
  fail "start at day 0 downloaded no release file"

# Without a renewal the game would not start at day 31, and the check says so.
cp -a "$XDG_DATA_HOME" "$work/unrenewed-data"
rc=0
late=$(XDG_DATA_HOME="$work/unrenewed-data" at_day 31 "$bootstrap" start </dev/null 2>&1) || rc=$?
[ "$rc" = 2 ] && [ "$late" = "REJECT manifest_time" ] ||
  fail "an expired release at day 31 gave exit $rc: $late"
rc=0
late=$(at_day 31 "$publisher" check "$outdir" 2>&1) || rc=$?
[ "$rc" = 2 ] && grep -q '^REJECT manifest_time$' <<<"$late" ||
  fail "check of an expired tree at day 31 gave exit $rc: $late"

# --- Renew at day 29 (the weekly job, late), check the served tree -----------
renewed=$(at_day 29 "$publisher" renew "$key" "$key_id" "$outdir")
grep -q '^PUBLISHED release=2 manifest=' <<<"$renewed" || fail "renew said: $renewed"
grep -q '^EXPIRES ' <<<"$renewed" || fail "renew printed no EXPIRES line: $renewed"
digest2=$(sha256sum "$outdir/release.manifest" | cut -d' ' -f1)
checked=$(at_day 29 "$publisher" check "$base_url" --warn-days 7) ||
  fail "check at day 29 after the renewal failed: $checked"
grep -q "^CHECKED release=2 manifest=$digest2$" <<<"$checked" || fail "check said: $checked"
# Renewed at day 29 for 30 days: at day 55 fewer than 7 days are left.
rc=0
soon=$(at_day 55 "$publisher" check "$base_url" --warn-days 7 2>&1) || rc=$?
[ "$rc" = 2 ] && grep -q '^REJECT expires_soon$' <<<"$soon" ||
  fail "check at day 55 gave exit $rc: $soon"

# --- Play at day 31: only the manifest and its signature travel -------------
mark=$(requests_so_far)
started=$(at_day 31 "$bootstrap" start </dev/null) || fail "start at day 31 failed: $started"
[ "$(head -n 1 <<<"$started")" = "OK release=2 manifest=$digest2" ] ||
  fail "start at day 31 said: $started"
sent=$(requests_since "$mark")
expected_bytes=$(( $(stat -c %s "$outdir/release.manifest") + $(stat -c %s "$outdir/signatures/$digest2") ))
got_bytes=$(awk '{ sum += $2 } END { print sum + 0 }' <<<"$sent")
grep -v -e " ${base_path}release.manifest$" -e " ${base_path}signatures/$digest2$" <<<"$sent" &&
  fail "start at day 31 asked for more than the manifest and its signature: $sent"
[ "$got_bytes" = "$expected_bytes" ] ||
  fail "start at day 31 was sent $got_bytes bytes, not the $expected_bytes of manifest and signature: $sent"
# Every file of release 2 is release 1's, linked in the store.
[ "$(stat -c %i "$store/releases/2-$digest2/$entrypoint")" = \
  "$(stat -c %i "$store/releases/1-$digest1/$entrypoint")" ] ||
  fail "the entrypoint of release 2 is not release 1's file"

echo "walkthrough: release 1 published, served, started; renewed at day 29, played at day 31 with $got_bytes bytes sent"
