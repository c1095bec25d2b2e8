#!/usr/bin/env bash
# The main job: builds the release configuration and runs the sample host,
# kov-demo, on its embedded server definition (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/apps/kov-demo/kov-demo "$@"
