#!/usr/bin/env bash
# Runs every benchmark several times, each writing its JSON report, then prints
# for each ratio its min / median / max over the runs, with the build type and
# the load averages seen: the figures of the README's benchmark table. Needs
# root for the benchmarks that use the bench (the others run either way).
#
#   scripts/benchmarks.sh [--runs N] [--out DIR] [--only NAME,...]
#
#   --runs N     runs of each benchmark (default 5)
#   --out DIR    where the reports go (default BUILD_DIR/benchmark-reports)
#   --only LIST  some of: video, video-1gib, memory, lan, device, sequence, station,
#                station-postgresql (one SQLite station of 64 units against 4 stations
#                of 16 sharing a PostgreSQL database; skipped without a PostgreSQL server)
#   BUILD_DIR    the build folder (default build), built first
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=5
out=
only=video,video-1gib,memory,lan,device,sequence,station,station-postgresql
while [ $# -gt 0 ]; do
    case $1 in
    --runs) runs=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    *) echo "usage: scripts/benchmarks.sh [--runs N] [--out DIR] [--only NAME,...]" >&2; exit 2 ;;
    esac
done
case $runs in '' | *[!0-9]* | 0) echo "benchmarks: --runs takes a number from 1" >&2; exit 2 ;; esac
out=${out:-$build/benchmark-reports}
mkdir -p "$out"
cmake --build "$build" -j"$(nproc)" >/dev/null

perf=$build/perf
declare -A command=(
    [video]="$perf/video-benchmark --mib 64 --repetitions 9"
    [video-1gib]="$perf/video-benchmark --mib 1024 --repetitions 5"
    [memory]="$perf/memory-benchmark"
    [lan]="$perf/lan-benchmark --repetitions 15 --bench-repetitions 3"
    [device]="$perf/device-request-benchmark"
    [sequence]="$perf/sequence-benchmark --runs 10"
    [station]="$perf/station-load-benchmark --rounds 3"
    [station-postgresql]="$perf/station-load-benchmark --compare-postgresql --stations 4 --units 16 --rounds 3"
)
for name in ${only//,/ }; do
    [ -n "${command[$name]:-}" ] || { echo "benchmarks: no benchmark $name" >&2; exit 2; }
    for run in $(seq 1 "$runs"); do
        report=$out/$name-$run.json
        echo "== $name, run $run of $runs: ${command[$name]} --json $report"
        status=0
        ${command[$name]} --json "$report" >"$out/$name-$run.txt" 2>&1 || status=$?
        if [ "$status" -eq 77 ]; then
            echo "   skipped: $(tail -1 "$out/$name-$run.txt")"
            break
        elif [ "$status" -ne 0 ]; then
            echo "   failed ($status); its output: $out/$name-$run.txt" >&2
            exit 1
        fi
    done
done
python3 scripts/summarise-benchmarks.py "$out"/*.json
