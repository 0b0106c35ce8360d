#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test suite:
# unit and black-box tests in Release (the `test` preset), under AddressSanitizer+UBSan and under
# ThreadSanitizer, then the browser tests against that Release binary and the fuzz smoke run.
# Ends with one pass/fail summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --test || { echo "test: installing the test packages failed"; echo "total: 0 passed, 1 failed"; exit 1; }

passed=0
failed=0
status=0

# Runs one ctest configuration and adds its counts to the totals.
run_ctest() {
  local preset=$1
  echo "== $preset: build"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; }; then
    echo "== $preset: BUILD FAILED"
    failed=$((failed + 1))
    status=1
    return
  fi
  echo "== $preset: test"
  local log
  log=$(mktemp)
  ctest --preset "$preset" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [[ -n "$line" ]]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
  fi
  [[ $rc -eq 0 ]] || status=1
  rm -f "$log"
}

run_ctest test
run_ctest asan
run_ctest tsan

# The browser tests use the Release binary just built and tested.
export ORVANEL_BIN=${ORVANEL_BIN:-$PWD/build/test/orvanel_web_sim}
for extra in tests/browser/run.sh tests/fuzz/run-smoke.sh; do
  [[ -x "$extra" ]] || continue
  echo "== $extra"
  log=$(mktemp)
  "$extra" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  # Each extra suite ends with its own "N passed, N failed" line.
  line=$(grep -E '^[a-z ]*:? ?[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
  if [[ -n "$line" ]]; then
    passed=$((passed + $(sed -E 's/.*([^0-9]|^)([0-9]+) passed.*/\2/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  elif [[ $rc -ne 0 ]]; then
    failed=$((failed + 1))
  fi
  [[ $rc -eq 0 ]] || status=1
  rm -f "$log"
done

echo
echo "total: $passed passed, $failed failed"
exit $status
