#!/usr/bin/env bash
# Installs a build of KovJobExec into temporary prefixes and uses it as a host
# project outside the tree would, from the prefix alone:
#   - the installed libraries carry their SONAME and find each other ($ORIGIN);
#   - the installed headers are the public ones only, and each compiles alone;
#   - without the HostKit component, minimal/ (find_package(KovJobExec)) builds
#     and runs, and host/ (which needs the component) is refused at configure;
#   - with every component, host/ builds and runs a server end to end;
#   - with pkg-config present, kovjobexec.pc builds and links the same hosts.
#
#   check_consumer.sh CMAKE BUILD_DIR LIBDIR CXX GENERATOR MAKE_PROGRAM BUILD_TYPE
set -euo pipefail
cmake_cmd="$1" build="$2" libdir="$3" cxx="$4" generator="$5" make_program="$6" build_type="${7:-}"
here="$(cd "$(dirname "$0")" && pwd)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
full="$tmp/full"
core="$tmp/core"

fail() { echo "FAIL: $*"; exit 1; }

"$cmake_cmd" --install "$build" --prefix "$full" >/dev/null
"$cmake_cmd" --install "$build" --prefix "$core" --component Runtime >/dev/null
"$cmake_cmd" --install "$build" --prefix "$core" --component Development >/dev/null

