#!/usr/bin/env python3
"""How well the progress lines follow the work: the stacker against the one before milestones
(progress only from the names of intermediate images), on the example (8 frames of 1600x900)
and on a 20 MP 16-bit series of the project's generator.

Each run's progress lines are timed as a host reads them. For each run: its length, when the first
line came, the longest time without a new line, and the furthest the shown progress strays from
the share of the run's time gone by (the host shows the last value until the next line comes, so
this is measured just before each line and at the end), the last two as shares of the run.
The two stackers alternate (A B A B ...), so that a drift in the machine's load favours neither.

Usage: progress_timeline.py [--runs N] [--frames N] [--baseline REF]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import WORK, commit_before, current_stacker, make_series, stacker_at


def timed_run(stacker, frames):
    """(seconds, [(seconds, value), ...]) for one stack, read a line at a time."""
    folder = tempfile.mkdtemp(prefix="progress_", dir=WORK)
    start = time.monotonic()
    process = subprocess.Popen([str(stacker), *map(str, frames), f"{folder}/stacked.tif", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = [(time.monotonic() - start, int(line)) for line in process.stdout]
    error = process.stderr.read()
    process.wait()
    length = time.monotonic() - start
    shutil.rmtree(folder, ignore_errors=True)
    if process.returncode != 0:
        sys.exit(f"{stacker} failed: {error}")
    return length, lines


def figures(length, lines):
    """(first line, longest gap, furthest stray), each in percent of the run."""
    times = [0.0] + [at for at, _ in lines] + [length]
    gap = max(later - earlier for earlier, later in zip(times, times[1:]))
    shown, stray = 0, 0.0
    for at, value in lines + [(length, 100)]:
        stray = max(stray, abs(100 * at / length - shown))
        shown = value
        stray = max(stray, abs(100 * at / length - shown))
    first = lines[0][0] if lines else length
    return 100 * first / length, 100 * gap / length, stray


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--frames", type=int, default=6, help="of the 20 MP series")
    parser.add_argument("--baseline", default=None)
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    series = {"example, 8 x 1600x900, 8 bits": make_series(8, "1600x900", 8),
              f"{args.frames} x 20 MP, 16 bits": make_series(args.frames)}
    after = current_stacker()
    commit, before = stacker_at(args.baseline or commit_before("src/pipeline/tool_milestones.cpp")
                                or "HEAD")
    print(f"{os.cpu_count()} threads; before: {commit}; all figures but the length in % of the run")
    print(f"{'series':>30} {'stacker':>8} {'length':>8} {'first':>6} {'longest gap':>12} "
          f"{'stray':>6} {'lines':>6}")
    for name, frames in series.items():
        results = {"before": [], "after": []}
        for _ in range(args.runs):
            for label, stacker in (("before", before), ("after", after)):
                length, lines = timed_run(stacker, frames)
                results[label].append((length, *figures(length, lines), len(lines)))
        for label, rows in results.items():
            medians = [statistics.median(column) for column in zip(*rows)]
            worst = [max(column) for column in zip(*rows)]
            print(f"{name:>30} {label:>8} {medians[0]:7.1f}s {medians[1]:5.1f}% "
                  f"{medians[2]:5.1f}% (max {worst[2]:4.1f}) {medians[3]:5.1f} {medians[4]:6.0f}",
                  flush=True)


if __name__ == "__main__":
    main()
