#!/usr/bin/env bash
# Runs the benchmark scenarios against freshly started servers on loopback and writes
# bench/results/<time>/{raw.jsonl,results.json,*.png}. Every step is bounded in time.
#
#   bench/run.sh [--runs N] [--quick] [--nice N] [--out DIR] [scenario...]
#
# Scenarios (all by default): idle fanout storm commands; sweep (not in the default set) runs
# 2,000 clients x 1,000 records/s at several latency budgets (-latency-budget), to show what
# latency and CPU per frame trade against each other; curve (not in the default set) runs the
# server at several budgets and the Node.js peer broadcaster (bench/peer/broadcaster.mjs) side by
# side at 500, 1,000 and 2,000 clients x 1,000 records/s and at the most clients the descriptor
# limit allows at the default pace (with ORVANEL_BENCH_BASELINE=<a server built from an earlier
# commit> that server as well); ids (not in the default set)
# runs 10,000 idle clients and 2,000 clients x 1,000 records/s with and without event ids, in
# turn, to show what ids cost; scrape (not in the default set either) runs 2,000 clients x 1,000
# records/s with and without a scraper reading /metrics every second, to show what the counters
# cost on the path of every frame (and, with ORVANEL_BENCH_BASELINE=<a server built from an
# earlier commit>, the same without them). --runs repeats each case (default 3;
# the summary quotes medians); --quick shortens every window and runs each case once; --nice
# runs the server and the load tools at that priority (e.g. -10 on a machine shared with other
# work, so that the figures describe this server rather than its neighbours).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

RUNS=3
QUICK=0
NICE=0
OUT=""
SCENARIOS=()
while (($#)); do
  case $1 in
    --runs) RUNS=$2; shift 2 ;;
    --quick) QUICK=1; RUNS=1; shift ;;
    --nice) NICE=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    idle | fanout | storm | commands | sweep | curve | ids | scrape) SCENARIOS+=("$1"); shift ;;
    *) echo "usage: bench/run.sh [--runs N] [--quick] [--nice N] [--out DIR] [idle|fanout|storm|commands|sweep|curve|ids|scrape...]" >&2; exit 2 ;;
  esac
