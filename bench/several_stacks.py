#!/usr/bin/env python3
"""Several stacks at once in one memory control group: the stacker against the one before the
stacks planned together (or --baseline REF), alternated round by round (this, before, this, ...).

Four stacks of the generator's 8 frames of 1600x1200 (8 bits; alone, one fusion of the eight
peaks at about 200 MiB) start together in a child group of 380 MiB (made and removed here; cgroup
v1 or v2). For each stack: its status and error, its fusions (images each; "!" where a fusion was
stopped or failed and tried again), and its time; for the round, the time until the last ends.

Usage: several_stacks.py [--stacks N] [--limit-mib MIB] [--rounds N] [--baseline REF]
"""

import argparse
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from bench_support import (WORK, commit_before, current_stacker, machine_load, make_series,
                           stacker_at, stacker_with_fuser)
from memory_fit import ENFUSE_RECORDER, ControlGroup, fusions_of


def round_of(stacker, frames, stacks, group):
    """Starts the stacks together in the group; each one's result once all have ended."""
    folder = Path(tempfile.mkdtemp(prefix="several_stacks_", dir=WORK))
    runs = []
    start = time.monotonic()
    for i in range(stacks):
        log = folder / f"fusions_{i}"
        out = folder / f"stacked_{i}.tif"
        process = subprocess.Popen(
            [*group.prefix(), str(stacker), *map(str, frames), str(out), "0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            env=dict(os.environ, FUSION_LOG=str(log)))
        runs.append((process, log, out))
    ended = {}

    def wait_for(process):
        process.error = process.stderr.read().decode().strip()
        process.wait()
        ended[process.pid] = time.monotonic() - start

    waiters = [threading.Thread(target=wait_for, args=(process,)) for process, _, _ in runs]
    for waiter in waiters:
        waiter.start()
    for waiter in waiters:
        waiter.join()
    results = [{"ok": process.returncode == 0 and out.exists(), "error": process.error,
                "seconds": ended[process.pid], "fusions": fusions_of(log)}
               for process, log, out in runs]
    shutil.rmtree(folder, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stacks", type=int, default=4)
    parser.add_argument("--limit-mib", type=int, default=380)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--baseline", default=None)
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    frames = make_series(8, "1600x1200", 8)
    baseline = args.baseline or commit_before("src/pipeline/memory_ledger.cpp")
    commit, before = stacker_at(baseline)
    # Each stacker with the real aligner and the recording fuser beside it, in a folder of its own.
    current = stacker_with_fuser(current_stacker(), "memory_fit_tools", ENFUSE_RECORDER)
    before_copy = WORK / "several_stacks_before"
    shutil.rmtree(before_copy, ignore_errors=True)
    shutil.copytree(current.parent, before_copy, symlinks=True)
    shutil.copy2(before, before_copy / "focus_stacker")
    before = before_copy / "focus_stacker"

    group = ControlGroup(args.limit_mib * 2**20, "several_stacks")
    print(f"{args.stacks} stacks of 8 x 1600x1200 at once in a {args.limit_mib} MiB group; "
          f"{os.cpu_count()} hardware threads")
    try:
        for round_number in range(args.rounds):
            for name, stacker in (("planning together", current), (f"before ({commit})", before)):
                results = round_of(stacker, frames, args.stacks, group)
                done = sum(result["ok"] for result in results)
                print(f"\nround {round_number + 1}, {name}: {done} of {args.stacks} succeeded, "
                      f"the last after {max(r['seconds'] for r in results):.1f} s; "
                      f"{machine_load()}", flush=True)
                for result in results:
                    print(f"  {'ok' if result['ok'] else 'FAILED ' + result['error']}; "
                          f"{result['seconds']:.1f} s; fusions [{' '.join(result['fusions'])}]",
                          flush=True)
    finally:
        group.remove()


if __name__ == "__main__":
    main()
