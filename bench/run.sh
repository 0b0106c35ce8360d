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
# earlier commit>, the same without them); edge (not in the default set) starts a redis-server,
# the server writing into it (-redis) and edges (orvanel_edge) reading it, and runs 1,000
# viewers x 1,000 records/s on one edge and on the server itself, in turn, to show the latency
# and CPU per frame that the hop through Redis adds, then 0, 1, 2 and 4 edges with 10 viewers
# each at 1,000 records/s, to show Redis's CPU per record and per edge (needs redis-server).
# --runs repeats each case (default 3; the summary quotes medians); --quick shortens every
# window and runs each case once; --nice runs the server and the load tools at that priority
# (e.g. -10 on a machine shared with other work, so that the figures describe this server rather
# than its neighbours).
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
    idle | fanout | storm | commands | sweep | curve | ids | scrape | edge) SCENARIOS+=("$1"); shift ;;
    *) echo "usage: bench/run.sh [--runs N] [--quick] [--nice N] [--out DIR] [idle|fanout|storm|commands|sweep|curve|ids|scrape|edge...]" >&2; exit 2 ;;
  esac
done
((${#SCENARIOS[@]})) || SCENARIOS=(idle fanout storm commands)

# The server under test, and the ceiling for the commands scenario on the next port; another
# port through ORVANEL_BENCH_PORT when a benchmark of another tree holds these. The edge
# scenario's redis-server takes the port after that, and its edges the ports after Redis's.
PORT=${ORVANEL_BENCH_PORT:-18180}
NGINX_PORT=$((PORT + 1))
REDIS_PORT=$((PORT + 2))
BUILD=build/bench
OUT=${OUT:-bench/results/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
RAW=$OUT/raw.jsonl
: >"$RAW"
LOAD=$BUILD/bench/orvanel_load
SERVER_BIN=$BUILD/orvanel_web_sim
EDGE_BIN=$BUILD/orvanel_edge

# Windows (seconds): shorter with --quick.
if ((QUICK)); then WARMUP=1 WINDOW=4 IDLE_WINDOW=6 CMD_TIME=3; else WARMUP=3 WINDOW=10 IDLE_WINDOW=15 CMD_TIME=8; fi

install_missing() {
  local need=()
  command -v wrk >/dev/null || need+=(wrk)
  command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || need+=(nginx-light)
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)
  command -v curl >/dev/null || need+=(curl)
  command -v python3 >/dev/null || need+=(python3)
  [[ " ${SCENARIOS[*]} " != *" edge "* ]] || command -v redis-server >/dev/null || need+=(redis-server)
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
  cmake --build "$BUILD" --target orvanel_web_sim orvanel_edge orvanel_load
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
REDIS_PID=""
EDGE_PIDS=()

# A redis-server of its own on REDIS_PORT, keeping nothing on disk.
start_redis() {  # name
  nice -n "$NICE" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save "" --appendonly no \
    --logfile "$OUT/redis-$1.log" >/dev/null 2>&1 &
  REDIS_PID=$!
  for _ in $(seq 100); do
    [[ $(timeout 2 redis-cli -p "$REDIS_PORT" ping 2>/dev/null) == PONG ]] && break
    sleep 0.05
  done
  # What answered must be this Redis: with the port taken, it has exited by now.
  sleep 0.2
  if ! kill -0 "$REDIS_PID" 2>/dev/null; then
    echo "redis-server did not start (port $REDIS_PORT taken? set ORVANEL_BENCH_PORT); see $OUT/redis-$1.log" >&2
    exit 1
  fi
}

stop_redis() {
  [[ -n $REDIS_PID ]] && kill "$REDIS_PID" 2>/dev/null && wait "$REDIS_PID" 2>/dev/null || true
  REDIS_PID=""
}

edge_port() { echo $((REDIS_PORT + 1 + $1)); }

# COUNT edges reading the server's records from REDIS_PORT; an edge listens once it holds the
# stream's window, so wait for each to answer.
start_edges() {  # count name
  local i p
  for ((i = 0; i < $1; i++)); do
    nice -n "$NICE" "$EDGE_BIN" -port "$(edge_port "$i")" -redis "127.0.0.1:$REDIS_PORT" \
      -origin "http://127.0.0.1:$PORT" 2>"$OUT/edge-$2-$i.log" &
    EDGE_PIDS+=($!)
  done
  for ((i = 0; i < $1; i++)); do
    p=$(edge_port "$i")
    for _ in $(seq 200); do
      curl -s -m 1 -o /dev/null "http://127.0.0.1:$p/healthz" && break
      sleep 0.05
    done
    sleep 0.2
    if ! kill -0 "${EDGE_PIDS[$i]}" 2>/dev/null || ! curl -s -m 1 -o /dev/null "http://127.0.0.1:$p/healthz"; then
      echo "edge $i did not start (port $p taken? set ORVANEL_BENCH_PORT); see $OUT/edge-$2-$i.log" >&2
      exit 1
    fi
  done
}

stop_edges() {
  local pid
  for pid in "${EDGE_PIDS[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  EDGE_PIDS=()
}
trap 'stop_edges; stop_server; stop_redis; [[ -f $OUT/nginx.pid ]] && kill "$(cat "$OUT/nginx.pid")" 2>/dev/null; true' EXIT

fast() {  # fast mode and multiplier
  curl -s -m 5 -X POST -d "{\"fast\":$1,\"mul\":$2}" "http://127.0.0.1:$PORT/api/fast" >/dev/null
}

LOAD_FLAGS=()  # given to every load client: (--ids) for clients that ask for event ids
LOAD_PORT=""   # the port the load clients connect to, and the process they measure, when not
LOAD_PID=""    # the server's (an edge's)
load() {  # load client, bounded in time
  timeout 300 nice -n "$NICE" "$LOAD" --port "${LOAD_PORT:-$PORT}" --server-pid "${LOAD_PID:-$SERVER_PID}" \
    "${LOAD_FLAGS[@]}" "$@" 2>>"$OUT/load.log" || true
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

# What the hop through Redis costs. The server writes every record into a redis-server of its
# own (-redis) in every case, and one edge follows the stream in every case, so that the two
# cases differ only in where the viewers are: on the server itself or on the edge. They take
# turns within each run, the first one changing from run to run. Then Redis's own CPU per record
# with 0, 1, 2 and 4 edges following it, each edge with a small audience so that the machine is
# not the limit.
scenario_edge() {
  local main_args=("${SERVER_ARGS[@]}") r where k order audience=10 viewers
  SERVER_ARGS=(-redis "127.0.0.1:$REDIS_PORT")
  for r in $(seq "$RUNS"); do
    order=(origin edge)
    ((r % 2)) || order=(edge origin)
    for where in "${order[@]}"; do
      echo "== edge: 1000 viewers x 1000 records/s on the $where, run $r"
      start_redis "edge-hop-$where-$r"
      start_server "edge-hop-$where-$r"
      start_edges 1 "hop-$where-$r"
      [[ $where == edge ]] && { LOAD_PORT=$(edge_port 0); LOAD_PID=${EDGE_PIDS[0]}; }
      # The rate is set with the viewers connected: the window starts once it is (18 s after
      # they are all in) and they have settled to it.
      load --clients 1000 --threads 2 --warmup 18 --duration "$WINDOW" --label "edge hop $where" \
        >"$OUT/edge-hop.json" &
      viewers=$!
      sleep 4
      tune_rate 1000
      wait "$viewers" || true
      record edge-hop viewers_on="$where" run="$r" clients=1000 rate=1000 multiplier="$TUNED_FROM" \
        multiplier_used="$TUNED" <"$OUT/edge-hop.json"
      rm -f "$OUT/edge-hop.json"
      LOAD_PORT="" LOAD_PID=""
      stop_edges
      stop_server
      stop_redis
    done
  done
  for r in $(seq "$RUNS"); do
    order=(0 1 2 4)
    ((r % 2)) || order=(4 2 1 0)
    for k in "${order[@]}"; do
      echo "== edge: Redis with $k edges x $audience viewers, 1000 records/s, run $r"
      start_redis "edge-redis-$k-$r"
      start_server "edge-redis-$k-$r"
      start_edges "$k" "redis-$k-$r"
      redis_case "$k" 1000 "$audience" edge-redis edges="$k" run="$r"
      stop_edges
      stop_server
      stop_redis
    done
  done
  SERVER_ARGS=("${main_args[@]}")
}

# Fast mode at the multiplier for RATE records/s, as run_fanout sets it, with the case's viewers
# watching already, and scaled from the records the server writes to Redis over 2 s, up or down,
# up to three times: with the machine full, more records cost more CPU, so that one step up
# falls short, and what the viewers of an edge receive lags what is made. Sets TUNED_FROM and
# TUNED. Takes 11 s at most.
TUNED_FROM="" TUNED=""
tune_rate() {  # rate
  local rate=$1 next t0 t1 w0 w1
  TUNED_FROM=$(python3 -c "print(round($rate / 2.01, 3))")
  TUNED=$TUNED_FROM
  fast true "$TUNED"
  sleep 1
  for _ in 1 2 3; do
    t0=$(date +%s.%N) w0=$(metric "$PORT" orvanel_record_log_written_total)
    sleep 2
    t1=$(date +%s.%N) w1=$(metric "$PORT" orvanel_record_log_written_total)
    next=$(python3 -c 'import sys
mul, rate, got = float(sys.argv[1]), float(sys.argv[2]), (float(sys.argv[4]) - float(sys.argv[3])) / float(sys.argv[5])
print(round(mul * min(4.0, max(0.5, rate / got)), 3) if got > 0 and abs(got / rate - 1) > 0.03 else sys.argv[1])' \
      "$TUNED" "$rate" "$w0" "$w1" "$(python3 -c "print($t1 - $t0)")")
    [[ $next == "$TUNED" ]] && break
    TUNED=$next
    fast true "$TUNED"
    sleep 1
  done
}

# Samples of a /metrics page, summed over their labels, on one line in the order asked (0 when
# absent or unreachable).
metric() {  # port name...
  local port=$1
  shift
  { curl -s -m 5 "http://127.0.0.1:$port/metrics" || true; } | awk -v names="$*" '
    { sub(/\{.*\}/, "", $1); v[$1] += $2 }
    END { n = split(names, a, " "); for (i = 1; i <= n; i++) printf "%s%.0f", (i > 1 ? " " : ""), v[a[i]]; print "" }'
}

# CPU time of a process in clock ticks: utime and stime, fields 14 and 15 counting from 1, found
# after the name, which may hold spaces.
cpu_ticks() {  # pid
  local st f
  st=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }
  read -r -a f <<<"${st##*) }"
  echo $((f[11] + f[12]))
}

# Redis's CPU time in ns from the scheduler, summed over its threads: finer than clock ticks.
cpu_ns() {  # pid
  cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f\n", s}'
}

# One line: time, Redis's CPU (ticks, ns), the server's CPU (ticks) and records written to Redis,
# then for each edge its CPU (ticks), records relayed and records missed.
edge_snapshot() {
  local line i
  line="$(date +%s.%N) $(cpu_ticks "$REDIS_PID") $(cpu_ns "$REDIS_PID") $(cpu_ticks "$SERVER_PID")"
  line+=" $(metric "$PORT" orvanel_record_log_written_total)"
  for ((i = 0; i < ${#EDGE_PIDS[@]}; i++)); do
    line+=" $(cpu_ticks "${EDGE_PIDS[$i]}") $(metric "$(edge_port "$i")" orvanel_edge_records_relayed_total \
      orvanel_edge_records_missed_total)"
  done
  echo "$line"
}

# Redis's CPU per record with the edges started: AUDIENCE viewers on each edge, fast mode at
# the multiplier for the rate while they watch, then Redis's, the server's and the edges' CPU
# sampled over a window.
redis_case() {  # edges rate audience record-args...
  local k=$1 rate=$2 audience=$3
  shift 3
  local i before after window=$((2 * WINDOW)) loads=() files=()
  # The viewers stay while the rate is set and for the window: connected within 2 s, they watch
  # for a few seconds more than setting the rate (11 s at most) and the window last.
  for ((i = 0; i < k; i++)); do
    files+=("$OUT/edge-viewers-$i.json")
    LOAD_PORT=$(edge_port "$i") LOAD_PID=${EDGE_PIDS[$i]} load --clients "$audience" --threads 1 \
      --warmup 1 --duration $((window + 18)) --connect-timeout 20 --label "edge $i of $k" >"${files[$i]}" &
    loads+=($!)
  done
  sleep 2
  tune_rate "$rate"
  before=$(edge_snapshot)
  sleep "$window"
  after=$(edge_snapshot)
  # The viewers' figures cover about the same window; they are there to show that every edge
  # kept up.
  for i in "${loads[@]}"; do wait "$i" || true; done
  python3 -c 'import json, sys
before, after = ([float(x) for x in line.split()] for line in sys.argv[1:3])
tck = float(sys.argv[3])
d = [a - b for a, b in zip(after, before)]
window, written = d[0], d[4]
per = lambda cpu_s: cpu_s * 1e6 / written if written > 0 else None
edges = [(d[5 + 3 * i] / tck, d[6 + 3 * i]) for i in range((len(d) - 5) // 3)]
missed = sum(after[7 + 3 * i] for i in range(len(edges)))
viewers = []
for f in sys.argv[5:]:
    try:
        viewers.append(json.load(open(f)))
    except (OSError, ValueError):
        viewers.append({})
lat = lambda q: max((v.get("latency_ms", {}).get(q) or 0 for v in viewers), default=None)
print(json.dumps({
    "window_s": window, "records_written": written, "records_per_s": written / window,
    "redis_cpu_s": d[1] / tck, "redis_cpu_us_per_record": per(d[1] / tck),
    "redis_sched_cpu_us_per_record": per(d[2] / 1e9),
    "origin_cpu_us_per_record": per(d[3] / tck),
    "edge_cpu_us_per_record": [per(c) for c, _ in edges],
    "edge_cpu_us_per_record_mean": sum(per(c) or 0 for c, _ in edges) / len(edges) if edges else None,
    "edges_relayed_over_written_min": min((n / written for _, n in edges), default=None) if written else None,
    "edges_records_missed": missed,
    "viewers_expected": int(sys.argv[4]) * len(viewers),
    "viewers_connected": sum(v.get("connected", 0) for v in viewers),
    "viewers_lost_in_window": sum(v.get("lost_in_window", 0) for v in viewers),
    "viewers_with_every_record": sum(v.get("clients_with_every_record", 0) for v in viewers),
    "viewer_latency_ms": {"p50_max": lat("p50"), "p99_max": lat("p99")},
    "viewers": viewers}))' "$before" "$after" "$(getconf CLK_TCK)" "$audience" "${files[@]}" |
    record "$@" rate="$rate" audience="$audience" multiplier="$TUNED_FROM" multiplier_used="$TUNED"
  rm -f "${files[@]}"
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
