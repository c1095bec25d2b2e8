#!/usr/bin/env bash
# Installs what is missing, builds the library and the siblings with Clang's
# thread-safety analysis (preset thread-safety: a compile check, any finding
# fails it), then builds and runs the whole test suite twice:
# under AddressSanitizer+UBSan (preset debug) and under ThreadSanitizer
# (preset tsan), then a one-minute soak of kov-demo under TSan, builds the
# benchmarks (preset release) and runs each once for one short iteration
# (scripts/bench-smoke.sh), and runs each fuzz target for a short bounded
# time. Fails when any test or benchmark run fails, the soak
# fails or a fuzzer reports a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --workflow --preset thread-safety
cmake --workflow --preset debug
# ThreadSanitizer needs the address space unrandomised on kernels with many
# random mmap bits; setarch turns randomisation off for this run only.
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  setarch "$(uname -m)" -R cmake --workflow --preset tsan
else
  cmake --workflow --preset tsan
fi
# The soak's short form: kov-demo under TSan on the stress definition for a
# minute (long enough for its memory check to be past the runtime's
# warm-up on 2 cores too); scripts/soak.sh alone runs the full 180 s.
if [[ "${KOV_SOAK_SECONDS:-60}" != 0 ]]; then
  scripts/soak.sh "${KOV_SOAK_SECONDS:-60}"
fi
scripts/bench-smoke.sh
# About a minute of fuzzing in all: each target for 15 seconds.
if command -v clang++ >/dev/null; then
  scripts/fuzz.sh "${KOV_FUZZ_SECONDS:-15}"
fi
