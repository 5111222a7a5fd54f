#!/usr/bin/env bash
# The factory sequence on the simulated appliance bench: an unprogrammed unit
# against the scripted diagnostic host (bench-peer). Shows the program's console
# output as it runs, then a short summary of the run. Needs root: the bench makes
# network namespaces. Exits with the program's exit status.
#
#   FACTORY_SCENARIO=FILE     the unit (default systemtests/factory-run/unprogrammed-unit.scenario)
#   FACTORY_HOST_SCRIPT=FILE  the host's answers (default systemtests/factory-run/host.script)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
scenario=$(realpath "${FACTORY_SCENARIO:-systemtests/factory-run/unprogrammed-unit.scenario}")
host_script=$(realpath "${FACTORY_HOST_SCRIPT:-systemtests/factory-run/host.script}")

bench="$build_dir/bench/ftbench"
peer="$build_dir/bench/peer/bench-peer"
program="$build_dir/appliance/factorytest"
summary="$build_dir/systemtests/factory-run-summary"
for built in "$bench" "$peer" "$program" "$summary"; do
    if [ ! -x "$built" ]; then
        echo "factory-run: $built was not built" >&2
        exit 2
    fi
done

run_dir=$(mktemp -d /tmp/factory-run-XXXXXX)
trap 'rm -rf "$run_dir"' EXIT
# The host command is split at blanks by the bench: every path in it must have none.
for path in "$peer" "$host_script" "$run_dir"; do
    case "$path" in *" "*) echo "factory-run: a path has a blank: $path" >&2; exit 2 ;; esac
done

echo "factory-run: unit $scenario, host $host_script" >&2
status=0
"$bench" --scenario "$scenario" \
    --host "$peer --script $host_script --log $run_dir/host-log.jsonl" \
    --result "$run_dir/result.json" -- "$program" || status=$?

echo
if [ -s "$run_dir/result.json" ]; then
    touch "$run_dir/host-log.jsonl"
    "$summary" "$run_dir/result.json" "$run_dir/host-log.jsonl"
else
    echo "factory-run: the bench left no result (bench exit status $status)" >&2
fi
exit "$status"
