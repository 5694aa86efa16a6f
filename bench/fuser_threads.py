#!/usr/bin/env python3
"""The fuser's speed-up from its threads: one fusion of k aligned images with OMP_NUM_THREADS=1
against the same with all hardware threads, alternated (one, all, one, all, ...), so that a drift
in the machine's load favours neither. A plan held to an address-space limit fits more images a
fusion with one thread (each further thread reserves a heap and a stack); this says what the
threads it gives up were worth.

The generator's focus series (8 bits, made once in build/bench/), aligned once by the real aligner
with the stacker's options; each fusion with the stacker's options, its time from start to exit.

Usage: fuser_threads.py [--runs N] [--sizes 1200x900,2400x1600] [--images 2,4,12]
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

from bench_support import ALIGNER_OPTIONS, FUSER_OPTIONS, WORK, machine_load, make_series


def aligned(size, count):
    """count frames of that size, aligned (kept in build/bench/ for the next run)."""
    folder = WORK / f"fuser_threads_{size}_{count}"
    images = [folder / f"a{i:04d}.tif" for i in range(count)]
    if not images[-1].exists():
        folder.mkdir(parents=True, exist_ok=True)
        frames = make_series(count, size, 8)
        subprocess.run(["align_image_stack", *ALIGNER_OPTIONS, "-s", "2", "-a", str(folder / "a"),
                        *map(str, frames)], check=True, stdout=subprocess.DEVNULL)
    return images


def fusion_seconds(images, threads, output):
    started = time.perf_counter()
    subprocess.run(["enfuse", *FUSER_OPTIONS, "-o", str(output), *map(str, images)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=dict(os.environ, OMP_NUM_THREADS=str(threads)))
    return time.perf_counter() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--sizes", default="1200x900,2400x1600")
    parser.add_argument("--images", default="2,4,12")
    args = parser.parse_args()
    counts = [int(count) for count in args.images.split(",")]
    every = os.cpu_count()
    print(f"the fuser with 1 thread against {every}; medians of {args.runs} runs; "
          f"at the start: {machine_load()}", flush=True)
    with tempfile.TemporaryDirectory(dir=WORK) as scratch:
        output = Path(scratch) / "fused.tif"
        for size in args.sizes.split(","):
            images = aligned(size, max(counts))
            for count in counts:
                one, all_threads = [], []
                for _ in range(args.runs):
                    one.append(fusion_seconds(images[:count], 1, output))
                    all_threads.append(fusion_seconds(images[:count], every, output))
                one_median, all_median = statistics.median(one), statistics.median(all_threads)
                print(f"{size}, {count} images: {one_median:.2f} s / {all_median:.2f} s = "
                      f"{one_median / all_median:.2f} x", flush=True)
    print(f"at the end: {machine_load()}")


if __name__ == "__main__":
    main()
