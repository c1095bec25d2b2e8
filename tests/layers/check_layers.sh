#!/usr/bin/env bash
# Checks that every include of our own runs down the layers of the tree:
#   system (src/, include/) -> host kit (host/) -> siblings -> interfaces
# A file may include a header of its own layer or of a lower one, never one of
# a higher layer; an include of ours that resolves nowhere is a fault too (a
# header that exists only through a fallback include path). Each include is
# looked up next to the including file, then in the include folders of every
# layer, as the build's include paths would find it; an include in angle
# brackets that none of them holds is the platform's and is not checked.
#   check_layers.sh SOURCE_DIR
set -euo pipefail
root="$1"
cd "$root"

# The layers, bottom up, each with its include folders.
layers=(interfaces siblings host system)
declare -A roots=(
  [interfaces]="interfaces/include"
  [siblings]="$(ls -d siblings/*/include | tr '\n' ' ')"
  [host]="$(find host -mindepth 1 -maxdepth 1 -type d | sort | tr '\n' ' ')"
  [system]="src include"
)
declare -A files=(
  [interfaces]="interfaces"
  [siblings]="siblings"
  [host]="host"
  [system]="src include"
)

faults=0
checked=0
for ((own = 0; own < ${#layers[@]}; own++)); do
  layer=${layers[$own]}
  # shellcheck disable=SC2086  # folder lists split on spaces
  while IFS= read -r file; do
    while IFS= read -r line; do
      quote=${line:0:1}
      name=${line:1}
      checked=$((checked + 1))
      if [[ "$quote" == '"' && -f "$(dirname "$file")/$name" ]]; then
        continue  # next to the including file: its own layer
      fi
      lowest=-1
      where=""
      for ((l = 0; l < ${#layers[@]}; l++)); do
        for r in ${roots[${layers[$l]}]}; do
          if [[ -f "$r/$name" ]]; then
            if ((lowest < 0)); then lowest=$l; where="$r/$name"; fi
          fi
        done
      done
      if ((lowest < 0)); then
        if [[ "$quote" == '"' ]]; then
          echo "FAIL: $file includes \"$name\", which no layer holds"
          faults=$((faults + 1))
        fi
      elif ((lowest > own)); then
        echo "FAIL: $file ($layer) includes $where (${layers[$lowest]}), a higher layer"
        faults=$((faults + 1))
      fi
    done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*([<"])([^">]+)[">].*/\1\2/p' "$file")
  done < <(find ${files[$layer]} -type f 2>/dev/null \( -name '*.h' -o -name '*.cpp' \) | sort)
done
if ((faults)); then
  echo "$faults include(s) run against the layers"
  exit 1
fi
echo "layers: $checked includes checked, every one runs down system -> host kit -> siblings -> interfaces"
