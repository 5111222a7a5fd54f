#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, then configures and
# builds into build/. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(build-essential cmake pkg-config googletest libgtest-dev nlohmann-json3-dev
          bubblewrap iproute2 nftables util-linux procps libsqlite3-dev sqlite3
          clang libclang-rt-14-dev)
source scripts/install-packages.sh
install_missing setup "${packages[@]}"

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DFT_WERROR="${FT_WERROR:-ON}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
