#!/usr/bin/env bash
# CI step: builds the libFuzzer targets in fuzz/ with clang and runs each for a
# bounded time from its seed corpus in fuzz/corpus/NAME/. Any crash, sanitizer
# report, failed property, leak or hang fails the step; the input that did it
# is kept in the build folder as crash-*, leak-* or timeout-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-12}
targets=(reply bufcat video video_dump request)
start=$(date +%s)

cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER=clang++ -DFT_FUZZ=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=()
for target in "${targets[@]}"; do
    # New inputs go to a scratch folder; the seeds in the repository stay as they are.
    work="$build_dir/fuzz/runs/$target"
    rm -rf "$work"
    mkdir -p "$work/corpus"
    echo "ci-fuzz: $target for $seconds s"
    # close_fd_mask=1: the code under test prints to standard output.
    if "$build_dir/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -close_fd_mask=1 \
        -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1; then
        tail -n 1 "$work/log"
    else
        echo "ci-fuzz: $target FAILED; its log ($work/log) ends:" >&2
        tail -n 40 "$work/log" >&2
        failed+=("$target")
    fi
done
if [ "${#failed[@]}" -gt 0 ]; then
    echo "ci-fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
echo "ci-fuzz: passed in $(($(date +%s) - start)) s"
