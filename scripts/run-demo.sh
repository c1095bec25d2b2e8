#!/usr/bin/env bash
# The main job: builds the release configuration and runs the sample host.
# Until the sample host exists this runs the smoke subset of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [[ -x build/release/apps/kov-demo/kov-demo ]]; then
  exec build/release/apps/kov-demo/kov-demo "$@"
fi
ctest --preset smoke
