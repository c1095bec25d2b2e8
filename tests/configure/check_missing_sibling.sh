#!/usr/bin/env bash
# Configures copies of the tree with one sibling library taken away, and
# checks that each configuration stops with an error that names the missing
# sibling: the system is never built against a sibling's headers alone.
#   check_missing_sibling.sh CMAKE SOURCE_DIR CXX GENERATOR MAKE_PROGRAM
set -euo pipefail
cmake_cmd="$1" source="$2" cxx="$3" generator="$4" make_program="$5"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# sibling, what of it is taken away (its whole folder, or its sources only)
cases=(
  "thread folder"
  "job sources"
  "pu folder"
  "pu sources"
)
for c in "${cases[@]}"; do
  read -r sibling part <<< "$c"
  tree="$tmp/$sibling-$part"
  mkdir -p "$tree"
  tar -C "$source" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . | tar -C "$tree" -xf -
  case "$part" in
    folder) rm -r "$tree/siblings/$sibling" ;;
    sources) find "$tree/siblings/$sibling/src" -name '*.cpp' -delete ;;
  esac
  log="$tmp/$sibling-$part.log"
  if "$cmake_cmd" -S "$tree" -B "$tree/build" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" \
       -DCMAKE_CXX_COMPILER="$cxx" -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=OFF -DKOV_BUILD_APPS=OFF \
       > "$log" 2>&1; then
    cat "$log"
    fail "the tree without the $sibling sibling's $part configured"
  fi
  # CMake wraps the message's lines: read it as one line.
  tr -s ' \n' '  ' < "$log" | grep -qF "the $sibling sibling library (kov_$sibling, siblings/$sibling/) is not built" ||
    { cat "$log"; fail "the configuration without the $sibling sibling's $part did not name it"; }
  echo "without the $sibling sibling's $part: the configuration stops and names kov_$sibling"
done
echo "missing siblings: ${#cases[@]} cases, each a configuration error naming the sibling"
