#!/usr/bin/env python3
"""How long each phase of the real tools takes, seen through their console output.

Runs align_image_stack and then enfuse on a series with the stacker's own options (the aligner's
scale as the stacker picks it from the frames' size, unless given), reading their output through
a pipe as the stacker does, and notes when each line came. For every milestone the stacker counts
(a line that begins with it), the table shows how often it came and the share of the tool's run
that ended with its last occurrence; bench/fit_phase_model.py fits the stacker's cost model to
these times.

Usage: tool_phases.py SERIES_DIR [--scale S] [--work DIR] [--print-lines]
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from bench_support import ALIGNER_OPTIONS, FUSER_OPTIONS


# What the tools' lines begin with, in the order they print them.
ALIGNER_MILESTONES = ["Creating control points between", "Optimizing Variables", "after ",
                      "saving "]
FUSER_MILESTONES = ["enfuse: info: loading next image", "enfuse: info: creating hard blend mask",
                    "enfuse: info: generating Gaussian pyramid",
                    "enfuse: info: collapsing Laplacian pyramid"]


def aligner_options(scale):
    return [*ALIGNER_OPTIONS, "-s", str(scale)]


def stacker_scale(frame):
    """The scale the stacker gives the aligner for frames of this size."""
    width, height = map(int, subprocess.run(["identify", "-format", "%w %h", str(frame)],
                                            capture_output=True, text=True,
                                            check=True).stdout.split())
    shorter = min(width, height)
    return 2 if shorter >= 640 else 1 if shorter >= 320 else 0


def frame_size(frame):
    return tuple(map(int, subprocess.run(["identify", "-format", "%w %h", str(frame)],
                                         capture_output=True, text=True,
                                         check=True).stdout.split()))


def frame_depth(frame):
    return int(subprocess.run(["identify", "-format", "%[bit-depth]", str(frame)],
                              capture_output=True, text=True, check=True).stdout.split()[0])


def timed_lines(command, env):
    """Runs the command with its output and errors on one pipe; returns (seconds, line) pairs
    and the run's length. A line is timed when it begins (the tools print a milestone's words
    first and finish the line as the work goes, as enfuse does with its pyramids' levels)."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = []
    pending = b""
    pending_since = None
    while True:
        data = os.read(process.stdout.fileno(), 65536)
        if not data:
            break
        now = time.monotonic() - start
        if not pending and data.strip(b"\r\n"):
            pending_since = now
        pending += data
        *complete, pending = pending.replace(b"\r", b"\n").split(b"\n")
        for index, line in enumerate(complete):
            if line.strip():
                lines.append((pending_since if index == 0 else now, line.decode(errors="replace")))
        pending_since = now
    process.wait()
    if process.returncode != 0:
        raise SystemExit(f"{command[0]} exited with status {process.returncode}")
    return lines, time.monotonic() - start


def phases(lines, milestones):
    """Per milestone: (count, first time, last time), or None when it never came."""
    result = {}
    for milestone in milestones:
        times = [at for at, line in lines if line.startswith(milestone)]
        result[milestone] = (len(times), times[0], times[-1]) if times else None
    return result


def good_matches(lines):
    """The good matches the aligner's grid found, summed over its cells' lines
    ("Number of good matches: 8, bad matches: 4")."""
    start = "Number of good matches: "
    return sum(int(line[len(start):].split(",")[0]) for _, line in lines
               if line.startswith(start) and line[len(start):].split(",")[0].isdigit())


def report(tool, length, found, print_lines, lines):
    print(f"{tool}: {length:.1f} s")
    if print_lines:
        for at, line in lines:
            print(f"  {at:7.2f}  {line[:100]}")
    previous_end = 0.0
    for milestone, seen in found.items():
        if seen is None:
            print(f"  {milestone!r:45} never")
            continue
        count, first, last = seen
        share = (last - previous_end) / length
        print(f"  {milestone!r:45} {count:4} times, first {100 * first / length:5.1f} %,"
              f" last {100 * last / length:5.1f} %, share since the previous {100 * share:5.1f} %")
        previous_end = last
    print(f"  {'(after the last milestone)':45} share {100 * (length - previous_end) / length:5.1f} %")


def measure(series, scale=None, work=None, print_lines=False, quiet=False):
    """Runs both tools on the series; returns what fit_phase_model.py needs."""
    frames = sorted(str(path) for path in Path(series).glob("frame_*.tif"))
    scale = stacker_scale(frames[0]) if scale is None else scale
    own_work = work is None
    work = Path(work or tempfile.mkdtemp(prefix="tool_phases_"))
    work.mkdir(parents=True, exist_ok=True)
    # As many threads as the stacker gives the tools: the CPUs this process may run on.
    env = dict(os.environ, OMP_NUM_THREADS=str(len(os.sched_getaffinity(0))))
    width, height = frame_size(frames[0])
    if not quiet:
        print(f"{len(frames)} frames of {width}x{height} from {series}, scale {scale}")
    aligner_lines, aligner_length = timed_lines(
        ["align_image_stack", *aligner_options(scale), "-a", str(work / "a"), *frames], env)
    aligner = phases(aligner_lines, ALIGNER_MILESTONES)
    aligned = sorted(str(path) for path in work.glob("a*.tif"))
    fuser_lines, fuser_length = timed_lines(
        ["enfuse", *FUSER_OPTIONS, "-o", str(work / "result.tif"), *aligned], env)
    fuser = phases(fuser_lines, FUSER_MILESTONES)
    matches = good_matches(aligner_lines)
    if not quiet:
        report("align_image_stack", aligner_length, aligner, print_lines, aligner_lines)
        print(f"  good matches: {matches}")
        report("enfuse", fuser_length, fuser, print_lines, fuser_lines)
    if own_work:
        shutil.rmtree(work)
    return {"frames": len(frames), "width": width, "height": height, "scale": scale,
            "threads": int(env["OMP_NUM_THREADS"]), "bits": frame_depth(frames[0]),
            "aligner": {"length": aligner_length, "phases": aligner, "good_matches": matches},
            "fuser": {"length": fuser_length, "phases": fuser}}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("series")
    parser.add_argument("--scale", type=int, default=None)
    parser.add_argument("--work", default=None)
    parser.add_argument("--print-lines", action="store_true")
    args = parser.parse_args()
    measure(args.series, args.scale, args.work, args.print_lines)


if __name__ == "__main__":
    main()
