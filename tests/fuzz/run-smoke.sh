#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build directory and runs each briefly.
# FUZZ_SECONDS (default 30) sets the time per target, FUZZ_BUILD_DIR the build directory.
# Ends with one line: "fuzz: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-30}
build=${FUZZ_BUILD_DIR:-build/fuzz}
export FUZZ_BUILD_DIR=$build

echo "== fuzz: build ($build)"
if ! { cmake --preset fuzz -B "$build" >/dev/null && cmake --build "$build" -j 2; }; then
  echo "fuzz: build failed"
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi

passed=0
failed=0
for bin in "$build"/tests/fuzz/fuzz_*; do
  [[ -x $bin && ! -d $bin ]] || continue
  if tests/fuzz/run.sh "$(basename "$bin")" "$seconds" "$build"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 && $passed -gt 0 ]]
