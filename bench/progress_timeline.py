#!/usr/bin/env python3
"""How well the progress lines follow the work: the stacker against an earlier one, on the
generator's series that the phase model is fitted to (bench/fit_phase_model.py, 8 bits) and a few
it was not: 2 x 4000x3000, 12 x 2400x1600 at 16 bits, 25 x 1200x800 under `ulimit -v 250000`
(a series is FRAMESxWIDTHxHEIGHT, then @BITS for another depth than 8, .jpg for the frames as a
phone's JPEGs, and /KB for an address-space limit in KiB, as `ulimit -v` takes it).

Each run's progress lines are timed as a host reads them. For each run: its length, when the first
line came, the longest time without a new line, as shares of the run; and within each stage
(alignment until the line that reaches 40, then fusion), the furthest the shown value strays from
the share of the stage's time gone by, the stage's range (0 to 40, 40 to 98) scaled to the whole
bar, in points (the host shows the last value until the next line comes, so this is measured just
before each line and at the stage's end); each figure the median of the runs, and in brackets the
worst run's. The two stackers alternate (A B A B ...), so that a
drift in the machine's load favours neither.

Usage: progress_timeline.py [--runs N] [--baseline REF|none] [--series FRAMESxSIZE[@BITS][/KB] ...]
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from bench_support import WORK, commit_before, current_stacker, machine_load, make_series, stacker_at


def address_space_limit(kilobytes):
    """What `ulimit -v KB` does, for the stacker and the tools it starts."""
    if kilobytes is None:
        return None
    limit = kilobytes * 1024
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit))


def as_jpegs(frames):
    """The frames as a phone writes them: 8-bit JPEGs (made once, beside the TIFFs)."""
    folder = frames[0].parent.with_name(frames[0].parent.name + "_jpg")
    folder.mkdir(exist_ok=True)
    jpegs = [folder / (frame.stem + ".jpg") for frame in frames]
    for frame, jpeg in zip(frames, jpegs):
        if not jpeg.exists():
            subprocess.run(["convert", str(frame), "-quality", "92", str(jpeg)], check=True)
    return jpegs


def timed_run(stacker, frames, limit_kb=None):
    """(seconds, [(seconds, value), ...]) for one stack, read a line at a time."""
    folder = tempfile.mkdtemp(prefix="progress_", dir=WORK)
    start = time.monotonic()
    process = subprocess.Popen([str(stacker), *map(str, frames), f"{folder}/stacked.tif", "0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=address_space_limit(limit_kb))
    lines = [(time.monotonic() - start, int(line)) for line in process.stdout]
    error = process.stderr.read()
    process.wait()
    length = time.monotonic() - start
    shutil.rmtree(folder, ignore_errors=True)
    if process.returncode != 0:
        sys.exit(f"{stacker} failed: {error}")
    return length, lines


def figures(length, lines):
    """(first line, longest gap, furthest stray in the alignment, in the fusion), the first two
    in percent of the run, the strays in points of the stage's range scaled to the whole bar."""
    times = [0.0] + [at for at, _ in lines] + [length]
    gap = max(later - earlier for earlier, later in zip(times, times[1:]))
    aligned_at = next((at for at, value in lines if value >= 40), length)
    stages = ((0.0, aligned_at, 0, 40), (aligned_at, length, 40, 98))
    strays = []
    for start, end, low, high in stages:
        stray, shown = 0.0, low
        span = max(end - start, 1e-9)
        moments = [(at, value) for at, value in lines if start <= at <= end] + [(end, high)]
        for at, value in moments:
            gone = 100 * (at - start) / span
            for seen in (shown, min(max(value, low), high)):
                stray = max(stray, abs(gone - 100 * (seen - low) / (high - low)))
            shown = min(max(value, low), high)
        strays.append(stray)
    first = lines[0][0] if lines else length
    return 100 * first / length, 100 * gap / length, strays[0], strays[1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--baseline", default=None)
    parser.add_argument("--series", nargs="*",
                        default=["8x1600x900", "3x4000x3000", "20x1200x800", "45x800x600",
                                 "4x320x240", "2x4000x3000", "12x2400x1600@16",
                                 "25x1200x800/250000"])
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    series = {}
    for text in args.series:
        text, _, limit = text.partition("/")
        text, _, bits = text.partition("@")
        text, jpeg, _ = text.partition(".jpg")
        bits, _, _ = bits.partition(".jpg")
        jpeg = jpeg or ".jpg" in bits
        frames, size = text.split("x", 1)
        name = (f"{frames} x {size}" + (f" {bits}b" if bits else "") + (" jpg" if jpeg else "")
                + (f" /{limit}" if limit else ""))
        frames = make_series(int(frames), size, int(bits or 8))
        series[name] = (as_jpegs(frames) if jpeg else frames, int(limit) if limit else None)
    after = current_stacker()
    stackers = [("after", after)]
    commit = "none"
    if args.baseline != "none":
        commit, before = stacker_at(args.baseline or commit_before("bench/fit_phase_model.py")
                                    or "HEAD")
        stackers.insert(0, ("before", before))
    print(f"{len(os.sched_getaffinity(0))} threads; before: {commit}; the times in % of the run, the strays in"
          f" points of each stage; at the start: {machine_load()}")
    print(f"{'series':>24} {'stacker':>8} {'length':>8} {'first':>6} {'longest gap':>12} "
          f"{'stray 0-40':>11} {'stray 40-98':>11} {'lines':>6}   (medians; the worst run's)")
    for name, (frames, limit_kb) in series.items():
        results = {label: [] for label, _ in stackers}
        for _ in range(args.runs):
            for label, stacker in stackers:
                length, lines = timed_run(stacker, frames, limit_kb)
                results[label].append((length, *figures(length, lines), len(lines)))
        for label, rows in results.items():
            medians = [statistics.median(column) for column in zip(*rows)]
            worst = [max(column) for column in zip(*rows)]
            print(f"{name:>24} {label:>8} {medians[0]:7.1f}s {medians[1]:5.1f}% "
                  f"{medians[2]:5.1f}% ({worst[2]:4.1f}) {medians[3]:4.1f} ({worst[3]:4.1f}) "
                  f"{medians[4]:4.1f} ({worst[4]:4.1f}) {medians[5]:6.0f}", flush=True)
    print(f"at the end: {machine_load()}")


if __name__ == "__main__":
    main()
