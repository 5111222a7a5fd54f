#!/usr/bin/env bash
# CI step: builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole CTest suite (unit, link, bench and system tests) under them.
# Any sanitizer report aborts the process that made it, so the test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${SAN_BUILD_DIR:-build-san}
start=$(date +%s)

# Warnings are checked as errors by the ordinary build.
cmake -S . -B "$build_dir" -DFT_SANITIZE=ON -DFT_WERROR=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

# halt_on_error: the first report fails the test. The tools' own reports go to
# standard error, which CTest shows for a failing test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
# The bench runs programs through bench/run, which finds ftbench in FTBENCH_BUILD.
export FTBENCH_BUILD=$PWD/$build_dir

ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout 900
echo "ci-sanitize: passed in $(($(date +%s) - start)) s"
