#!/usr/bin/env python3
"""How long the fuser's first image takes against each later one, as the stacker runs it.

The stacker is copied into a tools folder of its own under build/bench/, beside the real aligner
and an enfuse that runs the real one and notes when each of its lines came. For each series
(FRAMESxWIDTHxHEIGHT, then @BITS for another depth than 8, made by the generator; or a folder of
frame_*.tif), one stack: the first image's loading (from its line to the next image's) against the
median of the later ones' (the last until the blend mask's line), and the fuser's start (from its
start to its first line). Where the fuser's heap keeps an image's buffers for the next, the first
takes about twice as long as each later one; where it maps them afresh for every image, as long.

(Run outside the stacker, as bench/tool_phases.py runs the tools, the later images of small
frames loaded about as slowly as the first here: measure it through the stacker, as hosts run it.)

Usage: fuser_first_image.py [SERIES ...]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from bench_support import WORK, current_stacker, make_series, stacker_with_fuser

TIMES = WORK / "fuser_first_image_times"

# The enfuse the stacker finds beside it: the real one, its lines timed as they come.
TIMING_FUSER = f"""#!/usr/bin/env python3
import subprocess, sys, time
with open({str(TIMES)!r}, "a") as times:
    times.write(f"start {{time.monotonic()}}\\n")
    fuser = subprocess.Popen(["enfuse", *sys.argv[1:]], stderr=subprocess.PIPE, text=True)
    for line in fuser.stderr:
        times.write(f"{{time.monotonic()}} {{line}}")
        sys.stderr.write(line)
    fuser.wait()
sys.exit(fuser.returncode)
"""


def frames_of(series):
    if Path(series).is_dir():
        return sorted(Path(series).glob("frame_*.tif"))
    text, _, bits = series.partition("@")
    count, size = text.split("x", 1)
    return make_series(int(count), size, int(bits or 8))


def measure(stacker, frames):
    """(the fuser's start, the first image's loading, the later ones' median) in seconds."""
    TIMES.unlink(missing_ok=True)
    folder = tempfile.mkdtemp(prefix="first_image_", dir=WORK)
    subprocess.run([str(stacker), *map(str, frames), f"{folder}/stacked.tif", "0"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    shutil.rmtree(folder, ignore_errors=True)
    started = None
    marks = []
    for line in TIMES.read_text().splitlines():
        at, _, text = line.partition(" ")
        if at == "start":
            started = float(text)
        elif "loading next image" in text or "creating hard blend mask" in text:
            marks.append(float(at))
    turns = [end - begin for begin, end in zip(marks, marks[1:])]
    return marks[0] - started, turns[0], statistics.median(turns[1:])


def main():
    if any(argument in ("-h", "--help") for argument in sys.argv[1:]):
        print(__doc__)
        return
    series = sys.argv[1:] or ["8x800x600", "8x1600x900", "5x1200x900@16", "8x2400x1600"]
    stacker = stacker_with_fuser(current_stacker(), "fuser_first_image_tools", TIMING_FUSER)
    print(f"{os.cpu_count()} threads; seconds")
    print(f"{'series':>24} {'start':>6} {'first':>6} {'later':>6} {'first/later':>12}")
    for name in series:
        start, first, later = measure(stacker, frames_of(name))
        print(f"{Path(name).name:>24} {start:6.3f} {first:6.3f} {later:6.3f} {first / later:11.2f}x",
              flush=True)


if __name__ == "__main__":
    main()
