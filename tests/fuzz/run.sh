#!/usr/bin/env bash
# Runs one fuzz target for a given time: run.sh TARGET SECONDS [BUILD_DIR]
# The seed corpus in the repository is read but never written: new inputs go to a working
# corpus in the build directory, crashes to its artifacts folder. Exits non-zero on a finding.
set -uo pipefail
target=${1:?target name, e.g. fuzz_http}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
build=${3:-${FUZZ_BUILD_DIR:-$here/../../build/fuzz}}
bin=$build/tests/fuzz/$target
[[ -x $bin ]] || { echo "$target: not built in $build" >&2; exit 2; }

work=$build/fuzz-work/$target
mkdir -p "$work/corpus" "$work/artifacts"
args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
      -artifact_prefix="$work/artifacts/")
case $target in
  fuzz_http) args+=(-max_len=20000) ;;  # room for heads past the 8 KiB limit
  fuzz_cmd_decode | fuzz_fast_decode) args+=(-max_len=8192) ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
log=$work/last-run.log
"$bin" "${args[@]}" "$work/corpus" "$here/corpus/$target" >"$log" 2>&1
rc=$?
runs=$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' | tail -1)
cov=$(grep -Eo 'cov: [0-9]+' "$log" | tail -1 | grep -Eo '[0-9]+')
if [[ $rc -eq 0 ]]; then
  echo "$target: ok, ${runs:-?} runs in ${seconds} s, coverage ${cov:-?} edges, corpus $(ls "$work/corpus" | wc -l) inputs"
else
  echo "$target: FAILED (exit $rc); log $log"
  grep -E 'property failed|ERROR: |SUMMARY|Test unit written' "$log" | head -5
fi
exit $rc
