#!/usr/bin/env bash
# Runs the console tests in headless Chromium against the real server binary, each test file
# starting its own servers on free ports, and the linters of the console's files (lint.test.mjs).
# Uses $ORVANEL_BIN, else build/release/orvanel_web_sim (built when missing). Ends with one line:
# "browser: N passed, M failed".
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cd "$here"

summary() {
  echo "browser: $1 passed, $2 failed"
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node and npm are needed (scripts/install-deps.sh --test installs them)"
  summary 0 1
  exit 1
fi
if [[ ! -x /usr/bin/chromium ]]; then
  echo "/usr/bin/chromium is needed (scripts/install-deps.sh --test installs it)"
  summary 0 1
  exit 1
fi

# Install the pinned packages when they are missing or older than the lock file. The linters
# of the console's files (lint.test.mjs) come from here too.
missing_pkg=0
for pkg in playwright-core bootstrap eslint @eslint/js globals html-validate; do
  [[ -d node_modules/$pkg ]] || missing_pkg=1
done
if [[ $missing_pkg -eq 1 || package-lock.json -nt node_modules/.package-lock.json ]]; then
  if ! npm ci --no-audit --no-fund --loglevel=error; then
    echo "npm ci failed"
    summary 0 1
    exit 1
  fi
fi

if [[ -z "${ORVANEL_BIN:-}" ]]; then
  ORVANEL_BIN="$root/build/release/orvanel_web_sim"
  if [[ ! -x "$ORVANEL_BIN" ]]; then
    echo "building $ORVANEL_BIN"
    if ! (cd "$root" && cmake --preset release >/dev/null &&
          cmake --build --preset release --target orvanel_web_sim); then
      echo "build failed"
      summary 0 1
      exit 1
    fi
  fi
fi
export ORVANEL_BIN
echo "server: $ORVANEL_BIN"

tap=$(mktemp)
trap 'rm -f "$tap"' EXIT
node --test --test-concurrency=1 \
  --test-reporter=tap --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$tap" \
  ./*.test.mjs
rc=$?

passed=$(grep -E '^# pass [0-9]+' "$tap" | tail -1 | awk '{print $3}')
failed=$(grep -E '^# fail [0-9]+' "$tap" | tail -1 | awk '{print $3}')
cancelled=$(grep -E '^# cancelled [0-9]+' "$tap" | tail -1 | awk '{print $3}')
passed=${passed:-0}
failed=$((${failed:-0} + ${cancelled:-0}))
if [[ $rc -ne 0 && $failed -eq 0 ]]; then
  failed=1  # the runner failed outside any test (a hook, a crash)
fi
summary "$passed" "$failed"
[[ $rc -eq 0 && $failed -eq 0 ]]
