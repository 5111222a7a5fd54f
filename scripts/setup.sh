#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, configures build/, and
# builds everything into it. Safe to run again: it installs only what is
# missing. Needs root only when a package is missing.
#
#   scripts/setup.sh              install, configure, build everything (the tests too)
#   scripts/setup.sh --no-build   install and configure only; build chosen targets
#                                 afterwards (cmake --build build --target NAME...)
#
#   BUILD_DIR=DIR   the build folder (default build)
#   FT_WERROR=OFF   warnings are not errors (default ON)
set -euo pipefail
cd "$(dirname "$0")/.."

build=yes
case "${1:-}" in
    "") ;;
    --no-build) build=no ;;
    *) echo "setup: unknown option $1 (scripts/setup.sh [--no-build])" >&2; exit 2 ;;
esac

packages=(build-essential cmake pkg-config googletest libgtest-dev nlohmann-json3-dev
          bubblewrap iproute2 nftables util-linux procps libsqlite3-dev sqlite3
          clang libclang-rt-14-dev)
source scripts/install-packages.sh
install_missing setup "${packages[@]}"

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DFT_WERROR="${FT_WERROR:-ON}" >/dev/null
if [ "$build" = yes ]; then
    cmake --build "$build_dir" -j "$(nproc)"
fi
