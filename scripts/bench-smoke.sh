#!/usr/bin/env bash
# Builds the benchmark programs (release preset, the benchmarks and what they
# link only) and runs every benchmark of every program once, for one short
# iteration, so that they keep building and running. Times are not looked
# at. Fails when a program fails to build, exits with an error or reports a
# benchmark error.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KOV_BUILD_JOBS:-6}"
cmake --preset release >/dev/null
cmake --build --preset release --target kov_benchmarks -j "$jobs"

bench_dir=build/release/bench
programs=()
for source in bench/*.cpp; do
  programs+=("$bench_dir/$(basename "$source" .cpp)")
done

# Google Benchmark 1.8 and later take an iteration count ("1x"); the 1.7
# of Debian 12 takes seconds as a plain number, and 0 stops each benchmark
# after its first iteration.
min_time=0
if "${programs[0]}" --benchmark_list_tests=true --benchmark_min_time=1x >/dev/null 2>&1; then
  min_time=1x
fi

failed=0
for program in "${programs[@]}"; do
  name=$(basename "$program")
  start=$(date +%s)
  if output=$("$program" --benchmark_min_time="$min_time" 2>&1); then
    if grep -q 'ERROR OCCURRED' <<<"$output"; then
      echo "bench-smoke: $name reported an error:" >&2
      echo "$output" >&2
      failed=1
    else
      echo "bench-smoke: $name ran ($(grep -c '^BM_' <<<"$output") benchmarks, $(( $(date +%s) - start )) s)"
    fi
  else
    echo "bench-smoke: $name failed:" >&2
    echo "$output" >&2
    failed=1
  fi
done
exit "$failed"
