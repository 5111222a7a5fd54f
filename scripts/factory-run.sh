#!/usr/bin/env bash
# The factory sequence on the simulated appliance bench against the diagnostic
# station diaghost: one unit, one run. First installs what is missing and builds
# what it runs (the bench, the station, the program; not the tests). The
# operator answers the unit's questions on this terminal; FACTORY_ANSWER=yes|no
# answers them unattended. Either way the station's console (its lines, each
# labelled with the unit's address) is shown as the unit runs, then the unit's
# test record and, last, one line with the verdict. Needs root: the bench makes
# network namespaces. FACTORY_WEB=1 also serves the operator's web page: the
# station listens on 127.0.0.1 of the bench's station namespace and socat makes
# that port reachable on this machine's 127.0.0.1 (same port on both sides, so
# the page's Host and Origin are the station's own); its questions are then
# answered on the page, or on the terminal, whichever comes first.
#
#   FACTORY_SCENARIO=FILE   the unit (default systemtests/factory-run/unprogrammed-unit.scenario)
#   FACTORY_ANSWER=yes|no   answer every question so instead of asking the operator
#                           (with sudo, after it: sudo FACTORY_ANSWER=yes scripts/factory-run.sh);
#                           without it, without a terminal and without FACTORY_WEB=1 the
#                           script stops at once, before building, saying so (status 2)
#   FACTORY_WEB=1           serve the operator's page at http://127.0.0.1:8080/ while the unit runs
#   FACTORY_WEB_PORT=PORT   its port instead of 8080 (on this machine and in the namespace)
#   FACTORY_SHOW_UNIT=1     also show the unit's own raw console output (on standard error)
#   FACTORY_DB=PATH         the station's database (default BUILD_DIR/station.db)
#   FACTORY_MAC_POOL=F-L    the MAC pool of a database that has none (default
#                           02:00:5e:00:53:01-02:00:5e:00:53:ff); a database keeps its pool,
#                           changed only with diaghost pool (--widen, --add-range)
#   BUILD_DIR=DIR           the build folder (default build)
#   FACTORY_CPU=arm|ppc     the unit's program built for 32-bit ARM or big-endian PowerPC
#                           (in build-arm/ or build-ppc/, by scripts/cross-build.sh), which
#                           the bench runs under qemu-user; the bench and the station stay native
#
# Exit status: 0 when the unit's record is PASS, 1 when it is FAIL, 3 when it is
# INCOMPLETE or there is no record (the unit never reached the station), 2 when
# the run could not be set up (not root, a bad setting, a failed build, the
# bench's own set-up).
set -euo pipefail
# Whatever fails unforeseen is a set-up error, never mistaken for a verdict.
trap 'exit 2' ERR
cd "$(dirname "$0")/.."
top=$PWD

if [ "$(id -u)" -ne 0 ]; then
    echo "factory-run: must run as root (it installs packages; the bench makes network" \
        "namespaces): run it as root, or with sudo: sudo scripts/factory-run.sh" >&2
    exit 2
fi
case "${FACTORY_ANSWER:-}" in
    "" | yes | no) ;;
    *) echo "factory-run: FACTORY_ANSWER must be yes or no, not \"$FACTORY_ANSWER\"" >&2; exit 2 ;;
esac
case "${FACTORY_WEB:-}" in
    "" | 0 | 1) ;;
    *) echo "factory-run: FACTORY_WEB must be 1 (or empty), not \"$FACTORY_WEB\"" >&2; exit 2 ;;
esac
# Who answers the unit's questions, settled before anything is installed or
# built: FACTORY_ANSWER, else the operator on this terminal, else only the page.
if [ -n "${FACTORY_ANSWER:-}" ]; then
    answered_by=setting
elif { : </dev/tty; } 2>/dev/null; then
    answered_by=terminal
elif [ "${FACTORY_WEB:-}" = 1 ]; then
    answered_by=page
else
    # sudo drops variables set before it (FACTORY_ANSWER=yes sudo ...): they go after it.
    echo "factory-run: no terminal for the operator to answer the unit's questions on; set" \
        "FACTORY_ANSWER=yes or no to answer them unattended (FACTORY_ANSWER=yes" \
        "scripts/factory-run.sh; with sudo, after it: sudo FACTORY_ANSWER=yes" \
        "scripts/factory-run.sh), or FACTORY_WEB=1 to answer them on the web page" >&2
    exit 2
fi
web_port=${FACTORY_WEB_PORT:-8080}
if ! [[ "$web_port" =~ ^[0-9]{1,5}$ ]] || [ "$web_port" -lt 1 ] || [ "$web_port" -gt 65535 ]; then
    echo "factory-run: FACTORY_WEB_PORT must be a port from 1 to 65535, not \"$web_port\"" >&2
    exit 2
