#!/usr/bin/env bash
# Runs the one-machine commands of docs/scale-out.md as they are written, on free ports and in a
# throwaway directory, and checks what they promise: records through nginx from the edges, the
# same records on both edges as on the origin, and commands through nginx.
#   scale_out_test.sh SOURCE_DIR BIN_DIR
# Exit 77 (a skip) where redis-server, nginx or curl is missing.
set -uo pipefail
src=${1:?source dir}
bin=${2:?directory of orvanel_web_sim and orvanel_edge}
for tool in redis-server nginx curl python3; do
  command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || { echo "SKIP: no $tool"; exit 77; }
done
PATH=$PATH:/usr/sbin

tmp=$(mktemp -d)
chmod 755 "$tmp"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cleanup() {
  local p
  for p in $(jobs -p); do kill "$p" 2>/dev/null; done
  for f in "$tmp/run/nginx.pid" "$tmp/run/redis.pid"; do
    [[ -f $f ]] && kill "$(cat "$f")" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# The block that follows the marker line in the document.
block=$(awk '/scale_out_test.sh runs the block below/ {found = 1; next}
             found && /^```sh/ {inside = 1; next}
             inside && /^```/ {exit}
             inside {print}' "$src/docs/scale-out.md")
[[ -n $block ]] || { echo "FAIL: no command block in docs/scale-out.md"; exit 1; }

read -r redis origin edge1 edge2 front < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(5)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')

# The document's ports, paths and binaries, swapped for this run's.
swap() {
  sed -e "s|6390|$redis|g" -e "s|8080|$origin|g" -e "s|8081|$edge1|g" -e "s|8082|$edge2|g" \
    -e "s|8000|$front|g" -e "s|/tmp/orvanel-edges|$tmp/run|g" -e "s|build/release/|$bin/|g" \
    -e "s|\$PWD/deploy/nginx-edges.conf|$tmp/nginx-edges.conf|g"
}
swap <"$src/deploy/nginx-edges.conf" >"$tmp/nginx-edges.conf"
commands=$(swap <<<"$block")

cd "$src" || exit 1
eval "$commands"

get() { curl -s -m "${2:-3}" "$1"; }
deadline=$((SECONDS + 30))
until [[ $(get "http://127.0.0.1:$front/healthz") == ok ]]; do
  ((SECONDS < deadline)) || { fail "nothing healthy behind nginx within 30 s"; break; }
  sleep 0.2
done

# Through nginx: the stream with ids, led by the start-up record, from the origin's run.
stream=$(curl -s -N -m 3 "http://127.0.0.1:$front/events?ids=1")
grep -q '^: connected$' <<<"$stream" || fail "no stream through nginx: $stream"
grep -q '"notice":"system startup"' <<<"$stream" || fail "the stream through nginx lacks the start-up record"
run=$(curl -s -m 3 -D- -o /dev/null "http://127.0.0.1:$origin/api/history?limit=1" | tr -d '\r' |
  sed -n 's/^X-Last-Event-ID: \(.*\)-[0-9]*$/\1/Ip')
grep -q "^id: $run-1$" <<<"$stream" || fail "the stream through nginx does not carry the origin's run ($run)"

# Each edge and the origin hold the same records, byte for byte (the newest may differ by a
# record in flight, so the first ones are compared).
first() { curl -s -N -m 2 "http://127.0.0.1:$1/events" | grep '^data: ' | head -3; }
want=$(first "$origin")
[[ -n $want ]] || fail "the origin serves no records"
for e in "$edge1" "$edge2"; do
  [[ $(get "http://127.0.0.1:$e/healthz") == ok ]] || fail "edge :$e is not healthy"
  [[ $(first "$e") == "$want" ]] || fail "edge :$e serves other records than the origin"
done

# A command through nginx reaches the simulator.
reply=$(curl -s -m 5 -X POST -d '{"op":"PING","body":"doc"}' "http://127.0.0.1:$front/api/cmd")
[[ $reply == '{"queued":true}' ]] || fail "command through nginx: $reply"

((failures == 0)) && echo "PASS: the one-machine commands of docs/scale-out.md work"
exit $((failures > 0))
