#!/usr/bin/env bash
# CI step: the main job (scripts/factory-run.sh) with the ordinary build of the
# shipped programs (the appliance's, the station, the bench's) at full
# optimisation with warnings as errors, unattended: an unprogrammed unit on the
# bench against the station must end PASS. CI runs it after scripts/test.sh,
# which has built everything into the same folder: nothing is built twice.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
build_dir=${BUILD_DIR:-build}

bash scripts/setup.sh --no-build
cmake --build "$build_dir" -j "$(nproc)" --target factorytest factorytest-run diaghost ftbench \
    bench-peer bench-launch bench-tool bench-devices

work=$(mktemp -d "${TMPDIR:-/tmp}/ci-plain.XXXXXX")
trap 'rm -rf "$work"' EXIT
if ! FACTORY_ANSWER=yes FACTORY_DB="$work/station.db" BUILD_DIR="$build_dir" \
    bash scripts/factory-run.sh >"$work/log" 2>&1; then
    cat "$work/log" >&2
    echo "ci-plain: the main job did not end PASS" >&2
    exit 1
fi
tail -n 1 "$work/log"
echo "ci-plain: passed in $(($(date +%s) - start)) s"
