#!/usr/bin/env bash
# Renders kov-demo's CSV figures (--csv FILE) as a PNG chart with gnuplot:
# threads per unit over time, and step latency percentiles per job type.
#   scripts/plot-demo.sh figures.csv [chart.png]
set -euo pipefail
csv="${1:?usage: plot-demo.sh figures.csv [chart.png]}"
png="${2:-${csv%.csv}.png}"
command -v gnuplot >/dev/null || { echo "gnuplot is not installed: run KOV_WITH_PLOT=1 scripts/install-deps.sh"; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep '^threads,' "$csv" | cut -d, -f2- > "$tmp/threads.csv" || true
grep '^latency,' "$csv" | cut -d, -f2- > "$tmp/latency.csv" || true
units=$(cut -d, -f2 "$tmp/threads.csv" | sort -u)
plot=""
for u in $units; do
  grep ",$u," "$tmp/threads.csv" > "$tmp/u_$u.csv"
  plot+="'$tmp/u_$u.csv' using 1:3 with steps lw 2 title '$u', "
done
gnuplot <<GP
set terminal pngcairo size 1200,500
set output '$png'
set datafile separator ','
set multiplot layout 1,2 title 'kov-demo'
set title 'threads per unit'
set xlabel 'seconds'
set ylabel 'threads'
set key inside top left font ',9'
set yrange [0:*]
set offsets 0, 0, 2.5, 0
plot ${plot%, }
set offsets 0, 0, 0, 0
set title 'step latency per job type (ms)'
set style data histograms
set style histogram clustered
set style fill solid 0.8
set xlabel ''
set ylabel 'ms'
set yrange [*:*]
set key inside top left
set logscale y
plot '$tmp/latency.csv' using 3:xtic(1) title 'p50', '' using 4 title 'p90', '' using 5 title 'p99'
unset multiplot
GP
echo "wrote $png"
