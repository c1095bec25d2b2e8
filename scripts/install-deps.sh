#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing.
# Safe to run any number of times.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkgconf
  libspdlog-dev libfmt-dev
  libboost-dev libboost-stacktrace1.74-dev
  nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libtbb-dev libconcurrentqueue-dev
  clang libclang-rt-14-dev
  libcpp-httplib-dev
  prometheus  # promtool checks the exported metrics text (about 20 s to install)
)
if [[ "${KOV_WITH_PLOT:-0}" == 1 ]]; then packages+=(gnuplot-nox); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
