#!/usr/bin/env bash
# Checks every quoted #include of the tracked C++ sources against the rooms
# and their allowed includes listed in ARCHITECTURE.md ("ROOM -> ROOM..."
# lines), and that those lines name only rooms above them (no arrow back up).
# A test file (*_test.cpp, *_systemtest.cpp, test_*, *_test_*) may
# also include the test kit. Prints each include a room may not make and exits 1
# when there is one; exits 0 when every include is allowed.
#
#   scripts/check-includes.sh [REPO]   (default: this checkout)
set -euo pipefail
repo=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$repo"

declare -A allowed=()
rooms=()
violations=0
while read -r room arrow targets; do
    [ "$arrow" = "->" ] || continue
    # No arrow runs back up: a room may name only rooms on the lines above it.
    # A single file named (appliance/sequence/text_io.h) is the one way back
    # the lines allow, and ARCHITECTURE.md says why.
    for target in ${targets//(nothing)/}; do
        case "$target" in *.h) continue ;; esac
        if [ -z "${allowed[$target]+set}" ]; then
            echo "ARCHITECTURE.md: $room -> $target, which is not a room on a line above"
            violations=$((violations + 1))
        fi
    done
    rooms+=("$room")
    allowed[$room]=" ${targets//(nothing)/} "
done < <(grep -E '^[a-z][a-z_/.]* +-> ' ARCHITECTURE.md)
if [ "${#rooms[@]}" -eq 0 ]; then
    echo "check-includes: no \"ROOM -> ...\" lines in ARCHITECTURE.md" >&2
    exit 2
fi
# Longest room names first, so that appliance/system wins over appliance.
mapfile -t rooms < <(printf '%s\n' "${rooms[@]}" | awk '{ print length, $0 }' | sort -rn | cut -d' ' -f2-)

room_of() {
    local path=$1 room
    for room in "${rooms[@]}"; do
        case "$path" in "$room" | "$room"/*) echo "$room"; return ;; esac
    done
    echo "?"
}

# Where a quoted include is found: beside the file, then in the include
# folders the build gives (the folder roots, the file's own first), then
# from the top.
resolve() {
    local file=$1 include=$2 base
    for base in "$(dirname "$file")" "${file%%/*}" appliance bench station testkit systemtests perf fuzz .; do
        if [ -f "$base/$include" ]; then
            realpath -m --relative-to=. "$base/$include"
            return
        fi
    done
    # Made by the build: the programs' paths.
    if [ "$include" = testkit_programs.h ]; then
        echo testkit/testkit_programs.h
    fi
}

# The tracked sources (every source below the top outside a git checkout).
sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files '*.cpp' '*.h'
    else
        find . -path ./build -prune -o -path './build-*' -prune -o \( -name '*.cpp' -o -name '*.h' \) \
            -type f -print | sed 's|^\./||' | sort
    fi
}

while read -r file; do
    from=$(room_of "$file")
    if [ "$from" = "?" ]; then
        echo "$file: in no room of ARCHITECTURE.md"
        violations=$((violations + 1))
        continue
    fi
    test_file=no
    case "$file" in *_test.cpp | *_systemtest.cpp | */test_* | *_test_*) test_file=yes ;; esac
    while read -r include; do
        target=$(resolve "$file" "$include")
        [ -n "$target" ] || continue  # a system header in quotes: not ours
        to=$(room_of "$target")
        [ "$to" = "$from" ] && continue
        case "${allowed[$from]}" in *" $to "* | *" $target "*) continue ;; esac
        [ "$test_file" = yes ] && [ "$to" = testkit ] && continue
        echo "$file: includes \"$include\" ($to), which $from may not include"
        violations=$((violations + 1))
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(sources)

if [ "$violations" -gt 0 ]; then
    echo "check-includes: $violations against ARCHITECTURE.md (includes, or rooms named below)" >&2
    exit 1
fi
echo "check-includes: every include follows ARCHITECTURE.md"