done
((${#SCENARIOS[@]})) || SCENARIOS=(idle fanout storm commands)

# The server under test, and the ceiling for the commands scenario on the next port; another
# port through ORVANEL_BENCH_PORT when a benchmark of another tree holds these.
PORT=${ORVANEL_BENCH_PORT:-18180}
NGINX_PORT=$((PORT + 1))
BUILD=build/bench
OUT=${OUT:-bench/results/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RAW=$OUT/raw.jsonl
: >"$RAW"
LOAD=$BUILD/bench/orvanel_load
SERVER_BIN=$BUILD/orvanel_web_sim

# Windows (seconds): shorter with --quick.
if ((QUICK)); then WARMUP=1 WINDOW=4 IDLE_WINDOW=6 CMD_TIME=3; else WARMUP=3 WINDOW=10 IDLE_WINDOW=15 CMD_TIME=8; fi

install_missing() {
  local need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)
  command -v curl >/dev/null || need+=(curl)
  command -v python3 >/dev/null || need+=(python3)
  if ((${#need[@]})); then
    echo "installing: ${need[*]}"
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${need[@]}"
  fi
}

build() {
  scripts/install-deps.sh
  cmake --preset release -B "$BUILD" -DORVANEL_BUILD_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target orvanel_web_sim orvanel_load
}

machine() {
  python3 - "$OUT/machine.json" <<EOF
import json, os, platform, subprocess, sys
cpu = [l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")]
mem = [l.split()[1] for l in open("/proc/meminfo") if l.startswith("MemTotal")][0]
def run(*a):
    try: return subprocess.run(a, capture_output=True, text=True, timeout=10).stdout.strip()
    except Exception: return None
json.dump({"cpus": os.cpu_count(), "cpu_model": cpu[0] if cpu else None, "mem_kib": int(mem),
           "kernel": platform.release(), "open_file_limit": "$(ulimit -Hn)",
           "loadavg_at_start": open("/proc/loadavg").read().split()[:3], "nice": $NICE,
           "commit": run("git", "rev-parse", "--short", "HEAD"),
           "wrk": run("sh", "-c", "wrk -v 2>&1 | head -1"), "nginx": run("sh", "-c", "nginx -v 2>&1")},
          open(sys.argv[1], "w"), indent=1)
EOF
}

SERVER_PID=""
SAMPLER_PID=""
SERVER_ARGS=()  # given to the server after its port, e.g. (-latency-budget 5)
PEER=0          # 1: start the Node.js peer broadcaster instead of the server

start_server() {
  if ((PEER)); then
    # Node's own descriptor limit is the soft one: raise it as the server raises its own.
    (ulimit -n "$(ulimit -Hn)" && exec nice -n "$NICE" node bench/peer/broadcaster.mjs --port "$PORT") \
      2>"$OUT/server.log" &
  else
    nice -n "$NICE" "$SERVER_BIN" --port "$PORT" "${SERVER_ARGS[@]}" 2>"$OUT/server.log" &
  fi
  SERVER_PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$PORT/api/fast" && break
    sleep 0.05
  done
  # What answered must be this server: with the port taken, it has exited by now.
  sleep 0.2
  if ! kill -0 "$SERVER_PID" 2>/dev/null; then
    echo "the server did not start (port $PORT taken? set ORVANEL_BENCH_PORT); see $OUT/server.log" >&2
    exit 1
  fi
  # CPU seconds and resident memory of the server every half second, for the record.
  (
    tck=$(getconf CLK_TCK)
    while kill -0 "$SERVER_PID" 2>/dev/null; do
      read -r -a st <"/proc/$SERVER_PID/stat" 2>/dev/null || break
      rss=$(awk '/VmRSS/ {print $2}' "/proc/$SERVER_PID/status" 2>/dev/null)
      # Fields 14 and 15 (utime, stime), counting from 1; the name field has no spaces here.
      echo "$(date +%s.%N) $(((st[13] + st[14]))) $tck ${rss:-0}"
      sleep 0.5
    done
  ) >"$OUT/samples-$1.txt" &
  SAMPLER_PID=$!
}

stop_server() {
  [[ -n $SERVER_PID ]] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  [[ -n $SAMPLER_PID ]] && wait "$SAMPLER_PID" 2>/dev/null || true
  SERVER_PID=""
  SAMPLER_PID=""
}
trap 'stop_server; [[ -f $OUT/nginx.pid ]] && kill "$(cat "$OUT/nginx.pid")" 2>/dev/null; true' EXIT

fast() {  # fast mode and multiplier
  curl -s -m 5 -X POST -d "{\"fast\":$1,\"mul\":$2}" "http://127.0.0.1:$PORT/api/fast" >/dev/null
}

LOAD_FLAGS=()  # given to every load client: (--ids) for clients that ask for event ids
load() {  # load client, bounded in time
  timeout 300 nice -n "$NICE" "$LOAD" --port "$PORT" --server-pid "$SERVER_PID" "${LOAD_FLAGS[@]}" "$@" 2>>"$OUT/load.log" || true
}

record() { python3 bench/results.py compose "$@" >>"$RAW"; }

# As many clients as the server's descriptor limit leaves room for: the limit less a margin
# for the server's own descriptors.
max_clients() {
  local limit
  limit=$(ulimit -Hn)
  echo $((limit < 20000 ? limit - 100 : 19900))
}

scenario_idle() {
  for n in 1000 10000 "$(max_clients)"; do
    for r in $(seq "$RUNS"); do
      echo "== idle: $n clients, run $r"
      start_server "idle-$n-$r"
      sleep 1
      load --clients "$n" --threads 2 --warmup "$WARMUP" --duration "$IDLE_WINDOW" \
        --connect-timeout 120 --label "idle $n" | record idle clients="$n" run="$r"
      stop_server
    done
  done
}

scenario_fanout() {
  for n in 200 2000; do
    for rate in 100 1000; do
      for r in $(seq "$RUNS"); do
        echo "== fanout: $n clients x $rate records/s, run $r"
        start_server "fanout-$n-$rate-$r"
        run_fanout "$n" "$rate" "fanout $n x $rate" fanout run="$r"
        stop_server
      done
    done
  done
}

# One fanout case: fast mode at the multiplier for the rate, scaled once from a short probe.
run_fanout() {  # clients rate label record-args...
  local n=$1 rate=$2 label=$3
  shift 3
  local mul probe used
  mul=$(python3 -c "print(round($rate / 2.01, 3))")
  fast true "$mul"
  sleep 1
  # The generators sleep for their period after each record, so with a busy process they
  # publish less than the nominal rate: scale the multiplier once from a short probe with
  # the same audience, so that the measured run gets the record rate it is named for.
  probe=$(load --clients "$n" --threads 2 --warmup 1 --duration 3 --label probe)
  used=$(python3 -c 'import json, sys
d = json.loads(sys.argv[3] or "{}")
got = d.get("checked_records", 0) / (d.get("window_s") or 1)
mul, rate = float(sys.argv[1]), float(sys.argv[2])
print(round(mul * min(4.0, rate / got), 3) if 0 < got < 0.97 * rate else mul)' "$mul" "$rate" "$probe")
  fast true "$used"
  sleep 1
  load --clients "$n" --threads 2 --warmup "$WARMUP" --duration "$WINDOW" --label "$label" |
    record "$@" clients="$n" rate="$rate" multiplier="$mul" multiplier_used="$used"
}

scenario_sweep() {
  for budget_ms in 5 10 25 50; do
    SERVER_ARGS=(-latency-budget "$budget_ms")
    for r in $(seq "$RUNS"); do
      echo "== sweep: latency budget $budget_ms ms, 2000 clients x 1000 records/s, run $r"
      start_server "sweep-$budget_ms-$r"
      run_fanout 2000 1000 "sweep $budget_ms ms" sweep budget_ms="$budget_ms" run="$r"
      stop_server
    done
  done
  SERVER_ARGS=()
}

# This server at several latency budgets against the Node.js peer, both fed the same way and
# read by the same load client. Within a run the servers take turns case by case, so that a
# change in the machine's load meets every server alike.
scenario_curve() {
  local main_bin=$SERVER_BIN servers=(peer budget-5 budget-25 budget-50) server n
  [[ -n ${ORVANEL_BENCH_BASELINE:-} ]] && servers+=(baseline)
  command -v node >/dev/null || { echo "curve needs node (apt-get install nodejs)" >&2; exit 1; }
  for r in $(seq "$RUNS"); do
    for n in 500 1000 2000 "$(max_clients)"; do
      for server in "${servers[@]}"; do
        PEER=0 SERVER_ARGS=() SERVER_BIN=$main_bin
        case $server in
          peer) PEER=1 ;;
          baseline) SERVER_BIN=$ORVANEL_BENCH_BASELINE ;;
          budget-*) SERVER_ARGS=(-latency-budget "${server#budget-}") ;;
        esac
        start_server "curve-$server-$n-$r"
        if ((n > 2000)); then
          # The largest audience at the default pace: what a frame costs when writes are few.
          echo "== curve: $server, $n clients at the default pace, run $r"
          fast false 1
          sleep 1
          load --clients "$n" --threads 2 --warmup "$WARMUP" --duration "$IDLE_WINDOW" \
            --connect-timeout 120 --label "curve $server $n" |
            record curve server="$server" clients="$n" rate=2 run="$r"
        else
          echo "== curve: $server, $n clients x 1000 records/s, run $r"
          run_fanout "$n" 1000 "curve $server $n" curve server="$server" run="$r"
        fi
        stop_server
      done
    done
  done
  PEER=0 SERVER_ARGS=() SERVER_BIN=$main_bin
}

# The cost of event ids: the same idle and fanout cases with plain clients and with clients
# that ask for ids, alternating run by run so that both see the same neighbours on a shared
# machine.
scenario_ids() {
  for r in $(seq "$RUNS"); do
    for kind in plain ids; do
      LOAD_FLAGS=()
      [[ $kind == ids ]] && LOAD_FLAGS=(--ids)
      echo "== ids: 10000 idle clients, $kind, run $r"
      start_server "ids-idle-$kind-$r"
      sleep 1
      load --clients 10000 --threads 2 --warmup "$WARMUP" --duration "$IDLE_WINDOW" \
        --connect-timeout 120 --label "idle 10000 $kind" | record ids case=idle kind="$kind" run="$r"
      stop_server
      echo "== ids: 2000 clients x 1000 records/s, $kind, run $r"
      start_server "ids-fanout-$kind-$r"
      run_fanout 2000 1000 "fanout 2000 x 1000 $kind" ids case=fanout kind="$kind" run="$r"
      stop_server
    done
  done
  LOAD_FLAGS=()
}

scenario_scrape() {
  local n=2000 rate=1000 scraper main_bin=$SERVER_BIN
  # ORVANEL_BENCH_BASELINE names a server built without the counters (an earlier commit), run
  # as a third case: what counting costs, scraped or not.
  local cases=(off on)
  [[ -n ${ORVANEL_BENCH_BASELINE:-} ]] && cases+=(baseline)
  for r in $(seq "$RUNS"); do
    # Alternated, so that a change in the machine's load meets every case alike.
    for scraper in "${cases[@]}"; do
      echo "== scrape: $n clients x $rate records/s, scraper $scraper, run $r"
      SERVER_BIN=$main_bin
      [[ $scraper == baseline ]] && SERVER_BIN=$ORVANEL_BENCH_BASELINE
      start_server "scrape-$scraper-$r"
      local scraper_pid=""
      if [[ $scraper == on ]]; then
        while :; do
          curl -s -m 5 -o /dev/null "http://127.0.0.1:$PORT/metrics"
          sleep 1
        done &
        scraper_pid=$!
      fi
      run_fanout "$n" "$rate" "scrape $scraper" scrape scraper="$scraper" run="$r"
      [[ -n $scraper_pid ]] && { kill "$scraper_pid"; wait "$scraper_pid" 2>/dev/null || true; }
      stop_server
    done
  done
  SERVER_BIN=$main_bin
}

scenario_storm() {
  local seconds=2
  for rate in 1000 5000; do
    for r in $(seq "$RUNS"); do
      echo "== storm: $rate clients/s for ${seconds}s, run $r"
      start_server "storm-$rate-$r"
      # Fill the window (512 records) quickly, then back to the default pace. A change of pace
      # reaches each generator only after its current sleep, so give it time.
      fast true 500
      sleep 4
      fast false 0
      sleep 2.5
      load --clients $((rate * seconds)) --connect-rate "$rate" --threads 2 --storm --replay 512 \
        --connect-timeout 60 --label "storm $rate/s" | record storm rate="$rate" seconds="$seconds" run="$r"
      stop_server
    done
  done
}

scenario_commands() {
  sed -e "s|@PORT@|$NGINX_PORT|" -e "s|@DIR@|$OUT|" bench/nginx.conf.in >"$OUT/nginx.conf"
  timeout 600 nice -n "$NICE" nginx -c "$OUT/nginx.conf" -e "$OUT/nginx-error.log" &
  local nginx_pid=$!
  sleep 1
  start_server commands
  # Acknowledgements after 2 to 5 ms instead of seconds (the multiplier divides the delay, fast
  # mode stays off), so the bound on pending acknowledgements never refuses a command and every
  # request takes the whole path, acknowledgement record included.
  fast false 1000
  local wrk_args=(-t 1 -c 64 -d "${CMD_TIME}s" --latency -s bench/post_cmd.lua)
  for r in $(seq "$RUNS"); do
    echo "== commands: round $r"
    timeout 120 nice -n "$NICE" wrk "${wrk_args[@]}" "http://127.0.0.1:$PORT/api/cmd" |
      python3 bench/results.py wrk target=orvanel round="$r" >>"$RAW"
    # Let the acknowledgements of this round (2 to 5 s later) drain before the next.
    sleep 6
    timeout 120 nice -n "$NICE" wrk "${wrk_args[@]}" "http://127.0.0.1:$NGINX_PORT/" |
      python3 bench/results.py wrk target=nginx round="$r" >>"$RAW"
  done
  stop_server
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
}

install_missing
build
machine
for s in "${SCENARIOS[@]}"; do "scenario_$s"; done
python3 bench/results.py summarize "$RAW" "$OUT/results.json" | tee "$OUT/summary.txt"
bench/plot.sh "$OUT" || echo "plots failed"
echo "results: $OUT"
