#!/usr/bin/env bash
# The test command: installs what is missing, builds everything, and runs every
# test (unit, link, bench, system tests and the benchmarks' smoke tests). Runs
# as root: it installs Debian packages, and the link, bench and system tests
# need network namespaces, mounts and device nodes.
#
#   scripts/test.sh               the ordinary build, in build/
#   scripts/test.sh --sanitizers  built with AddressSanitizer and UBSan, in build-san/
#                                 (what CI runs): any report fails the test that made it
#
#   BUILD_DIR=DIR   the build folder
#   TEST_JOBS=N     tests run at once (default: the cores, at least 4: most
#                   tests wait on the bench's clocks and the units' timeouts)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=no
case "${1:-}" in
    "") ;;
    --sanitizers) sanitize=yes ;;
    *) echo "test: unknown option $1 (scripts/test.sh [--sanitizers])" >&2; exit 2 ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "test: must run as root (it installs packages; the bench and link tests need" \
        "network namespaces): run it as root, or with sudo: sudo scripts/test.sh" >&2
    echo "test: without root, the tests that need none run with: ctest --test-dir build" \
        "(after a build); the others skip, saying why" >&2
    exit 2
fi

if [ "$sanitize" = yes ]; then
    build_dir=${BUILD_DIR:-build-san}
    BUILD_DIR=$build_dir bash scripts/setup.sh --sanitizers
    # halt_on_error: the first report fails the test. The tools' own reports go
    # to standard error, which CTest shows for a failing test.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
    # The bench runs programs through bench/run, which finds ftbench in FTBENCH_BUILD.
    export FTBENCH_BUILD=$PWD/$build_dir
else
    build_dir=${BUILD_DIR:-build}
    BUILD_DIR=$build_dir bash scripts/setup.sh
fi
cores=$(nproc)
jobs=${TEST_JOBS:-$((cores > 4 ? cores : 4))}
log=$build_dir/Testing/test-command.log
mkdir -p "$build_dir/Testing"
status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --timeout 900 --output-log "$log" ||
    status=$?

# One closing line that says what was run and what was not. The ARM and
# PowerPC rows skip without the cross builds (scripts/ci-cross.sh runs them).
skipped=$(grep -cE '^[[:space:]]+[0-9]+ - .*\(Skipped\)$' "$log" || true)
foreign=$(grep -E '^[[:space:]]+[0-9]+ - .*\(Skipped\)$' "$log" |
    grep -cE '\.(Arm|Ppc)/|/Emulated\.' || true)
others=$((skipped - foreign))
summary=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
skip_text="$foreign skipped: the ARM and PowerPC rows, which scripts/ci-cross.sh runs"
if [ "$others" -gt 0 ]; then
    skip_text="$skip_text; $others more skipped, each saying why in $log"
fi
if [ "$status" -eq 0 ]; then
    echo "test: every test passed in $build_dir/ (${summary:-no summary from CTest}; $skip_text)"
else
    echo "test: FAILED in $build_dir/: ${summary:-CTest ended with status $status} (the failing" \
        "tests are listed above, their output is in $log; $skip_text)" >&2
fi
exit "$status"
