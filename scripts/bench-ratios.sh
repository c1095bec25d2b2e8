#!/usr/bin/env bash
# Runs one benchmark program several times and prints, for each pair of
# benchmarks asked for, the ratio of their rates within each run, the median
# over the runs, the spread and the load average of the machine while the
# runs went: the form of the figures in bench/RESULTS.md.
#
#   scripts/bench-ratios.sh [-n RUNS] [-r REPETITIONS] [-t] PROGRAM 'A|B' ['A|B' ...]
#
# A and B are benchmark names as the program lists them
# (--benchmark_list_tests), e.g. 'BM_JobRouting/1/real_time'. A rate is the
# benchmark's items per second where it counts items, otherwise the inverse
# of its real time; the ratio is rate(A) / rate(B), so above 1 means A is
# faster; with -t the ratio is of times instead, time(A) / time(B) (its
# inverse: above 1 means A is slower). Each run makes REPETITIONS repetitions of every benchmark named, in
# random interleaving (so that a drift of the machine's load falls on both
# sides of a pair alike), and takes their medians. Defaults: 3 runs, 5
# repetitions. The programs are those of the release preset, in
# build/release/bench.
set -euo pipefail
runs=3
reps=5
times=0
while getopts "n:r:t" opt; do
  case "$opt" in
    n) runs="$OPTARG" ;;
    r) reps="$OPTARG" ;;
    t) times=1 ;;
    *) exit 2 ;;
  esac
done
shift $((OPTIND - 1))
program="${1:?usage: bench-ratios.sh [-n RUNS] [-r REPETITIONS] PROGRAM 'A|B' ...}"
shift
[[ $# -gt 0 ]] || { echo "bench-ratios.sh: name at least one pair 'A|B'" >&2; exit 2; }
pairs=("$@")

# The filter: every name of every pair, as whole names.
names=()
for pair in "${pairs[@]}"; do
  [[ "$pair" == *"|"* ]] || { echo "bench-ratios.sh: '$pair' is not a pair 'A|B'" >&2; exit 2; }
  names+=("${pair%%|*}" "${pair#*|}")
done
filter=$(printf '%s\n' "${names[@]}" | sort -u | sed 's/[][().*+?^$]/\\&/g' | paste -sd'|')
filter="^(${filter})\$"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
loads=()
for ((run = 1; run <= runs; run++)); do
  before=$(cut -d' ' -f1 /proc/loadavg)
  "$program" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_format=csv > "$work/run$run.csv" 2> "$work/run$run.err" ||
    { cat "$work/run$run.err" >&2; exit 1; }
  after=$(cut -d' ' -f1 /proc/loadavg)
  loads+=("$before-$after")
done

# The medians' rates of one run: name,rate per line.
rates() {
  awk -F, '
    /^name,/ { for (i = 1; i <= NF; i++) col[$i] = i; next }
    col["name"] {
      name = $col["name"]; gsub(/"/, "", name)
      if (name !~ /_median$/) next
      sub(/_median$/, "", name)
      items = $col["items_per_second"]
      rate = (items != "" && items + 0 > 0) ? items + 0 : 1 / $col["real_time"]
      print name "," rate
    }' "$1"
}
for ((run = 1; run <= runs; run++)); do rates "$work/run$run.csv" > "$work/rates$run.csv"; done

echo "$(basename "$program"), $runs runs of $reps interleaved repetitions, load average (1 min) before-after each run: ${loads[*]}"
echo
what="rate"; [[ $times == 1 ]] && what="time"
echo "| A vs B ($what ratio) | ratio per run | median | spread |"
echo "|---|---|---|---|"
for pair in "${pairs[@]}"; do
  a="${pair%%|*}"
  b="${pair#*|}"
  ratios=()
  for ((run = 1; run <= runs; run++)); do
    ra=$(awk -F, -v n="$a" '$1 == n { print $2 }' "$work/rates$run.csv")
    rb=$(awk -F, -v n="$b" '$1 == n { print $2 }' "$work/rates$run.csv")
    [[ -n "$ra" && -n "$rb" ]] || { echo "bench-ratios.sh: no median of '$a' or '$b' in run $run" >&2; exit 1; }
    ratios+=("$(awk -v x="$ra" -v y="$rb" -v t="$times" 'BEGIN { printf "%.2f", t ? y / x : x / y }')")
  done
  summary=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '
    { v[NR] = $1 }
    END {
      med = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      printf "%.2fx | %.2fx-%.2fx", med, v[1], v[NR]
    }')
  echo "| $a vs $b | $(printf '%sx, ' "${ratios[@]}" | sed 's/, $//') | $summary |"
done
