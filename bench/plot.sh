#!/usr/bin/env bash
# Draws the plots of one results directory written by bench/run.sh:
#   fanout-latency.png   latency p50/p99 against clients, per record rate
#   fanout-cpu.png       server CPU seconds per million delivered frames against clients
#   idle-memory.png      server resident memory and memory per client against clients
#   bench/plot.sh bench/results/<time> [dest-dir]
set -euo pipefail
dir=$1
dest=${2:-$1}
cd "$(dirname "$0")/.."
command -v gnuplot >/dev/null || { echo "gnuplot is missing (apt-get install gnuplot-nox)" >&2; exit 1; }
python3 bench/results.py plotdata "$dir/results.json" "$dir"
gnuplot <<GP
set terminal pngcairo size 800,480 noenhanced font ",11"
set grid
set key top left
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
set output "$dest/idle-memory.png"
set title "Server memory with idle clients (default pace)"
set xtics auto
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
echo "plots in $dest"
