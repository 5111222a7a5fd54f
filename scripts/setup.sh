#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, configures a build
# folder, and builds everything into it. Safe to run again: it installs only
# what is missing. Needs root only when a package is missing.
#
#   scripts/setup.sh               install, configure build/, build everything (the tests too)
#   scripts/setup.sh --no-build    install and configure only; build chosen targets
#                                  afterwards (cmake --build build --target NAME...)
#   scripts/setup.sh --sanitizers  the same build with AddressSanitizer and UBSan, in build-san/
#
#   BUILD_DIR=DIR   the build folder (default build, build-san with --sanitizers)
#   FT_WERROR=OFF   warnings are not errors (default ON)
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
sanitize=OFF
for option in "$@"; do
    case "$option" in
        --no-build) build=no ;;
        --sanitizers) sanitize=ON ;;
        *) echo "setup: unknown option $option (scripts/setup.sh [--no-build] [--sanitizers])" >&2
           exit 2 ;;
    esac
done

packages=(build-essential cmake pkg-config googletest libgtest-dev nlohmann-json3-dev
          bubblewrap iproute2 nftables util-linux procps libsqlite3-dev sqlite3
          clang libclang-rt-14-dev libpq-dev
          libcpp-httplib-dev chromium chromium-driver python3-selenium socat)
source scripts/install-packages.sh
install_missing setup "${packages[@]}"
# The PostgreSQL server's programs (initdb, postgres), for the private servers
# the tests start in their own folders: no cluster of the machine's own, and
# nothing started by the install.
install_missing_without_services setup postgresql-15

if [ "$sanitize" = ON ]; then
    build_dir=${BUILD_DIR:-build-san}
else
    build_dir=${BUILD_DIR:-build}
fi
cmake -S . -B "$build_dir" -DFT_WERROR="${FT_WERROR:-ON}" -DFT_SANITIZE="$sanitize" >/dev/null
if [ "$build" = yes ]; then
    cmake --build "$build_dir" -j "$(nproc)"
fi
