#!/usr/bin/env bash
# CI step: the appliance library and its unit tests built for other processors
# and run under qemu-user: 32-bit ARM (the appliance's kind of processor) and
# big-endian PowerPC, so the protocol's byte order is proven on both orders.
# The same builds make the appliance's programs and what the bench needs to
# run them (the device preload library for the target, the device probe, the
# short-wait programs); then the foreign rows of the bench's emulation tests
# and of the sequence's and further tests' system tests run from the native
# build, each program on the bench under qemu-user against the real station or
# the scripted host, in the bench's own network namespaces. Installs the cross
# compilers and qemu-user when missing.
#
#   CROSS_NATIVE_BUILD=DIR  the native build the foreign rows run from (default
#                           build-san when it is configured, as in CI, else build)
#   CROSS_TEST_JOBS=N       rows run at once (default twice the cores, at least 4:
#                           the rows mostly wait on the units' timeouts)
#   CROSS_SYSTEM_TESTS=0    the unit tests only
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

# processor, build directory, emulator, target's library root
targets=("arm build-arm qemu-arm /usr/arm-linux-gnueabihf"
         "ppc build-ppc qemu-ppc /usr/powerpc-linux-gnu")

for target in "${targets[@]}"; do
    read -r processor build_dir emulator libroot <<<"$target"
    # Installs the cross compilers and qemu-user when missing.
    bash scripts/cross-build.sh "$processor"
    run_unit_tests() {
        (cd "$build_dir" && "$emulator" -L "$libroot" appliance/appliance_unit_tests "$@")
    }
    # The exact bytes of the requests' headers first, by name, so the log shows
    # them passing on this processor (a time request with xid 5 is 01 00 05 00 08 00 00 00).
    echo "ci-cross: $processor: header bytes under $emulator"
    run_unit_tests --gtest_filter='Requests/RequestBytesTest.*:Int32.*' >"$build_dir/header-bytes.log" 2>&1 ||
        { cat "$build_dir/header-bytes.log"; exit 1; }
    grep -F '[       OK ]' "$build_dir/header-bytes.log"
    grep -q 'OK \] Requests/RequestBytesTest.IsHeaderThenPayloadLittleEndian/TimeRequestXid5' \
        "$build_dir/header-bytes.log" || { echo "ci-cross: header byte tests did not run" >&2; exit 1; }
    echo "ci-cross: $processor: every unit test under $emulator"
    run_unit_tests --gtest_brief=1
done
echo "ci-cross: unit tests passed on every processor"

if [ "${CROSS_SYSTEM_TESTS:-1}" = 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "ci-cross: the foreign rows of the system tests need root (the bench makes network" \
        "namespaces): run as root, or CROSS_SYSTEM_TESTS=0 for the unit tests only" >&2
    exit 2
fi
native_build=${CROSS_NATIVE_BUILD:-}
if [ -z "$native_build" ]; then
    native_build=build
    [ -f build-san/CMakeCache.txt ] && native_build=build-san
fi
if [ ! -f "$native_build/CMakeCache.txt" ]; then
    BUILD_DIR=$native_build bash scripts/setup.sh --no-build
fi
echo "ci-cross: the foreign rows of the system tests, from $native_build"
cmake --build "$native_build" -j "$(nproc)" --target systemtests further-systemtests \
    bench_sandbox_tests ftbench bench-peer diaghost
if grep -q '^FT_SANITIZE:BOOL=ON' "$native_build/CMakeCache.txt"; then
    # As scripts/test.sh --sanitizers runs the tests: the first report fails one.
    export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
fi
cores=$(nproc)
jobs=${CROSS_TEST_JOBS:-$((2 * cores > 4 ? 2 * cores : 4))}
rows='^(system\.(further\.)?(Arm|Ppc)/|bench\.sandbox\.Processors/Emulated\.)'
log="$native_build/foreign-rows.log"
started=$SECONDS
status=0
FT_CROSS_BUILD_ARM=$top/build-arm FT_CROSS_BUILD_PPC=$top/build-ppc \
    ctest --test-dir "$native_build" --output-on-failure --no-tests=error -j "$jobs" \
    --timeout 900 -R "$rows" >"$log" 2>&1 || status=$?
grep -E 'tests passed|tests failed|\*\*\*Failed|\*\*\*Skipped|Total Test time' "$log" || true
if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "ci-cross: foreign rows failed (the log is $log)" >&2
    exit 1
fi
# A row that skipped proved nothing: the cross builds and qemu are all here.
if grep -q '\*\*\*Skipped' "$log"; then
    cat "$log"
    echo "ci-cross: foreign rows skipped (the log is $log)" >&2
    exit 1
fi
echo "ci-cross: the foreign rows passed on ARM and PowerPC in $((SECONDS - started)) s"
