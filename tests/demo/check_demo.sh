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
grep -q '^latency,' "$work/figures.csv" || bad "the CSV has no latency rows"
grep -q '^threads,' "$work/figures.csv" || bad "the CSV has no thread rows"
[[ -s "$work/demo.log" ]] || bad "the log file is empty"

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
