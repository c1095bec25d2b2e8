#!/usr/bin/env bash
# Runs kov-demo briefly on its embedded definition and checks its exit status
# and report; then feeds it bad input and checks that each case gets a clear
# message and a non-zero exit, never a crash.
#   check_demo.sh path/to/kov-demo
set -uo pipefail
demo="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# A short run of the default load.
"$demo" --duration 3 --quiet --log "$work/demo.log" --csv "$work/figures.csv" > "$work/out.txt" 2> "$work/err.txt"
status=$?
if [[ $status -ne 0 ]]; then
  bad "the default run exited with $status"
  cat "$work/out.txt" "$work/err.txt"
fi
for want in "== kov-demo report ==" "step latency per job type" "threads per unit over time" \
            "commands:" "time-outs:" "log file: " "demo.log" "result: OK"; do
  grep -qF -- "$want" "$work/out.txt" || bad "the report lacks \"$want\""
done
grep -qE '^time-outs: [1-9][0-9]* jobs closed' "$work/out.txt" || bad "no job was closed by its time-out"
grep -qE 'governors: [1-9][0-9]* jobs parked, [1-9][0-9]* resumed' "$work/out.txt" || bad "no job was parked and resumed"
grep -qE 'killed while waiting' "$work/out.txt" || bad "the report has no killed commands line"
# The host asks for command-PU balancing during the load: the command PU's
# thread count (first, min, max, last) must have moved.
awk '$1 == "CommandPU" && NF == 5 { found = 1; moved = ($3 < $4) } END { exit !(found && moved) }' "$work/out.txt" ||
  bad "the command PU kept its thread count for the whole run"
grep -qE '^leaks after shut-down: 0 jobs, 0 commands, 0 job tasks, 0 context references alive: nothing leaked$' \
  "$work/out.txt" || bad "the report has no \"nothing leaked\" line with zero live counts"
grep -q '^latency,' "$work/figures.csv" || bad "the CSV has no latency rows"
grep -q '^threads,' "$work/figures.csv" || bad "the CSV has no thread rows"
[[ -s "$work/demo.log" ]] || bad "the log file is empty"

# The metrics endpoint: a run with --metrics-port serves the system's metrics
# on loopback while the load runs; two scrapes during the run must show the
# steps counter rising, the text must pass promtool when it is installed, and
# the report's final figures must not be below what was scraped.
# scrape FILE: one GET /metrics over bash's /dev/tcp; the body goes to FILE.
# Fails when nothing answers or the status is not 200.
scrape() {
  ( exec 3<>"/dev/tcp/127.0.0.1/$port" && printf 'GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n' >&3 && cat <&3 ) \
    > "$1.raw" 2>/dev/null || return 1
  head -n 1 "$1.raw" | grep -q '^HTTP/1\.[01] 200' || return 1
  sed '1,/^\r\{0,1\}$/d' "$1.raw" > "$1"
}
# counter FILE NAME: the sum of the samples of metric NAME in FILE.
counter() { awk -v n="$2" '$1 == n || index($1, n "{") == 1 { s += $NF } END { printf "%.0f\n", s }' "$1"; }
steps_metric=kov_pu_steps_total
metrics_run() {  # starts kov-demo on $port in the background; sets demo_pid
  "$demo" --duration 6 --quiet --metrics-port "$port" --log "$work/metrics.log" \
    > "$work/metrics_out.txt" 2> "$work/metrics_err.txt" &
  demo_pid=$!
}
# The port is picked from the process id; another process may hold it, so a
# refused bind moves on to the next one (a few tries).
port=$((20000 + $$ % 20000))
up=0
for try in 1 2 3 4 5; do
  metrics_run
  # Bounded poll for the endpoint: up to 30 s, ending early if kov-demo exits.
  for ((i = 0; i < 600; i++)); do
    if scrape "$work/scrape1.txt"; then up=1; break; fi
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.05
  done
  [[ $up -eq 1 ]] && break
  wait "$demo_pid"
  grep -qF "cannot listen" "$work/metrics_err.txt" || break
  port=$((port + 1))
done
if [[ $up -ne 1 ]]; then
  bad "the metrics endpoint never answered on 127.0.0.1:$port"
  cat "$work/metrics_out.txt" "$work/metrics_err.txt"
