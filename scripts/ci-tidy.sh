#!/usr/bin/env bash
# CI step: clang-tidy, with the checks in .clang-tidy, over the programs'
# source files (the appliance, the shared posix/ and netns/, the bench, the
# station, the benchmarks and the fuzz targets), one clang-tidy per core. Any
# finding fails the step; every finding is printed. The tests and the test kit
# are left out: they run under AddressSanitizer and UBSan in CI, and on
# GoogleTest's macros clang-tidy took most of this step's time. TIDY_TESTS=1 takes them in too. Configures its
# own build directories only (no build): configuring writes the
# compile_commands.json that clang-tidy reads.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

packages=(clang-tidy clang cmake g++ pkg-config googletest libgtest-dev nlohmann-json3-dev
          libsqlite3-dev libpq-dev)
source scripts/install-packages.sh
install_missing ci-tidy "${packages[@]}"

build_dir=${TIDY_BUILD_DIR:-build-tidy}
# The fuzz targets and the sanitizer options exist only in the clang builds.
fuzz_build_dir=${TIDY_FUZZ_BUILD_DIR:-build-tidy-fuzz}
jobs=${TIDY_JOBS:-$(nproc)}
start=$(date +%s)

cmake -S . -B "$build_dir" >/dev/null
cmake -S . -B "$fuzz_build_dir" -DCMAKE_CXX_COMPILER=clang++ -DFT_FUZZ=ON -DFT_SANITIZE=ON \
    >/dev/null

# "file": "/path/x.cpp" lines of a compile_commands.json, for the given folders.
sources_in() {
    local database=$1 folders=$2
    sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$database/compile_commands.json" |
        grep -E "^$repo/($folders)/" | sort -u
}

out_dir=$(mktemp -d "${TMPDIR:-/tmp}/ci-tidy.XXXXXX")
trap 'rm -rf "$out_dir"' EXIT
tests=${TIDY_TESTS:-0}
not_tests() { grep -vE '(_test|_systemtest)\.cpp$' || true; }
{
    if [ "$tests" = 1 ]; then
        sources_in "$build_dir" 'appliance|protocol|posix|netns|bench|station|systemtests|perf|testkit'
    else
        sources_in "$build_dir" 'appliance|protocol|posix|netns|bench|station|perf' | not_tests
    fi | sed "s|^|$build_dir |"
    sources_in "$fuzz_build_dir" 'fuzz|sanitize' | sed "s|^|$fuzz_build_dir |"
} >"$out_dir/list"
count=$(wc -l <"$out_dir/list")
if [ "$count" -eq 0 ]; then
    echo "ci-tidy: no source files found in $build_dir/compile_commands.json" >&2
    exit 1
fi

# The biggest files first: starting them early keeps every core busy to the end.
while read -r database file; do
    echo "$(stat -c %s "$file") $database $file"
done <"$out_dir/list" | sort -rn | cut -d' ' -f2- >"$out_dir/queue"

echo "ci-tidy: $count files, $jobs at a time"
export out_dir
# Each file's findings go to its own log; a log is kept only when clang-tidy
# found something (its exit status is nonzero: warnings are errors).
# The test files get every check but the path-by-path analyzer: on GoogleTest's
# macros it takes two thirds of the whole run's time, and the tests themselves
# run under AddressSanitizer and UBSan in CI. TIDY_ANALYZE_TESTS=1 keeps it.
export analyze_tests=${TIDY_ANALYZE_TESTS:-0}
xargs -P "$jobs" -L 1 bash -c '
    log="$out_dir/$(echo "$1" | tr / _).log"
    checks=()
    if [ "$analyze_tests" != 1 ]; then
        case "$1" in *_test.cpp | *_systemtest.cpp) checks=(--checks=-clang-analyzer-*) ;; esac
    fi
    if clang-tidy -p "$0" --quiet "${checks[@]}" "$1" >"$log" 2>&1; then
        rm -f "$log"
    fi' <"$out_dir/queue" || true

failed=("$out_dir"/*.log)
if [ -e "${failed[0]}" ]; then
    for log in "${failed[@]}"; do
        grep -vE '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' "$log"
    done
    findings=$(cat "${failed[@]}" | grep -cE '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' || true)
    echo "ci-tidy: $findings findings in ${#failed[@]} of $count files," \
        "$(($(date +%s) - start)) s" >&2
    exit 1
fi
echo "ci-tidy: $count files clean, $(($(date +%s) - start)) s"
