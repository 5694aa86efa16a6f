#!/usr/bin/env python3
"""How long each phase of the real tools takes, seen through their console output.

Runs align_image_stack and then enfuse on a series with the stacker's own options, reading their
output through a pipe as the stacker does, and notes when each line came. For every milestone the
stacker counts (a line naming it), the table shows how often it came and the share of the tool's
run that ended with its last occurrence; the shares of the time between milestones are what the
stacker's fixed progress shares are taken from.

Usage: tool_phases.py SERIES_DIR [--work DIR] [--print-lines]
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

ALIGNER_OPTIONS = ["-v", "--use-given-order", "-m", "-c", "8", "-C", "-g", "20", "-s", "2"]
FUSER_OPTIONS = ["-v", "--exposure-weight=0.05", "--saturation-weight=0.05",
                 "--contrast-weight=1", "--contrast-edge-scale=0.3:3.0:3", "--hard-mask"]

# The texts the stacker counts, in the order the tools print them.
ALIGNER_MILESTONES = ["Creating control points between", "Optimizing Variables", "saving "]
FUSER_MILESTONES = ["loading next image", "generating Gaussian pyramid",
                    "generating Laplacian pyramid", "collapsing Laplacian pyramid"]


def timed_lines(command, env):
    """Runs the command with its output and errors on one pipe; returns (seconds, line) pairs
    and the run's length."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = []
    pending = b""
    while True:
        data = os.read(process.stdout.fileno(), 65536)
        if not data:
            break
        now = time.monotonic() - start
        pending += data
        *complete, pending = pending.replace(b"\r", b"\n").split(b"\n")
        lines.extend((now, line.decode(errors="replace")) for line in complete if line.strip())
    process.wait()
    if process.returncode != 0:
        raise SystemExit(f"{command[0]} exited with status {process.returncode}")
    return lines, time.monotonic() - start


def report(tool, lines, length, milestones, print_lines):
    print(f"{tool}: {length:.1f} s")
    if print_lines:
        for at, line in lines:
            print(f"  {at:7.2f}  {line[:100]}")
    previous_end = 0.0
    for milestone in milestones:
        times = [at for at, line in lines if milestone in line]
        if not times:
            print(f"  {milestone!r:40} never")
            continue
        end = times[-1]
        share = (end - previous_end) / length
        print(f"  {milestone!r:40} {len(times):4} times, first {100 * times[0] / length:5.1f} %,"
              f" last {100 * end / length:5.1f} %, share since the previous {100 * share:5.1f} %")
        previous_end = end
    print(f"  {'(after the last milestone)':40} share {100 * (length - previous_end) / length:5.1f} %")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("series")
    parser.add_argument("--work", default=None)
    parser.add_argument("--print-lines", action="store_true")
    args = parser.parse_args()
    frames = sorted(str(path) for path in Path(args.series).glob("frame_*.tif"))
    work = Path(args.work or tempfile.mkdtemp(prefix="tool_phases_"))
    work.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, OMP_NUM_THREADS=str(os.cpu_count() or 1))
    print(f"{len(frames)} frames from {args.series}")
    lines, length = timed_lines(["align_image_stack", *ALIGNER_OPTIONS, "-a", str(work / "a"),
                                 *frames], env)
    report("align_image_stack", lines, length, ALIGNER_MILESTONES, args.print_lines)
    aligned = sorted(str(path) for path in work.glob("a*.tif"))
    lines, length = timed_lines(["enfuse", *FUSER_OPTIONS, "-o", str(work / "result.tif"),
                                 *aligned], env)
    report("enfuse", lines, length, FUSER_MILESTONES, args.print_lines)
    if args.work is None:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
