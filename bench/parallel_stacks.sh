#!/usr/bin/env bash
# Times four stacks of one small focus series run one after another against the same four run
# two at a time with GNU parallel, alternating the two ways (A B A B ...) so that a drift in the
# machine's load favours neither, and prints each time and the ratio.
#
# Usage: bench/parallel_stacks.sh [ROUNDS]   (default 2; needs the release build and parallel)
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi
rounds=${1:-2}
stacker=build/release/focus_stacker
[[ -x $stacker ]] || { echo "build the release preset first" >&2; exit 1; }
command -v parallel >/dev/null || { echo "needs GNU parallel" >&2; exit 1; }

work=build/bench/parallel_stacks
rm -rf "$work" && mkdir -p "$work"
examples/make_focus_series.sh --frames 6 --size 1200x675 "$work/series" >/dev/null
for i in 1 2 3 4; do
    mkdir -p "$work/stack_$i"
    cp "$work"/series/frame_*.tif "$work/stack_$i/"
done

stack_one() { "$stacker" "$1"/frame_*.tif "$1/stacked.tif" 0 >/dev/null; }
export -f stack_one
export stacker

seconds() {
    local start end
    start=$(date +%s.%N)
    "$@"
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", e - s }'
}
one_after_another() { for i in 1 2 3 4; do stack_one "$work/stack_$i"; done; }
two_at_a_time() { parallel -j2 stack_one ::: "$work"/stack_{1,2,3,4}; }

total_a=0 total_b=0
echo "hardware threads: $(nproc); OMP_NUM_THREADS as the stacker sets it: $(nproc)"
for ((round = 1; round <= rounds; round++)); do
    a=$(seconds one_after_another)
    b=$(seconds two_at_a_time)
    echo "round $round: one after another ${a} s, two at a time ${b} s;" \
        "load $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min)"
    total_a=$(awk -v t="$total_a" -v x="$a" 'BEGIN { print t + x }')
    total_b=$(awk -v t="$total_b" -v x="$b" 'BEGIN { print t + x }')
done
awk -v a="$total_a" -v b="$total_b" -v r="$rounds" \
    'BEGIN { printf "four stacks: one after another %.1f s, two at a time %.1f s (ratio %.2f)\n", a / r, b / r, b / a }'
