#!/usr/bin/env bash
# `cmake --install` of a build tree, into a throwaway staging root and a throwaway prefix.
#   install_test.sh files  CMAKE BUILD_DIR PREFIX SOURCE_DIR
#       the files land where docs/deploy.md says, the unit's ExecStart names the installed
#       binary for either way of choosing the prefix, and that binary runs
#   install_test.sh verify CMAKE BUILD_DIR PREFIX SOURCE_DIR
#       systemd-analyze verify accepts the installed unit without a warning about it
#       (exit 77, a skip, where systemd-analyze is missing)
set -uo pipefail
mode=${1:?mode}
cmake=${2:?cmake}
build=${3:?build dir}
prefix=${4:?configured prefix}
src=${5:?source dir}

# Where the documentation says each file goes, under the prefix.
bin=bin/orvanel_web_sim
unit=lib/systemd/system/orvanel-sim.service
edge=bin/orvanel_edge
docs=(share/doc/orvanel-sim/nginx-orvanel.conf share/doc/orvanel-sim/nginx-edges.conf
  share/doc/orvanel-sim/deploy.md)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

install_to() {  # install_to LOG [cmake --install options], DESTDIR from the environment
  local log=$1
  shift
  if ! "$cmake" --install "$build" "$@" >"$log" 2>&1; then
    cat "$log"
    echo "FAIL: cmake --install $* failed"
    exit 1
  fi
}

case $mode in
files)
  # 1. A staging root (DESTDIR, as a package build does) with the configured prefix.
  stage=$tmp/stage
  DESTDIR=$stage install_to "$tmp/stage.log"
  expected=$(printf '%s\n' "$stage$prefix/$bin" "$stage$prefix/$edge" "$stage$prefix/$unit" \
    "${docs[@]/#/$stage$prefix/}" | sort)
  actual=$(find "$stage" -type f | sort)
  [[ "$actual" == "$expected" ]] || fail "installed files differ from the documented ones:
--- expected
$expected
--- installed
$actual"
  [[ -x "$stage$prefix/$bin" ]] || fail "$bin is not executable"
  [[ -x "$stage$prefix/$edge" ]] || fail "$edge is not executable"
  grep -qx "ExecStart=$prefix/$bin --port 8080" "$stage$prefix/$unit" ||
    fail "the staged unit's ExecStart does not name $prefix/$bin: $(grep "^ExecStart=" "$stage$prefix/$unit")"
  grep -q '@' "$stage$prefix/$unit" && fail "the unit kept a template variable: $(grep '@' "$stage$prefix/$unit")"
  cmp -s "$src/deploy/nginx-orvanel.conf" "$stage$prefix/share/doc/orvanel-sim/nginx-orvanel.conf" ||
    fail "the installed nginx example differs from deploy/nginx-orvanel.conf"

  # 2. Another prefix chosen at install time: the unit follows it, and the binary runs there.
  other=$tmp/opt/orvanel
  install_to "$tmp/prefix.log" --prefix "$other"
  grep -qx "ExecStart=$other/$bin --port 8080" "$other/$unit" ||
    fail "with --prefix the unit's ExecStart does not name $other/$bin: $(grep "^ExecStart=" "$other/$unit")"
  help=$("$other/$bin" --help 2>&1)
  rc=$?
  [[ $rc -eq 0 && $help == *"-port int"* ]] || fail "the installed binary's --help gave $rc: $help"

  # 3. The documentation names each of these places.
  for path in "$bin" "$unit" "${docs[@]}"; do
    grep -qF "$path" "$src/docs/deploy.md" || fail "docs/deploy.md does not name $path"
  done
  ;;
verify)
  if ! command -v systemd-analyze >/dev/null; then
    echo "SKIP: systemd-analyze not found (no systemd here); the unit was not verified"
    exit 77
  fi
  # ExecStart must name an executable that exists: install for real, under a throwaway prefix.
  other=$tmp/opt/orvanel
  install_to "$tmp/prefix.log" --prefix "$other"
  out=$(systemd-analyze verify "$other/$unit" 2>&1)
  rc=$?
  echo "$out"
  # Unknown keys and bad values are only warnings (exit 0): any line about the unit fails too.
  [[ $rc -eq 0 ]] || fail "systemd-analyze verify exited $rc"
  grep -q 'orvanel-sim' <<<"$out" && fail "systemd-analyze verify warned about the unit"
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac

if ((failures)); then
  echo "install test ($mode): $failures failed"
  exit 1
fi
echo "install test ($mode): passed"
