#!/usr/bin/env bash
# Checks that libKovJobExec exports only its boundary classes: every defined
# dynamic symbol must belong to one of them (members, vtables, type info).
# (ZunServerSettings and KovServerDefPointer are the types of exported statics
# of PUManager; KovMetricsSnapshot is what PUManager::GetMetrics fills.)
# Weak instantiations of the standard library's templates are not ours and are
# ignored.
set -euo pipefail
lib="$1"
allowed='^(QKovJobExec::Initializer|PUManager|KovMetricsSnapshot|KovJobExec|KovJobManager|KovCommandPU|KovCommandQTask|KovCmdPUThreadInfo|KovZunCommandInfo::operator=|KovUnknownExceptionFromCOMComponent|ZunServerSettings|KovServerDefPointer)(::|\(|$| )'
bad=$(nm -D --defined-only -C "$lib" | awk '{ t=$2; $1=""; $2=""; sub(/^  /, ""); print t "\t" $0 }' |
  grep -vE $'^[wWvVu]\t' |                      # weak template instantiations
  cut -f2 |
  sed -E 's/^(vtable for|typeinfo for|typeinfo name for|VTT for|non-virtual thunk to|virtual thunk to) //' |
  grep -vE '^(_init|_fini|__bss_start|_edata|_end)$' |
  grep -vE '^__odr_asan' |                      # AddressSanitizer's own markers
  grep -vE "$allowed" || true)
if [[ -n "$bad" ]]; then
  echo "symbols exported beyond the boundary classes:"
  echo "$bad" | head -40
  exit 1
fi
count=$(nm -D --defined-only -C "$lib" | grep -cE 'PUManager|KovJobExec|Initializer|KovUnknownExceptionFromCOMComponent' || true)
if [[ "$count" -eq 0 ]]; then
  echo "no boundary class is exported at all"
  exit 1
fi
echo "exports limited to the boundary classes ($count boundary symbols)"
