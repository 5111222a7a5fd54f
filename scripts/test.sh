#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test.
# Tests that need root and network namespaces skip, saying why, when not root.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
