#!/usr/bin/env bash
# Runs the README's run command (scripts/run.sh) on the given port, waits until the server
# streams ": connected" and the start-up record on /events, then stops it. Meant for a fresh
# Debian 12 root, where nothing but bash and coreutils can be assumed: the stream is read
# through bash's /dev/tcp.
#   .ci/check-run-command.sh PORT [SECONDS]   (SECONDS: how long install + build may take)
set -uo pipefail
port=${1:?usage: check-run-command.sh PORT [SECONDS]}
limit=${2:-1200}
cd "$(dirname "$0")/.."

log=$(mktemp)
scripts/run.sh --port "$port" >"$log" 2>&1 &
pid=$!
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }
trap stop EXIT

start=$SECONDS
got=""
while ((SECONDS - start < limit)); do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "run command ended before the server answered:"
    tail -n 30 "$log"
    exit 1
  fi
  if { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null; then
    printf 'GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n' >&3
    # The head, ": connected" and the replayed window arrive at once; 2 s is plenty on loopback.
    got=$(timeout 2 cat <&3)
    exec 3<&-
    break
  fi
  sleep 1
done

tail -n 5 "$log"
if [[ -z "$got" ]]; then
  echo "FAIL: the server did not answer on port $port within ${limit}s"
  exit 1
fi
if grep -q '^: connected' <<<"$got" &&
   grep -q '^data: {"seq":1,"type":"HEALTH","timestamp":[0-9]*,"payload":{"notice":"system startup"}}' <<<"$got"; then
  echo "OK: the run command built and started a server that streams (after $((SECONDS - start)) s)"
  exit 0
fi
echo "FAIL: /events did not carry ': connected' and the start-up record; it sent:"
head -c 2000 <<<"$got"
exit 1
