#!/usr/bin/env bash
# Where a delivered frame's CPU goes, for this server and the Node.js peer: user and kernel time
# per frame and frames per write call, at 2,000 clients x 1,000 records/s (or as given). Each
# server in turn, a few times over, each under `perf stat` for the middle of a load run:
#
#   bench/cost_split.sh [--runs N] [--clients N] [--budgets "25 1000"] [--nice N] [--profile DIR]
#
# --profile also samples each server's stacks (perf record) over the same 8 s and writes the
# hottest symbols to DIR/<server>.txt (of the last run). ORVANEL_BENCH_BASELINE=<a server built
# from an earlier commit> adds that server, with its own default coalescing, as "baseline".
# Needs what bench/run.sh builds (build/bench) and perf (Debian's linux-perf). A budget of 1000
# lets records gather for up to a second: the fewest, largest writes this server can make, which
# bounds from below what any coalescing can reach.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=3 CLIENTS=2000 BUDGETS="25 1000" NICE=0 PROFILE=""
SERVER=${ORVANEL_BENCH_SERVER:-build/bench/orvanel_web_sim}
while (($#)); do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --budgets) BUDGETS=$2; shift 2 ;;
    --nice) NICE=$2; shift 2 ;;
    --profile) PROFILE=$2; mkdir -p "$PROFILE"; shift 2 ;;
    *) echo "usage: bench/cost_split.sh [--runs N] [--clients N] [--budgets \"25 1000\"] [--nice N] [--profile DIR]" >&2; exit 2 ;;
  esac
done
PORT=${ORVANEL_BENCH_PORT:-18180}
LOAD=build/bench/bench/orvanel_load
for f in "$SERVER" "$LOAD"; do [[ -x $f ]] || { echo "build first: bench/run.sh builds $f" >&2; exit 1; }; done
command -v perf >/dev/null || { echo "needs perf (apt-get install linux-perf)" >&2; exit 1; }
tmp=$(mktemp -d)
PID=""
trap '[[ -n $PID ]] && kill "$PID" 2>/dev/null; rm -rf "$tmp"' EXIT

start() {  # start <server|peer> [budget]
  if [[ $1 == peer ]]; then
    nice -n "$NICE" node bench/peer/broadcaster.mjs --port "$PORT" 2>/dev/null &
  elif [[ $1 == baseline ]]; then
    nice -n "$NICE" "$ORVANEL_BENCH_BASELINE" --port "$PORT" 2>/dev/null &
  else
    nice -n "$NICE" "$SERVER" --port "$PORT" -latency-budget "$2" 2>/dev/null &
  fi
  PID=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/api/fast" && return; sleep 0.05; done
  echo "server did not start" >&2
  exit 1
}

# One case: 1,000 records/s (multiplier 497.5 is 1,000 a second at 2.01 a second each), the load
# client's 12 s window, perf over 8 s of its middle.
measure() {  # measure <label>
  curl -s -m 5 -X POST -d '{"fast":true,"mul":497.5}' "http://127.0.0.1:$PORT/api/fast" >/dev/null
  nice -n "$NICE" "$LOAD" --port "$PORT" --server-pid "$PID" --clients "$CLIENTS" --threads 2 \
    --warmup 3 --duration 12 --label "$1" >"$tmp/load.json" 2>/dev/null &
  local load=$!
  sleep 5
  # User and kernel time from the process's own counters (fields 14 and 15, in clock ticks),
  # write calls from perf.
  local before after
  before=$(cut -d' ' -f14,15 "/proc/$PID/stat")
  local rec=""
  if [[ -n $PROFILE ]]; then
    perf record -q -F 499 -g -p "$PID" -o "$tmp/perf.data" -- sleep 8 2>/dev/null &
    rec=$!
  fi
  perf stat -x, -e syscalls:sys_enter_sendmsg,syscalls:sys_enter_writev,syscalls:sys_enter_write \
    -p "$PID" -o "$tmp/perf.csv" -- sleep 8 2>/dev/null
  after=$(cut -d' ' -f14,15 "/proc/$PID/stat")
  if [[ -n $rec ]]; then
    wait "$rec" || true
    perf report -q -i "$tmp/perf.data" --stdio --no-children --sort dso,sym --percent-limit 1.5 \
      -g none 2>/dev/null | sed '/^$/d' | head -30 >"$PROFILE/$1.txt"
  fi
  wait "$load" || true
  python3 - "$1" "$tmp/load.json" "$tmp/perf.csv" "$before" "$after" "$(getconf CLK_TCK)" <<'EOF'
import json, sys
label, load, perf = sys.argv[1], json.load(open(sys.argv[2])), sys.argv[3]
(u0, s0), (u1, s1), tck = map(int, sys.argv[4].split()), map(int, sys.argv[5].split()), int(sys.argv[6])
ev = {}
for line in open(perf):
    f = line.strip().split(",")
    if len(f) > 2 and f[0] and not line.startswith("#"):
        try: ev[f[2]] = float(f[0])
        except ValueError: pass
frames_per_s = load["live_frames"] / load["window_s"]
frames = frames_per_s * 8
writes = sum(ev.get("syscalls:sys_enter_" + s, 0) for s in ("sendmsg", "writev", "write"))
user_us = (u1 - u0) / tck * 1e6 / frames
sys_us = (s1 - s0) / tck * 1e6 / frames
print(json.dumps({"server": label, "frames_per_s": round(frames_per_s), "lost": load["lost_in_window"],
                  "p99_ms": load["latency_ms"]["p99"], "user_us_per_frame": round(user_us, 4),
                  "kernel_us_per_frame": round(sys_us, 4), "us_per_frame": round(user_us + sys_us, 4),
                  "frames_per_write": round(frames / writes, 1) if writes else None}))
EOF
}

for r in $(seq "$RUNS"); do
  start peer
  measure peer
  kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
  if [[ -n ${ORVANEL_BENCH_BASELINE:-} ]]; then
    start baseline
    measure baseline
    kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
  fi
  for b in $BUDGETS; do
    start server "$b"
    measure "budget-$b"
    kill "$PID"; wait "$PID" 2>/dev/null || true; PID=""
  done
done
