#!/usr/bin/env bash
# Proves the README's commands on a minimal fresh Debian 12 root (the shared fresh-debian tool:
# a new copy of a debootstrap minbase root holding a clean clone of HEAD, as root):
#   1. the run command installs what it needs, builds, and starts a server that streams;
#   2. the test packages install, and the browser tests pass on Debian's own Node.js.
# Exits non-zero when either fails.
set -uo pipefail
cd "$(dirname "$0")/.."
tool=${FRESH_DEBIAN:-../shared/tools/fresh-debian}
if [[ ! -f $tool ]]; then
  echo "fresh-root: $tool not found; cannot prove the README's commands on a fresh root"
  exit 1
fi

# A port free on this machine: the fresh root shares its network.
port=""
for p in $(shuf -i 20000-60000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port=$p; break; fi
done
[[ -n $port ]] || { echo "fresh-root: no free port found"; exit 1; }

status=0
echo "== fresh-root: run command (scripts/run.sh --port $port)"
start=$SECONDS
if timeout 1800 bash "$tool" "cd /src && .ci/check-run-command.sh $port 1500"; then
  echo "== fresh-root: run command passed in $((SECONDS - start)) s"
else
  echo "== fresh-root: run command FAILED after $((SECONDS - start)) s"
  status=1
fi

echo "== fresh-root: test packages and browser tests"
start=$SECONDS
if timeout 2400 bash "$tool" "cd /src && scripts/install-deps.sh --test && node --version && tests/browser/run.sh"; then
  echo "== fresh-root: browser tests passed in $((SECONDS - start)) s"
else
  echo "== fresh-root: browser tests FAILED after $((SECONDS - start)) s"
  status=1
fi
exit $status
