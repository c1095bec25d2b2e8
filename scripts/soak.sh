#!/usr/bin/env bash
# The soak: builds kov-demo under ThreadSanitizer (preset tsan) and runs it
# for the given number of seconds (default 180) on the stress definition
# tests/soak/stress.json: many small PUs, a server job limit of 6 jobs that
# the load keeps reaching, time-outs of 30 to 60 ms that fire all the time
# and 3 s ones that must not, thread balancing of PUs and command PUs every
# second. Then it checks:
#   - kov-demo exited with status 0 (every job ended as its plan said, every
#     command ran once or was killed);
#   - the report's line "leaks after shut-down: ...: nothing leaked", whose
#     counts are the live jobs, commands, job tasks and extra process-context
#     references after shut-down;
#   - no sanitizer report in the output;
#   - memory that stops growing: the peak resident size (VmHWM) at the end is
#     at most 1.25 x the peak at a quarter of the run + 16 MiB (sampled from
#     /proc/<pid>/status every half second while it runs).
# It prints one summary line and exits 1 when a check fails. The run's files
# (report, stderr, log, CSV, memory samples) stay in build/soak/.
#
#   scripts/soak.sh [seconds]
#
# CMAKE_BUILD_PARALLEL_LEVEL limits the build's jobs; TSAN_OPTIONS is passed
# on after the script's own options.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak.sh [seconds]   (a whole number of seconds, at least 1)" >&2
  exit 2
fi
# The memory bound: end <= quarter * growthNum / growthDen + slackKiB.
growthNum=125 growthDen=100 slackKiB=$((16 * 1024))

work=build/soak
rm -rf "$work"
mkdir -p "$work"

scripts/install-deps.sh
if ! { cmake --preset tsan && cmake --build --preset tsan --target kov-demo; } >"$work/build.txt" 2>&1; then
  tail -n 40 "$work/build.txt" >&2
  echo "soak: FAIL: kov-demo did not build under the tsan preset" >&2
  exit 1
fi
demo=build/tsan/apps/kov-demo/kov-demo
definition=tests/soak/stress.json
# ThreadSanitizer needs the address space unrandomised on kernels with many
# random mmap bits; setarch turns randomisation off for this run only (and
# runs the program in its own process, so $! is kov-demo itself).
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

"${run[@]}" "$demo" --config "$definition" --duration "$seconds" --quiet --log "$work/soak.log" \
  --csv "$work/figures.csv" >"$work/report.txt" 2>"$work/stderr.txt" &
pid=$!

# Memory samples: seconds since the start, VmHWM and VmRSS in KiB.
quarterMs=$((seconds * 250))
quarterHwm="" endHwm=0
start=$(date +%s%N)
echo "ms vmhwm_kib vmrss_kib" >"$work/memory.txt"
while kill -0 "$pid" 2>/dev/null; do
  if status=$(cat "/proc/$pid/status" 2>/dev/null); then
    hwm=$(awk '/^VmHWM:/ {print $2}' <<<"$status")
    rss=$(awk '/^VmRSS:/ {print $2}' <<<"$status")
    if [[ -n $hwm && -n $rss ]]; then
      ms=$((($(date +%s%N) - start) / 1000000))
      echo "$ms $hwm $rss" >>"$work/memory.txt"
      endHwm=$hwm
      if [[ -z $quarterHwm && $ms -ge $quarterMs ]]; then quarterHwm=$hwm; fi
    fi
  fi
  sleep 0.5
done
exitStatus=0
wait "$pid" || exitStatus=$?

report="$work/report.txt"
failures=()
[[ $exitStatus -eq 0 ]] || failures+=("kov-demo exited with status $exitStatus")

# Figures from the report.
field() { sed -nE "$1" "$report" | head -n 1; }
jobs=$(field 's/^load ran .* s: ([0-9]+) jobs entered, ([0-9]+) ended.*/\2/p')
steps=$(field 's/^load ran .*, ([0-9]+) steps \(.*/\1/p')
timeouts=$(field 's/^time-outs: ([0-9]+) jobs closed.*/\1/p')
commands=$(field 's/^commands: ([0-9]+) entered, .*/\1/p')
executed=$(field 's/^commands: [0-9]+ entered, ([0-9]+) executed.*/\1/p')
killed=$(field 's/^commands: .*, ([0-9]+) killed while waiting.*/\1/p')
threadRange() {  # unit name -> "min..max" from the report's thread table, "?" when absent
  local r
  r=$(awk -v unit="$1" '$1 == unit && NF == 5 {print $3 ".." $4; exit}' "$report")
  echo "${r:-?}"
}
leakLine=$(grep -E '^leaks after shut-down: ' "$report" | head -n 1 || true)
leaked="?"
if [[ -z $leakLine ]]; then
  failures+=("the report has no leak line")
else
  leaked=$(sed -E 's/^leaks after shut-down: ([0-9]+) jobs, ([0-9]+) commands, ([0-9]+) job tasks, ([0-9]+) context references alive: .*/\1 \2 \3 \4/' <<<"$leakLine" |
    awk 'NF == 4 {print $1 + $2 + $3 + $4}')
  [[ -n $leaked ]] || leaked="?"
  if [[ $leakLine != *": nothing leaked" || $leaked != 0 ]]; then failures+=("$leakLine"); fi
fi
grep -q '^result: OK' "$report" || failures+=("the report's result is not OK")

# Sanitizer reports, in either stream.
reports=$(cat "$report" "$work/stderr.txt" |
  grep -cE '^(WARNING|ERROR): (ThreadSanitizer|AddressSanitizer|LeakSanitizer)|: runtime error: ' || true)
[[ $reports -eq 0 ]] || failures+=("$reports sanitizer report(s), see $work/stderr.txt")

# Memory that stops growing.
if [[ -z $quarterHwm ]]; then
  failures+=("no memory sample at a quarter of the run")
  quarterHwm=0
else
  limit=$((quarterHwm * growthNum / growthDen + slackKiB))
  if [[ $endHwm -gt $limit ]]; then
    failures+=("peak RSS grew from $((quarterHwm / 1024)) MiB at a quarter to $((endHwm / 1024)) MiB at the end (limit $((limit / 1024)) MiB)")
  fi
fi

verdict=PASS
[[ ${#failures[@]} -eq 0 ]] || verdict=FAIL
echo "soak: ${seconds} s, jobs=${jobs:-?} steps=${steps:-?} time-outs=${timeouts:-?}" \
     "commands=${commands:-?} (executed ${executed:-?}, killed ${killed:-?})," \
     "threads CommandPU=$(threadRange CommandPU) PerfCountersCommandPU=$(threadRange PerfCountersCommandPU)," \
     "peak RSS quarter=$((quarterHwm / 1024)) MiB end=$((endHwm / 1024)) MiB," \
     "leaked=${leaked} sanitizer reports=${reports}: ${verdict}"
if [[ $verdict == FAIL ]]; then
  for f in "${failures[@]}"; do echo "soak: FAIL: $f" >&2; done
  echo "soak: the run's files are in $work/" >&2
  exit 1
fi
