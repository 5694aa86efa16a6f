#!/usr/bin/env python3
"""What a crowded folder costs a run: a one-input run whose output lies in a folder of 100000
entries, against one of 10, alternated A B A B; for plain files, and for folders named like a
run's that belong to another user (each one a candidate the sweep has to open). Prints the median
time of each and their ratio, for this tree and, with --baseline REF, for an earlier commit. The
fuser is the stand-in, whose own work is next to nothing, so that the sweep shows; with
--real-tools, enfuse on a 1200x900 frame.

Needs root (the other user's folders are given away with chown). Everything lives under
build/bench/sweep/."""

import argparse
import os
import shutil
import statistics
import subprocess
import time
from pathlib import Path

from bench_support import ROOT, WORK, make_series, sh, stacker_at

OTHER_USER = 12345


def fill(folder, count, kind, frame):
    """A folder holding the frame and count entries of that kind (made once, kept)."""
    done = folder / ".complete"
    if done.exists() and (folder / "frame_00.tif").read_bytes() == frame:
        return
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    (folder / "frame_00.tif").write_bytes(frame)
    for number in range(count):
        if kind == "files":
            (folder / f"photo_{number:06d}.jpg").touch()
        else:
            entry = folder / f"fst-{number:08x}"
            entry.mkdir()
            os.chown(entry, OTHER_USER, OTHER_USER)
    done.touch()


def tool_folder(stacker, name, real_tools):
    """A folder with the stacker and the tools beside it, as the stacker finds them."""
    folder = WORK / "sweep" / f"bin-{name}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy2(stacker, folder / "focus_stacker")
    fake_tool = ROOT / "build" / "release" / "tests" / "fake_tool"
    for tool in ("align_image_stack", "enfuse"):
        if real_tools:
            (folder / tool).symlink_to(shutil.which(tool))
        else:
            shutil.copy2(fake_tool, folder / tool)
    return folder / "focus_stacker"


def one_run(stacker, folder, temporary):
    output = folder / "stacked.tif"
    started = time.perf_counter()
    subprocess.run([str(stacker), str(folder / "frame_00.tif"), str(output), "0"], check=True,
                   stdout=subprocess.DEVNULL, env={**os.environ, "TMPDIR": str(temporary)})
    elapsed = time.perf_counter() - started
    output.unlink()
    return elapsed


def measure(stacker, small, large, temporary, pairs):
    times = {small: [], large: []}
    for _ in range(pairs):
        for folder in (small, large):
            times[folder].append(one_run(stacker, folder, temporary))
    return statistics.median(times[small]), statistics.median(times[large])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--entries", type=int, default=100000)
    parser.add_argument("--pairs", type=int, default=7)
    parser.add_argument("--baseline", help="an earlier commit to measure as well")
    parser.add_argument("--real-tools", action="store_true",
                        help="enfuse rather than the stand-in, on a 1200x900 frame")
    arguments = parser.parse_args()
    frame = (make_series(2, size="1200x900")[0].read_bytes() if arguments.real_tools
             else b"frame\n")

    sh("cmake", "--preset", "release", "-DFOCUS_STACKER_TESTS=ON", stdout=subprocess.DEVNULL)
    sh("cmake", "--build", "--preset", "release", stdout=subprocess.DEVNULL)
    stackers = [("this tree", tool_folder(ROOT / "build" / "release" / "focus_stacker", "now",
                                          arguments.real_tools))]
    if arguments.baseline:
        commit, built = stacker_at(arguments.baseline)
        stackers.append((commit, tool_folder(built, commit, arguments.real_tools)))

    temporary = WORK / "sweep" / "tmp"
    temporary.mkdir(parents=True, exist_ok=True)
    print(f"{'stacker':<10} {'entries':<28} {'10 (s)':>8} {arguments.entries:>8} (s) {'ratio':>6}")
    for kind, what in (("files", "plain files"), ("folders", "another user's fst- folders")):
        small = WORK / "sweep" / f"{kind}-10"
        large = WORK / "sweep" / f"{kind}-{arguments.entries}"
        fill(small, 10, kind, frame)
        fill(large, arguments.entries, kind, frame)
        for name, stacker in stackers:
            few, many = measure(stacker, small, large, temporary, arguments.pairs)
            print(f"{name:<10} {what:<28} {few:8.3f} {many:12.3f} {many / few:6.2f}", flush=True)


if __name__ == "__main__":
    main()
