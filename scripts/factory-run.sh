#!/usr/bin/env bash
# The factory sequence on the simulated appliance bench against the diagnostic
# station diaghost. The operator answers the unit's questions on this terminal;
# FACTORY_ANSWER=yes|no answers them unattended. Prints the unit's test record
# at the end. Needs root: the bench makes network namespaces.
#
#   FACTORY_SCENARIO=FILE   the unit (default systemtests/factory-run/unprogrammed-unit.scenario)
#   FACTORY_ANSWER=yes|no   answer every question so instead of asking the operator
#   FACTORY_DB=PATH         the station's database (default BUILD_DIR/station.db)
#   FACTORY_MAC_POOL=F-L    the MAC pool (default 02:00:5e:00:53:01-02:00:5e:00:53:ff)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

bash scripts/setup.sh
build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
scenario=$(realpath "${FACTORY_SCENARIO:-systemtests/factory-run/unprogrammed-unit.scenario}")
db=${FACTORY_DB:-$build_dir/station.db}
pool=${FACTORY_MAC_POOL:-02:00:5e:00:53:01-02:00:5e:00:53:ff}

bench="$build_dir/bench/ftbench"
diaghost="$build_dir/station/diaghost"
program="$build_dir/appliance/factorytest"
for built in "$bench" "$diaghost" "$program"; do
    if [ ! -x "$built" ]; then
        echo "factory-run: $built was not built" >&2
        exit 2
    fi
done

run_dir=$(mktemp -d /tmp/factory-run-XXXXXX)
forward=
cleanup() {
    if [ -n "$forward" ]; then kill "$forward" 2>/dev/null || true; fi
    rm -rf "$run_dir"
}
trap cleanup EXIT
# The host command is split at blanks by the bench: every path in it must have none.
for path in "$diaghost" "$db" "$run_dir"; do
    case "$path" in *" "*) echo "factory-run: a path has a blank: $path" >&2; exit 2 ;; esac
done

host="$diaghost --db $db --mac-pool $pool --runs 1"
quiet=
if [ -n "${FACTORY_ANSWER:-}" ]; then
    # The bench shows the unit's console output as it runs.
    host="$host --answer $FACTORY_ANSWER --no-records"
elif { : < /dev/tty; } 2>/dev/null; then
    # The host runs in its own process group and cannot read the terminal:
    # this script forwards the operator's lines to it through a FIFO.
    mkfifo "$run_dir/operator"
    cat < /dev/tty > "$run_dir/operator" &
    forward=$!
    host="$host --console /dev/tty --operator-input $run_dir/operator --no-records"
    quiet=--quiet
else
    echo "factory-run: no terminal for the operator; set FACTORY_ANSWER=yes or no" >&2
    exit 2
fi

echo "factory-run: unit $scenario, station database $db" >&2
status=0
"$bench" --scenario "$scenario" --host "$host" --result "$run_dir/result.json" $quiet \
    -- "$program" || status=$?

echo
"$diaghost" report --db "$db" --run last || true
exit "$status"