else
  first=$(counter "$work/scrape1.txt" "$steps_metric")
  grep -q "^# TYPE $steps_metric counter" "$work/scrape1.txt" || bad "the scraped text has no $steps_metric counter"
  # Bounded poll for a second scrape whose counter has risen (steps run all
  # through the load).
  second=$first
  for ((i = 0; i < 200; i++)); do
    scrape "$work/scrape2.txt" || break
    second=$(counter "$work/scrape2.txt" "$steps_metric")
    [[ $second -gt $first ]] && break
    sleep 0.05
  done
  [[ $second -gt $first ]] || bad "$steps_metric did not rise between two scrapes ($first, then $second)"
  if command -v promtool > /dev/null; then
    promtool check metrics < "$work/scrape2.txt" > "$work/promtool.txt" 2>&1 ||
      { bad "promtool check metrics rejected the scraped text"; cat "$work/promtool.txt"; }
  else
    echo "SKIP: promtool is not on PATH; the scraped text was not checked by it"
  fi
  wait "$demo_pid"
  status=$?
  [[ $status -eq 0 ]] || { bad "the run with --metrics-port exited with $status"; cat "$work/metrics_out.txt" "$work/metrics_err.txt"; }
  # The server stopped with the run: nothing answers on the port any more.
  scrape "$work/scrape3.txt" && bad "the metrics endpoint still answered after kov-demo ended"
  # The report's final figures: at least what the last scrape saw; and the
  # balancing passes with their reasons.
  final=$(sed -n 's/^system metrics at the end: \([0-9]*\) steps done.*/\1/p' "$work/metrics_out.txt")
  if [[ -z "$final" ]]; then
    bad "the report has no \"system metrics at the end\" line"
  elif [[ $final -lt $second ]]; then
    bad "the report's final steps ($final) are below the scraped $second"
  fi
  grep -qE '^  commands [0-9]+ entered, [0-9]+ executed, [1-9][0-9]* killed, [1-9][0-9]* threw, [0-9]+ failed$' \
    "$work/metrics_out.txt" || bad "the report's metrics show no killed or no thrown commands"
  # The system's counts agree with what the host counted from the outside.
  out="$work/metrics_out.txt"
  agree() {  # what, the system's figure, the host's figure
    [[ -n "$2" && "$2" == "$3" ]] || bad "the metrics' $1 ($2) differ from the host's ($3)"
  }
  agree steps "$final" "$(sed -n 's/^load ran .* ended .*), \([0-9]*\) steps (.*/\1/p' "$out")"
  agree "parked jobs" "$(sed -n 's/.* \([0-9]*\) jobs parked by the governors$/\1/p' "$out")" \
    "$(sed -n 's/^governors: \([0-9]*\) jobs parked.*/\1/p' "$out")"
  agree "executed commands" "$(sed -n 's/^  commands [0-9]* entered, \([0-9]*\) executed.*/\1/p' "$out")" \
    "$(sed -n 's/^commands: [0-9]* entered, \([0-9]*\) executed.*/\1/p' "$out")"
  agree "killed commands" "$(sed -n 's/^  commands .* executed, \([0-9]*\) killed.*/\1/p' "$out")" \
    "$(sed -n 's/^commands: .* executed, \([0-9]*\) killed while waiting$/\1/p' "$out")"
  grep -qE '^  metrics endpoint: ([2-9]|[1-9][0-9]+) scrapes answered$' "$work/metrics_out.txt" ||
    bad "the report does not count the scrapes"
  grep -qE '^balancing: [1-9][0-9]* passes, ' "$work/metrics_out.txt" || bad "the report shows no balancing pass"
  grep -qE '^    CommandPU: load [0-9]+, threads [0-9]+, ratio [0-9.]+, (added|released) one thread \(' \
    "$work/metrics_out.txt" || bad "the report lists no command-PU move with its reason"
fi
grep -q '^moves,' "$work/figures.csv" || bad "the CSV has no balancing moves"

