#!/usr/bin/env python3
"""A 20 MP 16-bit series in the memory at hand: the stacker that plans its fusions to the memory
the tools may use, against the stacker before it (one fusion of up to 40 images, whatever the
memory).

a. Held to an address space that one fusion of the whole series does not fit (`ulimit -v`, which
   the tools inherit): each stacker's status and error, the number of fusions, the tools' peak
   resident memory (getrusage of the children) and peak address space (VmPeak, polled) against
   the limit, and the time, against the same stacker's unlimited run.
b. Unlimited: the planning stacker against the one before it, alternated (A B A B ...), so that a
   drift in the machine's load favours neither: the cost of planning when memory is plentiful.

The series is made once by examples/make_focus_series.sh (6 frames of 6000x3375, 16 bits, in
build/bench/). The stacker before is built from the commit before the planning came in (or
--baseline REF) in a worktree under build/bench/.

Usage: memory_fit.py [--frames N] [--runs N] [--limit-mb MB] [--baseline REF]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from bench_support import WORK, commit_before, current_stacker, make_series, stacker_at


def tool_peaks(stacker_pid, peaks, done):
    """The largest VmPeak of the stacker's children while it runs, in bytes."""
    while not done.is_set():
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                status = (entry / "status").read_text()
            except OSError:
                continue
            fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
            if fields.get("PPid", "").strip() == str(stacker_pid) and "VmPeak" in fields:
                peaks[0] = max(peaks[0], int(fields["VmPeak"].split()[0]) * 1024)
        time.sleep(0.05)


def run(stacker, frames, limit_kb=None):
    """One stack: status, error, seconds, progress lines, and the tools' peaks (resident from
    wait4, which counts the stacker's waited-for children; address space polled)."""
    folder = Path(tempfile.mkdtemp(prefix="memory_fit_", dir=WORK))
    out = folder / "stacked.tif"
    command = [str(stacker), *map(str, frames), str(out), "0"]
    if limit_kb is not None:
        command = ["sh", "-c", f'ulimit -v {limit_kb} && exec "$0" "$@"', *command]
    with open(folder / "stdout", "w") as stdout, open(folder / "stderr", "w") as stderr:
        start = time.monotonic()
        process = subprocess.Popen(command, stdout=stdout, stderr=stderr)
        peaks, done = [0], threading.Event()
        watcher = threading.Thread(target=tool_peaks, args=(process.pid, peaks, done))
        watcher.start()
        _, status, usage = os.wait4(process.pid, 0)
        seconds = time.monotonic() - start
        done.set()
        watcher.join()
    result = {"status": os.waitstatus_to_exitcode(status),
              "error": (folder / "stderr").read_text().strip(),
              "lines": (folder / "stdout").read_text().split(), "seconds": seconds,
              "vm_peak": peaks[0], "rss_peak": usage.ru_maxrss * 1024, "ok": out.exists()}
    shutil.rmtree(folder, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=6)
    parser.add_argument("--runs", type=int, default=2)
    parser.add_argument("--limit-mb", type=int, default=1500)
    parser.add_argument("--baseline", default=None)
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    frames = make_series(args.frames)
    current = current_stacker()
    baseline = args.baseline or commit_before("src/pipeline/fusion_memory.cpp")
    if baseline is None:
        sys.exit("memory_fit.py: no commit brings the planning in; give --baseline REF")
    commit, before = stacker_at(baseline)
    mb = 2**20

    print(f"\n{len(frames)} frames of 6000x3375, 16 bits; {os.cpu_count()} threads")
    print(f"a. address space held to {args.limit_mb} MB (ulimit -v), against the same stacker "
          "unlimited")
    limit_kb = args.limit_mb * 1024
    for name, stacker in (("planning", current), (f"before ({commit})", before)):
        held = run(stacker, frames, limit_kb)
        free = run(stacker, frames)
        print(f"  {name:>18}: status {held['status']}"
              f"{' ' + held['error'] if held['error'] else ''}; "
              f"tools' peaks {held['rss_peak'] / mb:.0f} MB resident, "
              f"{held['vm_peak'] / mb:.0f} MB address space, of {args.limit_mb} MB; "
              f"{held['seconds']:.1f} s held / {free['seconds']:.1f} s unlimited "
              f"(ratio {held['seconds'] / free['seconds']:.2f})")
        print(f"  {'':>18}  progress: {' '.join(held['lines'])}")

    print(f"\nb. unlimited, alternated, {args.runs} runs each: planning / before ({commit})")
    times = {"planning": [], "before": []}
    for _ in range(args.runs):
        for name, stacker in (("planning", current), ("before", before)):
            result = run(stacker, frames)
            if not result["ok"]:
                sys.exit(f"{name} failed: {result['error']}")
            times[name].append(result["seconds"])
            print(f"  {name}: {result['seconds']:.1f} s, {len(result['lines'])} progress lines, "
                  f"tools' peak resident {result['rss_peak'] / mb:.0f} MB", flush=True)
    planning, earlier = statistics.median(times["planning"]), statistics.median(times["before"])
    print(f"  medians {planning:.1f} s / {earlier:.1f} s = {planning / earlier:.3f}")


if __name__ == "__main__":
    main()
