#!/usr/bin/env python3
"""Series held to the memory at hand, each against the same series unlimited: the fusion stage's
time, alternated (held, unlimited, held, unlimited, ...), so that a drift in the machine's load
favours neither.

Cases (the generator's focus series, 8 bits, made once in build/bench/):
  a. 45 x 1200x900 under `ulimit -v 200000` (KiB of address space, which the tools inherit)
  b. 8 x 1600x1200 under `ulimit -v 280000`
  c. 8 x 1600x1200 in a memory control group of 260 MiB holding 150 MiB of page cache on the
     active list (a child group of the one this runs in, made and removed here; cgroup v1 or v2),
     the cache made by reading a 150 MiB file twice inside the group just before the run

For each run it prints the fusions (images each; a fusion the stacker stopped, or that failed, is
marked "!" -- a fusion tried again), the tools' peak resident memory (getrusage of the children)
and peak address space (VmPeak of every descendant, polled), and the time from the progress line
"40" (the alignment done) to the end. The stacker's tools are its own build's, but for `enfuse`,
which runs through a small script that records each fusion.

Usage: memory_fit.py [--runs N] [--cases abc] [--stacker PATH]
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

from bench_support import WORK, current_stacker, machine_load, make_series, stacker_with_fuser

MIB = 2**20
ENFUSE_RECORDER = """#!/bin/sh
# Records each fusion (its number of images) and how it ended, then ends as enfuse ended.
images=0; after_output=0
for argument in "$@"; do
    if [ "$after_output" = 1 ]; then images=$((images + 1)); fi
    if [ "$previous" = "-o" ]; then after_output=1; fi
    previous=$argument
done
echo "start $$ $images" >> "$FUSION_LOG"
/usr/bin/enfuse "$@"
status=$?
echo "end $$ $status" >> "$FUSION_LOG"
# Killed (by the kernel's out-of-memory killer, say): ends the same way, as enfuse itself would.
if [ $status -gt 128 ]; then kill -$((status - 128)) $$; fi
exit $status
"""


def descendants(pid):
    children = []
    try:
        for task in Path(f"/proc/{pid}/task").iterdir():
            for child in (task / "children").read_text().split():
                children.append(int(child))
                children.extend(descendants(int(child)))
    except OSError:
        pass
    return children


def poll_address_space(pid, peak, done):
    while not done.is_set():
        for child in descendants(pid):
            try:
                for line in Path(f"/proc/{child}/status").read_text().splitlines():
                    if line.startswith("VmPeak:"):
                        peak[0] = max(peak[0], int(line.split()[1]) * 1024)
            except (OSError, ValueError):
                pass
        time.sleep(0.02)


def fusions_of(log):
    """Each fusion's images, with "!" where it did not end with status 0."""
    started, ended = {}, {}
    for line in log.read_text().splitlines() if log.exists() else []:
        word, pid, value = line.split()
        (started if word == "start" else ended)[pid] = value
    return [f"{images}{'' if ended.get(pid) == '0' else '!'}" for pid, images in started.items()]


def run(stacker, frames, prefix=()):
    """One stack; prefix is the command that holds it (ulimit, a control group)."""
    folder = Path(tempfile.mkdtemp(prefix="memory_fit_", dir=WORK))
    log = folder / "fusions"
    out = folder / "stacked.tif"
    command = [*prefix, str(stacker), *map(str, frames), str(out), "0"]
    env = dict(os.environ, FUSION_LOG=str(log))
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    peak, done = [0], threading.Event()
    watcher = threading.Thread(target=poll_address_space, args=(process.pid, peak, done))
    watcher.start()
    fusion_start = None
    lines = []
    for line in process.stdout:
        lines.append(line.decode().strip())
        if fusion_start is None and lines[-1] == "40":
            fusion_start = time.monotonic()
    error = process.stderr.read().decode().strip()
    _, status, usage = os.wait4(process.pid, 0)
    end = time.monotonic()
    done.set()
    watcher.join()
    result = {"ok": os.waitstatus_to_exitcode(status) == 0 and out.exists(), "error": error,
              "fusion_seconds": end - (fusion_start or start), "fusions": fusions_of(log),
              "rss": usage.ru_maxrss * 1024, "vm": peak[0]}
    shutil.rmtree(folder, ignore_errors=True)
    return result


