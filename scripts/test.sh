#!/usr/bin/env bash
# The test command: installs what is missing, builds everything, and runs every
# test (unit, link, bench, system tests and the benchmarks' smoke tests). Runs
# as root: it installs Debian packages, and the link, bench and system tests
# need network namespaces, mounts and device nodes.
#
#   BUILD_DIR=DIR   the build folder (default build)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
    echo "test: must run as root (it installs packages; the bench and link tests need" \
        "network namespaces): run it as root, or with sudo: sudo scripts/test.sh" >&2
    echo "test: without root, the tests that need none run with: ctest --test-dir build" \
        "(after a build); the others skip, saying why" >&2
    exit 2
fi

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 600
