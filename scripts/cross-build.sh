#!/usr/bin/env bash
# Builds the appliance's programs for another processor, with the toolchain
# files in cmake/toolchains/: 32-bit ARM Linux (the appliance's kind of
# processor) into build-arm/, big-endian PowerPC Linux into build-ppc/. The
# build has the appliance library, its programs and unit tests, and what the
# bench needs to run the programs under qemu-user (the device preload library
# built for the target, the device probe, the short-wait programs). Installs
# the cross compilers and qemu-user when missing.
#
#   scripts/cross-build.sh arm|ppc [TARGET...]   (default: everything)
#
#   FT_WERROR=OFF   warnings are not errors (default ON)
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
    arm) toolchain=arm-linux-gnueabihf ;;
    ppc) toolchain=powerpc-linux-gnu ;;
    *) echo "cross-build: expected arm or ppc, not \"${1:-}\" (scripts/cross-build.sh arm|ppc [TARGET...])" >&2
       exit 2 ;;
esac
build_dir=build-$1
shift

packages=(cmake googletest qemu-user
          g++-arm-linux-gnueabihf libc6-dev-armhf-cross
          g++-powerpc-linux-gnu libc6-dev-powerpc-cross)
source scripts/install-packages.sh
install_missing cross-build "${packages[@]}"

echo "cross-build: $toolchain: building into $build_dir"
cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain.cmake" \
    -DFT_APPLIANCE_ONLY=ON -DFT_GTEST_SOURCE_DIR=/usr/src/googletest -DFT_BENCH_GUEST=ON \
    -DFT_WERROR="${FT_WERROR:-ON}" >/dev/null
if [ "$#" -gt 0 ]; then
    cmake --build "$build_dir" -j "$(nproc)" --target "$@"
else
    cmake --build "$build_dir" -j "$(nproc)"
fi