# The chart marks every move of the CSV on its unit's line: one mark per move,
# each on a thread count the unit's line passes through.
plot="$(dirname "$0")/../../scripts/plot-demo.sh"
if bash "$plot" --program "$work/plot.gp" "$work/figures.csv" > /dev/null; then
  moves=$(grep -c '^moves,' "$work/figures.csv")
  marks=$(cat "$work"/plot.gp.data/m_*_*.csv 2>/dev/null | wc -l)
  [[ "$marks" -eq "$moves" ]] || bad "the chart marks $marks moves of the CSV's $moves"
  for f in "$work"/plot.gp.data/m_*_*.csv; do
    [[ -s "$f" ]] || continue
    unit=${f##*/m_added_}; unit=${unit##*/m_released_}; unit=${unit%.csv}
    grep -qF "'$f' using 1:2 with points" "$work/plot.gp" || bad "the chart does not draw $f"
    while IFS=, read -r _ threads; do
      grep -q "^threads,[^,]*,$unit,$threads\$" "$work/figures.csv" ||
        bad "a mark of $unit at $threads threads is off the unit's line"
    done < "$f"
  done
  if command -v gnuplot > /dev/null; then
    bash "$plot" "$work/figures.csv" "$work/chart.png" > /dev/null && [[ -s "$work/chart.png" ]] ||
      bad "plot-demo.sh drew no chart"
  else
    echo "gnuplot is not installed: the chart itself is not drawn (KOV_WITH_PLOT=1 scripts/install-deps.sh)"
  fi
else
  bad "plot-demo.sh --program failed"
fi

# Bad input: each case must exit non-zero with a message naming the fault.
"$demo" --print-default > "$work/default.json" || bad "--print-default failed"
# derive NAME 'sed expression' WANT: the default document with one change,
# checked to contain WANT so that a change of the default cannot make a case
# silently test nothing.
derive() {
  local name="$1" expr="$2" want="$3"
  sed -e "$expr" "$work/default.json" > "$work/$name.json"
  grep -qF -- "$want" "$work/$name.json" || bad "$name: the default document no longer has what the case changes"
}
# repeat TEXT COUNT: TEXT written COUNT times, without a newline.
repeat() { local i; for ((i = 0; i < $2; i++)); do printf '%s' "$1"; done; }

printf '%s' '{"processingUnits": [ {"name": "PU1", ' > "$work/malformed.json"
derive unknown_task 's/"tasks": \["ZunQueryEngineServerTask", "FetchTask"\]/"tasks": ["ZunQueryEngineServerTask", "FetchTask", "NoSuchTask"]/' '"NoSuchTask"'
derive negative_count 's/"jobsPerSecond": 300/"jobsPerSecond": -5/' '"jobsPerSecond": -5'
derive no_valid_task 's/"tasks": \["FetchTask", "RenderTask", "OverrunTask", "CleanupTask"\]/"tasks": []/' '"tasks": []'
derive negative_threads 's/"name": "QueryQ", "minThreads": 1,/"name": "QueryQ", "minThreads": -2,/' '"minThreads": -2'
# Numbers beyond the range of a double, nesting beyond any use, a value of
# the wrong type in the demo section.
printf '%s' '1E400' > "$work/range_top.json"
printf '%s' '{"colour": 1E400}' > "$work/range_unknown.json"
derive range_setting 's/"0": 100000,/"0": 1E400,/' '"0": 1E400'
derive range_demo 's/"holdSeconds": 3,/"holdSeconds": -1E400,/' '-1E400'
{ printf '%s' '{"processingUnits": '; repeat '[' 100000; } > "$work/deep_units.json"
{ printf '%s' '{"demo": '; repeat '{"a": ' 100000; printf '1'; repeat '}' 100000; printf '}'; } > "$work/deep_demo.json"
derive wrong_type_demo 's/"id": 20, "minMs": 1, "maxMs": 3, "cpu": true/"id": 20, "minMs": 1, "maxMs": 3, "cpu": "yes"/' '"cpu": "yes"'
check_bad() {  # name, expected message fragment, arguments...
  local name="$1" fragment="$2"; shift 2
  "$@" > "$work/$name.out" 2>&1
  local s=$?
  if [[ $s -eq 0 ]]; then bad "$name: exited 0"; fi
  if [[ $s -ge 128 ]]; then bad "$name: crashed with status $s"; fi
  grep -qiF -- "$fragment" "$work/$name.out" || { bad "$name: no message containing \"$fragment\""; cat "$work/$name.out"; }
}
check_bad missing_file "not exist" "$demo" --config "$work/none.json" --duration 1
check_bad malformed "not valid JSON" "$demo" --config "$work/malformed.json" --duration 1
check_bad unknown_task "NoSuchTask" "$demo" --config "$work/unknown_task.json" --duration 1
check_bad negative_count "jobsPerSecond" "$demo" --config "$work/negative_count.json" --duration 1
check_bad negative_jobs "positive" "$demo" --jobs -3
check_bad metrics_port_range "metrics-port" "$demo" --metrics-port 70000 --duration 1
check_bad no_valid_task "no valid task" "$demo" --config "$work/no_valid_task.json" --duration 1
check_bad negative_threads "minThreads" "$demo" --config "$work/negative_threads.json" --duration 1
check_bad range_top "document: the number 1E400 is beyond the range of a double" \
  "$demo" --config "$work/range_top.json" --duration 1
check_bad range_unknown "colour: the number 1E400 is beyond" "$demo" --config "$work/range_unknown.json" --duration 1
check_bad range_setting "numericSettings.0: the number 1E400 is beyond" \
  "$demo" --config "$work/range_setting.json" --duration 1
check_bad range_demo "demo.holdSeconds: the number -1E400 is beyond" \
  "$demo" --config "$work/range_demo.json" --duration 1
check_bad deep_units "nested deeper than 64 levels" "$demo" --config "$work/deep_units.json" --duration 1
check_bad deep_demo "nested deeper than 64 levels" "$demo" --config "$work/deep_demo.json" --duration 1
check_bad wrong_type_demo "demo.jobTasks[0].cpu: must be true or false" \
  "$demo" --config "$work/wrong_type_demo.json" --duration 1

[[ $fail -eq 0 ]] && echo "kov-demo: the run and every bad-input case behaved"
exit $fail
