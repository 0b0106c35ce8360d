#!/usr/bin/env bash
# Draws the plots of one results directory written by bench/run.sh, each from the scenarios
# that were run:
#   fanout-latency.png   latency p50/p99 against clients, per record rate
#   fanout-cpu.png       server CPU seconds per million delivered frames against clients
#   idle-memory.png      server resident memory and memory per client against clients
#   sweep.png            latency p99 and CPU per frame against the latency budget
#   curve.png            latency p99 against CPU per frame, this server (per budget) and the peer
#   bench/plot.sh bench/results/<time> [dest-dir]
set -euo pipefail
dir=$1
dest=${2:-$1}
cd "$(dirname "$0")/.."
command -v gnuplot >/dev/null || { echo "gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 1; }
python3 bench/results.py plotdata "$dir/results.json" "$dir"
has_data() { grep -qv '^#' "$1"; }

common='set terminal pngcairo size 800,480 noenhanced font ",11"
set grid
set key top left'

if has_data "$dir/fanout.dat"; then
  gnuplot <<GP
$common
set logscale x
set xlabel "clients"
set xtics (200, 2000)
set output "$dest/fanout-latency.png"
set title "Event stream latency (receive time - record timestamp), median of runs"
set ylabel "ms"
plot "$dir/fanout.dat" using (\$2==100?\$1:1/0):3 with linespoints title "p50, 100 records/s", \
     "" using (\$2==100?\$1:1/0):4 with linespoints title "p99, 100 records/s", \
     "" using (\$2==1000?\$1:1/0):3 with linespoints title "p50, 1000 records/s", \
     "" using (\$2==1000?\$1:1/0):4 with linespoints title "p99, 1000 records/s"
set output "$dest/fanout-cpu.png"
set title "Server CPU per million delivered frames, median of runs"
set ylabel "CPU seconds"
plot "$dir/fanout.dat" using (\$2==100?\$1:1/0):5 with linespoints title "100 records/s", \
     "" using (\$2==1000?\$1:1/0):5 with linespoints title "1000 records/s"
GP
fi

if has_data "$dir/idle.dat"; then
  gnuplot <<GP
$common
set output "$dest/idle-memory.png"
set title "Server memory with idle clients (default pace)"
set xlabel "clients"
set ylabel "resident MiB"
set y2label "KiB per client"
set y2tics
set y2range [0:*]
set yrange [0:*]
set ytics nomirror
plot "$dir/idle.dat" using 1:2 with linespoints title "resident memory", \
     "" using 1:3 axes x1y2 with linespoints title "KiB per client (beyond start)"
GP
fi

if has_data "$dir/sweep.dat"; then
  gnuplot <<GP
$common
set output "$dest/sweep.png"
set title "2,000 clients x 1,000 records/s: the latency budget trades latency for CPU"
set xlabel "latency budget (ms)"
set ylabel "latency p99 (ms)"
set y2label "server CPU s per million frames"
set y2tics
set ytics nomirror
set yrange [0:*]
set y2range [0:*]
plot "$dir/sweep.dat" using 1:3 with linespoints title "latency p99", \
     "" using 1:4 axes x1y2 with linespoints title "CPU per million frames", \
     25 with lines dashtype 2 title "p99 target", \
     0.25 axes x1y2 with lines dashtype 3 title "CPU target"
GP
fi
if has_data "$dir/curve.dat"; then
  # One line per server, its points at 500, 1,000 and 2,000 clients (labelled).
  mapfile -t servers < <(sed -n 's/^# \([^:]*\):.*/\1/p' "$dir/curve.dat")
  plot=""
  for i in "${!servers[@]}"; do
    plot+="${plot:+, }\"$dir/curve.dat\" index $i using 2:3 with linespoints title \"${servers[$i]}\""
    plot+=", \"\" index $i using 2:3:1 with labels offset 1.5,0.6 font \",9\" notitle"
  done
  gnuplot <<GP
$common
set output "$dest/curve.png"
set title "N clients x 1,000 records/s: latency p99 against CPU per frame (medians)"
set xlabel "server CPU seconds per million delivered frames"
set ylabel "latency p99 (ms)"
set key top right
set logscale y
plot $plot, 25 with lines dashtype 2 title "25 ms"
GP
fi
echo "plots in $dest"
