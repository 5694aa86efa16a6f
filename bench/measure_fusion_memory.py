#!/usr/bin/env python3
"""Measures the real enfuse's peak memory with the stacker's fusion command line, and fits the model
the stacker plans its fusions with.

For each image size, bit depth and image count k, it fuses k frames of a focus series made by the
project's generator (examples/make_focus_series.sh, kept in build/bench/) and aligned as the
stacker aligns them, with `enfuse` and the stacker's options, and records the peak resident
memory (getrusage of the child) and the peak address space (VmPeak, polled from /proc while it
runs), which is what an address-space limit (`ulimit -v`) holds the tool to. Then it fits, by least
squares over all runs,

    peak = base + pixels * (per_pixel[depth] + k * per_pixel_per_image[depth])

for both figures and prints the constants, with each run's measured and modelled figure.

Usage: measure_fusion_memory.py [--sizes 1600x900,3000x2000,6000x3375:16] [--depths 8,16]
                                [--counts 2,4,6] [--threads N] [--work DIR]
(a size followed by ":BITS" is measured at that depth only)
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_support import ALIGNER_OPTIONS, FUSER_OPTIONS, make_series


def aligned_images(work, width, height, depth, count):
    """count frames of the generator's focus series of that size and depth, aligned as the stacker
    aligns them (RGBA TIFFs, the crop's border transparent): what the fuser really gets. (Noise
    images, fully opaque, need a third less memory per image and misled an earlier fit.)"""
    frames = make_series(count, f"{width}x{height}", depth)
    folder = work / f"aligned_{width}x{height}_{depth}_{count}"
    aligned = [folder / f"a{i:04d}.tif" for i in range(count)]
    if not all(path.exists() for path in aligned):
        folder.mkdir(parents=True, exist_ok=True)
        scale = 2 if min(width, height) >= 640 else 1 if min(width, height) >= 320 else 0
        subprocess.run(["align_image_stack", *ALIGNER_OPTIONS, "-s", str(scale), "-a",
                        str(folder / "a"), *map(str, frames)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return aligned


def run_enfuse(images, output, threads):
    """Peak resident and peak address space of one fusion, in bytes."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    process = subprocess.Popen(["enfuse", *FUSER_OPTIONS, "-o", str(output), *map(str, images)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    vm_peak = [0]
    done = threading.Event()

    # Not process.poll(), which would reap the child before wait4 could take its usage.
    def poll():
        status = Path(f"/proc/{process.pid}/status")
        while not done.is_set():
            try:
                for line in status.read_text().splitlines():
                    if line.startswith("VmPeak:"):
                        vm_peak[0] = max(vm_peak[0], int(line.split()[1]) * 1024)
            except (OSError, ValueError):
                pass
            time.sleep(0.01)

    watcher = threading.Thread(target=poll)
    watcher.start()
    _, status, usage = os.wait4(process.pid, 0)
    done.set()
    process.returncode = os.waitstatus_to_exitcode(status)
    watcher.join()
    if process.returncode != 0:
        sys.exit(f"enfuse failed on {len(images)} images: status {process.returncode}")
    return usage.ru_maxrss * 1024, vm_peak[0]


def fit(runs, figure):
    """Least squares for base, per_pixel[depth], per_pixel_per_image[depth]."""
    depths = sorted({run["depth"] for run in runs})
    columns = 1 + 2 * len(depths)
    rows, values = [], []
    for run in runs:
        row = [0.0] * columns
        row[0] = 1.0
        d = depths.index(run["depth"])
        row[1 + 2 * d] = run["pixels"]
        row[2 + 2 * d] = run["pixels"] * run["k"]
        rows.append(row)
        values.append(run[figure])
    # Normal equations, solved by Gaussian elimination (no numpy on a bare machine).
    a = [[sum(r[i] * r[j] for r in rows) for j in range(columns)] for i in range(columns)]
    b = [sum(r[i] * v for r, v in zip(rows, values)) for i in range(columns)]
    for i in range(columns):
        pivot = max(range(i, columns), key=lambda r: abs(a[r][i]))
        a[i], a[pivot], b[i], b[pivot] = a[pivot], a[i], b[pivot], b[i]
        for r in range(columns):
            if r != i and a[i][i] != 0:
                factor = a[r][i] / a[i][i]
                a[r] = [x - factor * y for x, y in zip(a[r], a[i])]
                b[r] -= factor * b[i]
    solution = [b[i] / a[i][i] if a[i][i] else 0.0 for i in range(columns)]
    constants = {"base": solution[0]}
    for d, depth in enumerate(depths):
        constants[depth] = (solution[1 + 2 * d], solution[2 + 2 * d])
    return constants


def modelled(constants, run):
    per_pixel, per_image = constants[run["depth"]]
    return constants["base"] + run["pixels"] * (per_pixel + run["k"] * per_image)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default="1600x900,3000x2000,6000x3375:16")
    parser.add_argument("--depths", default="8,16")
    parser.add_argument("--counts", default="2,4,6")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="fusion_memory_"))
    work.mkdir(parents=True, exist_ok=True)
    counts = [int(k) for k in args.counts.split(",")]

    runs = []
    print(f"enfuse with the stacker's options, OMP_NUM_THREADS={args.threads}")
    print(f"{'size':>11} {'bits':>4} {'k':>3} {'peak RSS MB':>12} {'peak VM MB':>11}")
    for entry in args.sizes.split(","):
        size, _, only_depth = entry.partition(":")
        width, height = map(int, size.split("x"))
        for depth in [int(only_depth)] if only_depth else map(int, args.depths.split(",")):
            images = aligned_images(work, width, height, depth, max(counts))
            # The crop makes the aligned images a little smaller than the frames.
            aligned_width, aligned_height = map(int, subprocess.run(
                ["identify", "-format", "%w %h", str(images[0])], capture_output=True, text=True,
                check=True).stdout.split())
            for k in counts:
                rss, vm = run_enfuse(images[:k], work / "out.tif", args.threads)
                runs.append({"size": size, "pixels": aligned_width * aligned_height,
                             "depth": depth, "k": k, "rss": rss, "vm": vm})
                print(f"{size:>11} {depth:>4} {k:>3} {rss / 2**20:12.0f} {vm / 2**20:11.0f}",
                      flush=True)

    for figure, name in (("rss", "peak resident"), ("vm", "peak address space")):
        constants = fit(runs, figure)
        print(f"\n{name}: base {constants['base'] / 2**20:.1f} MB")
        for depth in sorted(k for k in constants if k != "base"):
            per_pixel, per_image = constants[depth]
            print(f"  {depth:>2}-bit: {per_pixel:.2f} bytes per pixel + {per_image:.2f} bytes per "
                  f"pixel per image")
        worst = max(abs(modelled(constants, run) - run[figure]) / run[figure] for run in runs)
        print(f"  largest error of the fit: {100 * worst:.1f} %")


if __name__ == "__main__":
    main()
