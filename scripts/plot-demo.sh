#!/usr/bin/env bash
# Renders kov-demo's CSV figures (--csv FILE) as a PNG chart with gnuplot:
# threads per unit over time, with the balancer's moves marked on each unit's
# line (a triangle up where it added threads, down where it released them),
# and step latency percentiles per job type.
#   scripts/plot-demo.sh figures.csv [chart.png]
#   scripts/plot-demo.sh --program FILE figures.csv
#     writes the gnuplot program (and its data beside it) instead of drawing:
#     needs no gnuplot, for checking what would be drawn.
set -euo pipefail
program=""
if [[ "${1:-}" == --program ]]; then
  program="${2:?usage: plot-demo.sh --program FILE figures.csv}"
  shift 2
fi
csv="${1:?usage: plot-demo.sh figures.csv [chart.png]}"
png="${2:-${csv%.csv}.png}"
if [[ -z "$program" ]]; then
  command -v gnuplot >/dev/null || { echo "gnuplot is not installed: run KOV_WITH_PLOT=1 scripts/install-deps.sh"; exit 2; }
  data=$(mktemp -d)
  trap 'rm -rf "$data"' EXIT
else
  data="$program.data"
  rm -rf "$data"
  mkdir -p "$data"
fi
grep '^threads,' "$csv" | cut -d, -f2- > "$data/threads.csv" || true
grep '^latency,' "$csv" | cut -d, -f2- > "$data/latency.csv" || true
# moves rows: moves,pass,seconds,unit,load,threads,ratio,move,reason
grep '^moves,' "$csv" | cut -d, -f2- > "$data/moves.csv" || true
units=$(cut -d, -f2 "$data/threads.csv" | sort -u)
plot=""
marks=""
colour=0
for u in $units; do
  colour=$((colour + 1))
  grep ",$u," "$data/threads.csv" > "$data/u_$u.csv"
  plot+="'$data/u_$u.csv' using 1:3 with steps lw 2 lc $colour title '$u', "
  # The unit's moves, in its colour, at the time of the pass, on the unit's
  # line: at the threads of its last sample before the pass (the balancer's
  # own reading is in the CSV's moves rows).
  for move in added released; do
    awk -F, -v u="$u" -v m="$move" '
      FNR == NR { if ($2 == u) { n++; t[n] = $1; c[n] = $3 } next }
      $3 == u && $7 == m {
        y = c[1]
        for (i = 1; i <= n && t[i] <= $2; i++) y = c[i]
        print $2 "," y
      }' "$data/threads.csv" "$data/moves.csv" > "$data/m_${move}_$u.csv"
    pt=9; [[ "$move" == released ]] && pt=11
    [[ -s "$data/m_${move}_$u.csv" ]] && marks+="'$data/m_${move}_$u.csv' using 1:2 with points pt $pt ps 1.6 lc $colour notitle, "
  done
done
# The legend's two entries for the marks (drawn off the chart).
if [[ -n "$marks" ]]; then
  marks+="NaN with points pt 9 ps 1.6 lc rgb 'black' title 'balancer added threads', "
  marks+="NaN with points pt 11 ps 1.6 lc rgb 'black' title 'balancer released threads', "
fi
plot+="$marks"
cat > "$data/plot.gp" <<GP
set terminal pngcairo size 1200,500
set output '$png'
set datafile separator ','
set multiplot layout 1,2 title 'kov-demo'
set title 'threads per unit (marks: balancing moves)'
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
plot '$data/latency.csv' using 3:xtic(1) title 'p50', '' using 4 title 'p90', '' using 5 title 'p99'
unset multiplot
GP
if [[ -n "$program" ]]; then
  cp "$data/plot.gp" "$program"
  echo "wrote $program"
  exit 0
fi
gnuplot "$data/plot.gp"
echo "wrote $png"
