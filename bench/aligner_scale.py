#!/usr/bin/env python3
"""Which of the aligner's scales (-s N: it finds control points on images scaled down by 2^N)
align frames of which size, with the stacker's alignment options.

For each size, three frames of a focus series (examples/make_focus_series.sh) are aligned with
-s 0, 1 and 2; the table shows each run's status ("ok" when every aligned image was written) and
time. The stacker takes -s 2 where it works and the largest smaller scale that does elsewhere;
the boundaries lie where the scaled frame's shorter side reaches 160 pixels.

Usage: aligner_scale.py [--sizes 320x240,640x480,...] [--frames N] [--work DIR]
"""

import argparse
import os
import subprocess
import tempfile
import time
from pathlib import Path

from bench_support import ALIGNER_OPTIONS

ROOT = Path(__file__).resolve().parent.parent
SIZES = "200x150,213x160,320x240,400x300,427x320,640x480,800x600,832x624,853x640,1024x768,1200x600"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", default=SIZES)
    parser.add_argument("--frames", type=int, default=3)
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    work = Path(args.work or tempfile.mkdtemp(prefix="aligner_scale_"))
    print(f"{'size':>10} " + " ".join(f"{'-s ' + str(s):>14}" for s in (0, 1, 2)))
    for size in args.sizes.split(","):
        series = work / f"series_{size}"
        if not (series / f"frame_{args.frames - 1:02d}.tif").exists():
            subprocess.run([str(ROOT / "examples" / "make_focus_series.sh"), "--frames",
                            str(args.frames), "--size", size, str(series)], check=True,
                           stdout=subprocess.DEVNULL)
        frames = sorted(series.glob("frame_*.tif"))
        cells = []
        for scale in (0, 1, 2):
            prefix = work / f"aligned_{size}_{scale}_"
            start = time.monotonic()
            run = subprocess.run(["align_image_stack", *ALIGNER_OPTIONS, "-s", str(scale), "-a",
                                  str(prefix), *map(str, frames)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds = time.monotonic() - start
            written = [Path(f"{prefix}{i:04d}.tif") for i in range(len(frames))]
            ok = run.returncode == 0 and all(path.exists() for path in written)
            for path in written:
                path.unlink(missing_ok=True)
            status = "ok" if ok else (f"signal {-run.returncode}" if run.returncode < 0
                                      else f"status {run.returncode}")
            cells.append(f"{status} {seconds:4.1f}s")
        print(f"{size:>10} " + " ".join(f"{cell:>14}" for cell in cells), flush=True)


if __name__ == "__main__":
    main()
