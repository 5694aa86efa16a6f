#!/usr/bin/env python3
"""What the check that every frame is whole costs a run, before anything runs: the stacker of this
tree and the one from before the check, each with stand-in tools that end at once (so a run is
its checks and its scratch folder), on 20 phone JPEGs of 12 MP and on 8 frames of 24 MP at 16
bits, beside reading the same files once (cat), on 2 CPUs and on all, the files in the page
cache. Alternated runs, medians.

    bench/input_check_cost.py [--runs N]

Needs the debug build (build/debug), whose stand-in tool it uses."""

import argparse
import os
import shutil
import statistics
import subprocess
import time

from bench_support import (ROOT, WORK, commit_before, current_stacker, machine_load, make_series,
                           sh, stacker_at)


def made_series():
    """The phone JPEGs and the 24 MP TIFFs, from the generator's frames, made once."""
    tiffs = make_series(8, size="6000x4000", depth=16)
    jpegs_folder = WORK / "phone_jpegs_20"
    if not (jpegs_folder / "photo_19.jpg").exists():
        jpegs_folder.mkdir(parents=True, exist_ok=True)
        for i in range(20):
            sh("convert", str(tiffs[i % len(tiffs)]), "-resize", "4032x3024!", "-depth", "8",
               "-quality", "92", str(jpegs_folder / f"photo_{i:02d}.jpg"))
    return {"20 JPEGs of 12 MP": sorted(jpegs_folder.glob("photo_*.jpg")),
            "8 TIFFs of 24 MP, 16 bits": tiffs}


def stacker_folder(name, stacker):
    """A folder with the stacker and the stand-in tools, which end at once."""
    folder = WORK / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy(stacker, folder / "focus_stacker")
    for tool in ("align_image_stack", "enfuse"):
        (folder / tool).symlink_to(ROOT / "build" / "debug" / "tests" / "fake_tool")
        (folder / f"{tool}.script").write_text("exit 1\n")
    return folder / "focus_stacker"


def timed(command, cpus):
    started = time.monotonic()
    subprocess.run((["taskset", "-c", cpus] if cpus else []) + command,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=5)
    runs = parser.parse_args().runs
    now = stacker_folder("input_check_now", current_stacker())
    commit, earlier_build = stacker_at(commit_before("bench/input_check_cost.py"))
    before = stacker_folder("input_check_before", earlier_build)
    print(machine_load())
    for name, frames in made_series().items():
        paths = [str(frame) for frame in frames]
        output = str(WORK / "input_check_out.tif")
        size_mb = sum(os.path.getsize(path) for path in paths) / 1e6
        for cpus, label in (("0,1", "2 CPUs"), ("", f"all {os.cpu_count()} CPUs")):
            with_check, without, reading = [], [], []
            for _ in range(runs):
                with_check.append(timed([str(now), *paths, output, "0"], cpus))
                without.append(timed([str(before), *paths, output, "0"], cpus))
                reading.append(timed(["sh", "-c", 'cat "$@" > /dev/null', "cat", *paths], cpus))
            a, b = statistics.median(with_check), statistics.median(without)
            print(f"{name} ({size_mb:.0f} MB), {label}: a run to the aligner {a:.3f} s with the "
                  f"check, {b:.3f} s before it ({commit}): +{a - b:.3f} s; reading the files "
                  f"once {statistics.median(reading):.3f} s")
    print(machine_load())


if __name__ == "__main__":
    main()
