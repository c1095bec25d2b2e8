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
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
base = json.load(open(f"{work}/default.json"))
def write(name, doc):
    with open(f"{work}/{name}.json", "w") as f:
        f.write(doc if isinstance(doc, str) else json.dumps(doc))
write("malformed", '{"processingUnits": [ {"name": "PU1", ')
d = json.loads(json.dumps(base)); d["processingUnits"][0]["tasks"].append("NoSuchTask"); write("unknown_task", d)
d = json.loads(json.dumps(base)); d["demo"]["jobsPerSecond"] = -5; write("negative_count", d)
d = json.loads(json.dumps(base)); d["processingUnits"][1]["tasks"] = []; write("no_valid_task", d)
d = json.loads(json.dumps(base)); d["processingUnits"][0]["queue"]["minThreads"] = -2; write("negative_threads", d)
PY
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

[[ $fail -eq 0 ]] && echo "kov-demo: the run and every bad-input case behaved"
exit $fail
