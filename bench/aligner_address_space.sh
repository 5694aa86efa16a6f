#!/usr/bin/env bash
# Runs the aligner (align_image_stack, with the stacker's own options and -s 2) on a focus series
# with a given thread count, heap count (MALLOC_ARENA_MAX, or "own": a heap for each thread, as
# glibc gives them) and address-space limit, and prints its exit status, its peak address space
# (VmPeak, sampled every 20 ms) and its time, with the CPUs it may use. The stacker's model of the
# aligner's address space (src/pipeline/aligner_memory.cpp) was fitted to these peaks.
#
# Usage: bench/aligner_address_space.sh SERIES_DIR THREADS HEAPS|own [LIMIT_KB|unlimited]
#   e.g. bench/aligner_address_space.sh build/bench/series_1600x1200_8bit_8 15 1 250000
# (a series from examples/make_focus_series.sh; the frames are SERIES_DIR/frame_*.tif)
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help || $# -lt 3 ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi
series=$1 threads=$2 heaps=$3 limit=${4:-unlimited}
aligner=$(command -v align_image_stack) || { echo "needs align_image_stack" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(
    ulimit -v "$limit"
    export OMP_NUM_THREADS=$threads
    if [[ $heaps == own ]]; then unset MALLOC_ARENA_MAX; else export MALLOC_ARENA_MAX=$heaps; fi
    start=$(date +%s.%N)
    "$aligner" -v --use-given-order -m -c 8 -C -g 20 -s 2 -a "$work/a" "$series"/frame_*.tif \
        >"$work/log" 2>&1 &
    pid=$!
    peak=0
    while kill -0 "$pid" 2>/dev/null; do
        now=$(awk '/^VmPeak/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
        [[ -n $now && $now -gt $peak ]] && peak=$now
        sleep 0.02
    done
    status=0
    wait "$pid" || status=$?
    end=$(date +%s.%N)
    printf 'threads %s, heaps %s, limit %s KiB, %s CPUs: status %d, peak %d KiB, %.2f s\n' \
        "$threads" "$heaps" "$limit" "$(nproc)" "$status" "$peak" "$(echo "$end - $start" | bc)"
    [[ $status -eq 0 ]] || tail -n 2 "$work/log"
)