fi

build_dir=${BUILD_DIR:-build}
case "$build_dir" in /*) ;; *) build_dir="$top/$build_dir" ;; esac
# -m: a path into a missing folder is refused below, saying so, like any other.
scenario=$(realpath -m "${FACTORY_SCENARIO:-systemtests/factory-run/unprogrammed-unit.scenario}")
if [ ! -f "$scenario" ]; then
    echo "factory-run: FACTORY_SCENARIO: no such file: $scenario" >&2
    exit 2
fi
db=${FACTORY_DB:-$build_dir/station.db}
pool=${FACTORY_MAC_POOL:-02:00:5e:00:53:01-02:00:5e:00:53:ff}

# The program's build: the native one, or FACTORY_CPU's cross build (the
# program and the bench's device library for it).
program_build=$build_dir
build_program=(true)
case "${FACTORY_CPU:-}" in
    "") ;;
    arm | ppc)
        program_build="$top/build-$FACTORY_CPU"
        build_program=(bash scripts/cross-build.sh "$FACTORY_CPU" factorytest bench-devices) ;;
    *) echo "factory-run: FACTORY_CPU must be arm or ppc, not \"$FACTORY_CPU\"" >&2; exit 2 ;;
esac

# Only what this run uses: the bench with its helpers, the station, the program.
targets=(ftbench bench-launch bench-tool bench-devices diaghost factorytest)
echo "factory-run: installing what is missing and building the bench, the station and the" \
    "program (the first time takes a minute or more)..." >&2
build_log=$(mktemp /tmp/factory-run-build-XXXXXX.log)
if ! { BUILD_DIR=$build_dir bash scripts/setup.sh --no-build &&
    cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}" &&
    "${build_program[@]}"; } >"$build_log" 2>&1; then
    cat "$build_log" >&2
    echo "factory-run: the set-up or the build failed (its output above is kept in $build_log)" >&2
    exit 2
fi
rm -f "$build_log"

bench="$build_dir/bench/ftbench"
diaghost="$build_dir/station/diaghost"
program="$program_build/appliance/factorytest"
for built in "$bench" "$diaghost" "$program"; do
    if [ ! -x "$built" ]; then
        echo "factory-run: $built was not built" >&2
        exit 2
    fi
done

run_dir=$(mktemp -d /tmp/factory-run-XXXXXX)
forward=
console_forward=
web_forward=
cleanup() {
    for pid in $forward $console_forward $web_forward; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$run_dir"
}
trap cleanup EXIT
# The host command is split at blanks by the bench: every path in it must have none.
for path in "$diaghost" "$db" "$run_dir"; do
    case "$path" in *" "*) echo "factory-run: a path has a blank: $path" >&2; exit 2 ;; esac
done

# The id of the database's last record; nothing when it has none or does not exist yet.
last_run_id() {
    "$diaghost" report --db "$db" --run last --json - 2>/dev/null |
        sed -n 's/^    "id": \([0-9]*\),\{0,1\}$/\1/p' || true
}

# A text field of the record in run_dir/record.json (diaghost report --json).
record_field() {
    sed -n "s/^    \"$1\": \"\\(.*\\)\",\\{0,1\\}\$/\\1/p" "$run_dir/record.json"
}

# The pool is kept in the database: the range is set in a database that has
# none, and a given FACTORY_MAC_POOL must be the pool kept (the station would
# refuse any other). Without FACTORY_MAC_POOL a kept pool is served as it is.
pool_listing=$("$diaghost" pool --db "$db" 2>/dev/null || true)
if [ -n "${FACTORY_MAC_POOL:-}" ] || [[ "$pool_listing" != "pool "* ]]; then
    pool_status=0
    pool_said=$("$diaghost" pool --db "$db" --mac-pool "$pool" 2>&1) || pool_status=$?
    if [ "$pool_status" -ne 0 ]; then
        # diaghost's message names the ranges or the database's problem.
        echo "$pool_said" >&2
        echo "factory-run: the station's pool could not be set up (FACTORY_MAC_POOL=$pool," \
            "FACTORY_DB=$db)" >&2
        exit 2
    fi
fi
host="$diaghost --db $db --runs 1 --no-records"
# The bench shows the unit's own standard output and error as it runs unless --quiet.
bench_view=(--quiet)
if [ "${FACTORY_SHOW_UNIT:-}" = 1 ]; then
    bench_view=()
fi
if [ "$answered_by" = setting ]; then
    # The bench keeps the host's standard output for its result; the station's
    # console comes here through a FIFO instead. This script holds the FIFO open
    # (fd 3) until the bench has ended, so the forwarder sees its end only then.
    mkfifo "$run_dir/console"
    exec 3<>"$run_dir/console"
    cat "$run_dir/console" 3>&- &
    console_forward=$!
    host="$host --answer $FACTORY_ANSWER --console $run_dir/console"
    if [ -t 1 ]; then
        host="$host --colour always"
    fi
elif [ "$answered_by" = terminal ]; then
    # The host runs in its own process group and cannot read the terminal:
    # this script forwards the operator's lines to it through a FIFO.
    mkfifo "$run_dir/operator"
    cat </dev/tty >"$run_dir/operator" &
    forward=$!
    host="$host --console /dev/tty --operator-input $run_dir/operator"
fi
if [ "${FACTORY_WEB:-}" = 1 ]; then
    # The bench runs the host in its station namespace: a script leaves the
    # station's pid there for the forwarder, then becomes the station.
    printf 'echo $$ > %s\nexec %s --web 127.0.0.1:%s\n' "$run_dir/station.pid" "$host" \
        "$web_port" >"$run_dir/station.sh"
    printf '#!/bin/sh\nexec nsenter --net=/proc/%s/ns/net socat STDIO TCP:127.0.0.1:%s\n' \
        '$(cat '"$run_dir"'/station.pid)' "$web_port" >"$run_dir/web-forward.sh"
    chmod 700 "$run_dir/web-forward.sh"
    host="/bin/sh $run_dir/station.sh"
    # One connection on this machine's loopback, one socat into the namespace.
    (
        for _ in $(seq 300); do
            [ -s "$run_dir/station.pid" ] && break
            sleep 0.1
        done
        exec socat TCP-LISTEN:"$web_port",bind=127.0.0.1,reuseaddr,fork \
            EXEC:"$run_dir/web-forward.sh" 3>&-
    ) &
    web_forward=$!
    echo "factory-run: the operator's page: http://127.0.0.1:$web_port/" >&2
fi

before=$(last_run_id)
echo "factory-run: unit $scenario, station database $db" >&2
if [ "${#bench_view[@]}" -eq 0 ]; then
    echo "factory-run: the unit's own console output follows on standard error (FACTORY_SHOW_UNIT=1)" >&2
fi
status=0
"$bench" --scenario "$scenario" --host "$host" --result "$run_dir/result.json" \
    "${bench_view[@]}" -- "$program" 3>&- || status=$?
if [ -n "$web_forward" ]; then
    kill "$web_forward" 2>/dev/null || true
    wait "$web_forward" 2>/dev/null || true
    web_forward=
fi
if [ -n "$console_forward" ]; then
    exec 3>&-
    wait "$console_forward" || true
    console_forward=
fi

# Without a result the bench could not be set up, and has said why.
if [ ! -s "$run_dir/result.json" ]; then
    echo "factory-run: the bench could not be set up (status $status; its message is above)" >&2
    exit 2
fi
# The processor the unit's program ran as, which the bench chose from its ELF header.
processor=$({ grep -o '"processor": *"[^"]*"' "$run_dir/result.json" | head -n 1 | sed 's/.*"\([^"]*\)"$/\1/'; } || true)
emulator=$({ grep -o '"emulator": *"[^"]*"' "$run_dir/result.json" | head -n 1 | sed 's/.*"\([^"]*\)"$/\1/'; } || true)
if [ -n "$processor" ]; then
    echo "factory-run: the unit's program ran as $processor${emulator:+ under $emulator}"
fi
after=$(last_run_id)
if [ -z "$after" ] || [ "$after" = "$before" ]; then
    echo "factory-run: INCOMPLETE: no record of this run: the unit did not reach the station" \
        "(the program ended with status $status)"
    exit 3
fi

echo
"$diaghost" report --db "$db" --run "$after"
"$diaghost" report --db "$db" --run "$after" --json - >"$run_dir/record.json"
verdict=$(record_field verdict)
case "$verdict" in
    PASS) code=0 ;;
    FAIL) code=1 ;;
    INCOMPLETE) code=3 ;;
    *)
        echo "factory-run: record $after has no verdict the script knows: \"$verdict\"" >&2
        exit 2
        ;;
esac
# An INCOMPLETE run has no verdict reason, only the reason it ended.
reason=$(record_field verdict_reason)
if [ -z "$reason" ]; then
    reason=$(record_field end_reason)
fi
echo "factory-run: $verdict: run $after of unit $(record_field unit): $reason (exit status $code)"
exit "$code"