# ---------------------------------------------------------------- libraries
lib="$full/$libdir/libKovJobExec.so"
[[ -L "$lib" ]] || fail "$lib is not the link name of a versioned library"
readelf -d "$lib" | grep -q 'SONAME.*\[libKovJobExec\.so\.0\]' || fail "libKovJobExec has no SONAME libKovJobExec.so.0"
for so in "$full/$libdir"/lib*.so; do
  runpath=$(readelf -d "$so" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  [[ "$runpath" == '$ORIGIN' ]] || fail "$(basename "$so") has the run path '$runpath', not \$ORIGIN"
done
echo "libraries: SONAME libKovJobExec.so.0, every library's run path is \$ORIGIN"

# ---------------------------------------------------------------- headers
inc="$full/include/KovJobExec"
[[ -f "$inc/KovJobExec.h" && -f "$inc/jobs/KovJobExec.h" ]] || fail "the entry header or the executor's header is missing"
# The system's installed headers are those of its boundary classes (KOV_API),
# the entry header and what they include, nothing else.
system_dirs=()  # the folders of the system's own headers
for d in frame jobs pu command display; do if [[ -d "$inc/$d" ]]; then system_dirs+=("$d"); fi; done
declare -A reached=()
queue=(KovJobExec.h)
while read -r h; do queue+=("$h"); done < <(cd "$inc" && grep -rl 'KOV_API' "${system_dirs[@]}")
while ((${#queue[@]})); do
  h="${queue[0]}"
  queue=("${queue[@]:1}")
  [[ -n "${reached[$h]:-}" || ! -f "$inc/$h" ]] && continue
  reached[$h]=1
  while read -r dep; do queue+=("$dep"); done < <(sed -n 's/^#include "\(.*\)"/\1/p' "$inc/$h")
done
internal=$(cd "$inc" && find "${system_dirs[@]}" -name '*.h' | sort | while read -r h; do
  [[ -n "${reached[$h]:-}" ]] || echo "$h"
done)
[[ -z "$internal" ]] || fail "internal headers installed: $internal"
# Nothing a header needs is left out: one file including every installed
# header compiles from the prefix alone, without a warning under the host's
# -Wall -Wextra. The system's own headers (those picked for installation)
# also compile each on its own.
compile() {  # compile FILE...: a translation unit including FILEs, syntax only
  for h in "$@"; do printf '#include "%s"\n' "$h"; done |
    "$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$full/include" -I"$inc" -x c++ -
}
headers=$(cd "$inc" && find . -name '*.h' | sed 's|^\./||' | sort)
count=$(echo "$headers" | wc -l)
# shellcheck disable=SC2086  # one header name per word
compile $headers || fail "the installed headers do not compile from the prefix"
export -f compile
export cxx full inc
(cd "$inc" && find KovJobExec.h "${system_dirs[@]}" -name '*.h') |
  xargs -P 8 -I{} bash -c 'compile "{}" || { echo "FAIL: {} does not compile on its own"; exit 255; }'
[[ ! -e "$core/include/KovJobExec/KovHostKit" && ! -e "$core/$libdir/libkov_hostkit.a" ]] ||
  fail "the host kit was installed without its component"
echo "headers: $count installed, no internal one, all compile from the prefix (the system's each alone);" \
  "the host kit only with its component"

# ---------------------------------------------------------------- CMake package
configure() {  # configure SOURCE BINARY PREFIX
  "$cmake_cmd" -S "$1" -B "$2" -G "$generator" -DCMAKE_MAKE_PROGRAM="$make_program" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE="$build_type" -DCMAKE_PREFIX_PATH="$3" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
}
build_and_run() {  # build_and_run SOURCE BINARY PREFIX EXECUTABLE
  configure "$1" "$2" "$3" > "$2.configure.log" 2>&1 || { cat "$2.configure.log"; fail "configuring $1 failed"; }
  grep -q "KovJobExec 0\.1\.0 from $3/" "$2.configure.log" || { cat "$2.configure.log"; fail "the package was not found in $3"; }
  "$cmake_cmd" --build "$2" > "$2.build.log" 2>&1 || { cat "$2.build.log"; fail "building $1 failed"; }
  ! grep -q 'warning:' "$2.build.log" || { cat "$2.build.log"; fail "building $1 printed warnings"; }
  "$2/$4" || fail "$4 exited with $?"
}

build_and_run "$here/minimal" "$tmp/minimal-core" "$core" kov-minimal-host
if configure "$here/host" "$tmp/host-core" "$core" > "$tmp/host-core.log" 2>&1; then
  fail "a host that needs the HostKit component configured without it"
fi
grep -q 'component HostKit of KovJobExec is not installed' "$tmp/host-core.log" ||
  { cat "$tmp/host-core.log"; fail "the missing HostKit component was not named"; }
echo "package: without HostKit, a plain host builds and runs; a host that needs the kit is told what is missing"
build_and_run "$here/host" "$tmp/host-full" "$full" kov-consumer-host
echo "package: the host kit's host built with find_package(KovJobExec COMPONENTS HostKit) and ran"

# ---------------------------------------------------------------- pkg-config
if ! command -v pkg-config >/dev/null; then
  echo "pkg-config: not installed, not tried"
  exit 0
fi
export PKG_CONFIG_PATH="$full/$libdir/pkgconfig"
[[ "$(pkg-config --modversion kovjobexec)" == 0.1.0 ]] || fail "kovjobexec.pc has not the version 0.1.0"
# shellcheck disable=SC2046  # the flags are meant to split
"$cxx" -std=c++20 -o "$tmp/minimal-pc" "$here/minimal/main.cpp" $(pkg-config --cflags --libs kovjobexec) \
  -Wl,-rpath,"$full/$libdir"
"$tmp/minimal-pc" || fail "the host built with kovjobexec.pc exited with $?"
for src in "$here"/host/*.cpp; do
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -c -o "$tmp/host-pc-$(basename "$src").o" "$src" $(pkg-config --cflags kovjobexec-hostkit) &
done
for job in $(jobs -p); do wait "$job" || fail "a host source did not compile with kovjobexec-hostkit.pc"; done
# shellcheck disable=SC2046
"$cxx" -o "$tmp/host-pc" "$tmp"/host-pc-*.o $(pkg-config --libs kovjobexec-hostkit) -Wl,-rpath,"$full/$libdir"
"$tmp/host-pc" >/dev/null || fail "the host built with kovjobexec-hostkit.pc exited with $?"
echo "pkg-config: kovjobexec and kovjobexec-hostkit build and link both hosts"
