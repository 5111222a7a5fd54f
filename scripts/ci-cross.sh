#!/usr/bin/env bash
# CI step: the appliance library and its unit tests built for other processors
# and run under qemu-user: 32-bit ARM (the appliance's kind of processor) and
# big-endian PowerPC, so the protocol's byte order is proven on both orders.
# Installs the cross compilers and qemu-user when missing. Only the unit tests
# run here: they send nothing on any network.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake googletest qemu-user
          g++-arm-linux-gnueabihf libc6-dev-armhf-cross
          g++-powerpc-linux-gnu libc6-dev-powerpc-cross)
source scripts/install-packages.sh
install_missing ci-cross "${packages[@]}"

# build directory, toolchain file, emulator, target's library root
targets=("build-arm arm-linux-gnueabihf qemu-arm /usr/arm-linux-gnueabihf"
         "build-ppc powerpc-linux-gnu qemu-ppc /usr/powerpc-linux-gnu")

for target in "${targets[@]}"; do
    read -r build_dir toolchain emulator libroot <<<"$target"
    echo "ci-cross: $toolchain: building into $build_dir"
    cmake -S . -B "$build_dir" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$toolchain.cmake" \
        -DFT_APPLIANCE_ONLY=ON -DFT_GTEST_SOURCE_DIR=/usr/src/googletest \
        -DFT_WERROR="${FT_WERROR:-ON}" >/dev/null
    cmake --build "$build_dir" -j "$(nproc)"
    run_unit_tests() {
        (cd "$build_dir" && "$emulator" -L "$libroot" appliance/appliance_unit_tests "$@")
    }
    # The exact bytes of the requests' headers first, by name, so the log shows
    # them passing on this processor (a time request with xid 5 is 01 00 05 00 08 00 00 00).
    echo "ci-cross: $toolchain: header bytes under $emulator"
    run_unit_tests --gtest_filter='Requests/RequestBytesTest.*:Int32.*' >"$build_dir/header-bytes.log" 2>&1 ||
        { cat "$build_dir/header-bytes.log"; exit 1; }
    grep -F '[       OK ]' "$build_dir/header-bytes.log"
    grep -q 'OK \] Requests/RequestBytesTest.IsHeaderThenPayloadLittleEndian/TimeRequestXid5' \
        "$build_dir/header-bytes.log" || { echo "ci-cross: header byte tests did not run" >&2; exit 1; }
    echo "ci-cross: $toolchain: every unit test under $emulator"
    run_unit_tests --gtest_brief=1
done
echo "ci-cross: unit tests passed on every processor"