class ControlGroup:
    """A child memory group of the one this process is in, with a limit, removed at the end."""

    def __init__(self, limit_bytes, name="memory_fit"):
        self.path = None
        for line in Path("/proc/self/cgroup").read_text().splitlines():
            number, controllers, path = line.split(":", 2)
            if "memory" in controllers.split(","):  # v1
                self.path = Path("/sys/fs/cgroup/memory") / path.lstrip("/") / name
                self.limit_file = "memory.limit_in_bytes"
            elif (number == "0" and self.path is None
                  and Path("/sys/fs/cgroup/cgroup.controllers").exists()):
                self.path = Path("/sys/fs/cgroup") / path.lstrip("/") / name
                self.limit_file = "memory.max"
        if self.path is None:
            sys.exit("memory_fit.py: no memory control group to make a child of")
        self.path.mkdir(exist_ok=True)
        (self.path / self.limit_file).write_text(str(limit_bytes))

    def prefix(self, cache_file=None):
        # Into the group, then fill it with the cache of a file read there, then the stacker.
        # Read twice, the file's pages go to the active list.
        fill = (f'cat "{cache_file}" > /dev/null && cat "{cache_file}" > /dev/null && '
                if cache_file else "")
        return ["sh", "-c", f'echo $$ > {self.path}/cgroup.procs && {fill}exec "$0" "$@"']

    def remove(self):
        for _ in range(50):
            try:
                self.path.rmdir()
                return
            except OSError:
                time.sleep(0.1)


def report(name, result):
    fusions = " ".join(result["fusions"])
    print(f"  {name:>9}: {'ok' if result['ok'] else 'FAILED ' + result['error']}; fusion stage "
          f"{result['fusion_seconds']:6.1f} s; fusions [{fusions}]; tools' peaks "
          f"{result['rss'] / MIB:.0f} MiB resident, {result['vm'] / MIB:.0f} MiB address space",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--cases", default="abc")
    parser.add_argument("--stacker", default=None)
    args = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    stacker = stacker_with_fuser(Path(args.stacker) if args.stacker else current_stacker(),
                                 "memory_fit_tools", ENFUSE_RECORDER)
    print(f"{args.runs} runs of each, alternated; at the start: {machine_load()}", flush=True)

    cache_file = WORK / "page_cache_filler"
    group = None
    cases = []
    if "a" in args.cases:
        cases.append(("a. 45 x 1200x900, ulimit -v 200000", make_series(45, "1200x900", 8),
                      lambda: ["sh", "-c", 'ulimit -v 200000 && exec "$0" "$@"']))
    if "b" in args.cases:
        cases.append(("b. 8 x 1600x1200, ulimit -v 280000", make_series(8, "1600x1200", 8),
                      lambda: ["sh", "-c", 'ulimit -v 280000 && exec "$0" "$@"']))
    if "c" in args.cases:
        if not cache_file.exists() or cache_file.stat().st_size != 150 * MIB:
            with open(cache_file, "wb") as filler:
                for _ in range(150):
                    filler.write(os.urandom(MIB))
        group = ControlGroup(260 * MIB)
        cases.append(("c. 8 x 1600x1200, 260 MiB group holding 150 MiB of active page cache",
                      make_series(8, "1600x1200", 8), lambda: group.prefix(cache_file)))
    try:
        for name, frames, prefix in cases:
            print(f"\n{name}")
            held, free = [], []
            for _ in range(args.runs):
                result = run(stacker, frames, prefix())
                report("held", result)
                held.append(result["fusion_seconds"] if result["ok"] else float("inf"))
                result = run(stacker, frames)
                report("unlimited", result)
                free.append(result["fusion_seconds"])
            ratios = [h / f for h, f in zip(held, free)]
            print(f"  fusion stage, held / unlimited: medians {statistics.median(held):.1f} s / "
                  f"{statistics.median(free):.1f} s = {statistics.median(ratios):.2f} "
                  f"(each pair: {', '.join(f'{r:.2f}' for r in ratios)})")
    finally:
        if group:
            group.remove()


if __name__ == "__main__":
    main()
