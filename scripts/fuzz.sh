#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz, clang) and runs each for the
# given number of seconds (default 15) from its seed corpus in fuzz/corpus/.
# New inputs go to a scratch corpus, so the tree is left as it is; a finding
# (crash, sanitizer report, broken model) stops the run with its input saved
# under build/fuzz/findings/ and a non-zero exit.
#
#   scripts/fuzz.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
bin=build/fuzz/fuzz
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(fuzz_server_def_loader fuzz_message_formatter fuzz_command_queue fuzz_job_table)
fi
findings=build/fuzz/findings
mkdir -p "$findings"
status=0
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  log=$(mktemp)
  if "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$findings/$t-" "$scratch" "fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz[$t]: ${seconds}s executions=${runs:-?} findings=0"
  else
    echo "fuzz[$t]: FINDING (input saved under $findings/)" >&2
    grep -vE '^(INFO|#[0-9])' "$log" | tail -n 40 >&2
    status=1
  fi
  rm -rf "$scratch" "$log"
done
exit $status
