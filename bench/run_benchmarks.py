#!/usr/bin/env python3
"""Benchmarks of the stacker against running its tools by hand; prints a table.

a. overhead: the stacker / a shell script that runs the same tool command lines directly, with the
   real tools, on the 8-frame example and on a 41-frame series (the batched path);
b. a chatty tool: the fake tool printing 20 MB of short lines, run through the stacker / the same
   tool writing to /dev/null or into a pipe drained by cat (Linux), or behind the least a Windows
   host can do, an anonymous pipe drained with 64 KiB reads (bench/pipe_drain_host.cpp, under
   Wine);
c. the stacker's own peak memory and CPU time (its children not counted) during a real run;
d. the delay from the (fake) tool's exit to the stacker's exit: from the tool's last act to the
   stacker's exit, less the same for the tool run alone (the tool's own exit);
e. (b) and (d) for the Windows build under Wine, when it has been built.

Figures are medians over repeated runs, the two sides of each ratio run alternately (A B A B ...)
so that a drift in the machine's load favours neither. Usage: run_benchmarks.py [--runs N]
[--quick] [--flood-only]
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from bench_support import ALIGNER_OPTIONS, FUSER_OPTIONS, WORK, machine_load

ROOT = Path(__file__).resolve().parent.parent
RELEASE = ROOT / "build" / "release"
WINDOWS = ROOT / "build" / "windows"

ALIGN_OPTIONS = " ".join([*ALIGNER_OPTIONS, "-s", "2"])
FUSE_OPTIONS = " ".join(FUSER_OPTIONS)
BATCH_LIMIT = 40


def timed(command, **kwargs):
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)
    return time.perf_counter() - started


def make_series(folder, frames, size):
    if not (folder / "frame_00.tif").exists():
        subprocess.run([str(ROOT / "examples" / "make_focus_series.sh"), "--frames", str(frames),
                        "--size", size, str(folder)], check=True, stdout=subprocess.DEVNULL)
    return sorted(str(p) for p in folder.glob("frame_*.tif"))


def batches(count):
    """The stacker's batch sizes for a series of count images."""
    left = (count - 1) // BATCH_LIMIT + 1
    if left == 1:
        return []
    sizes, remaining = [], count
    while left:
        sizes.append(remaining // left)
        remaining -= sizes[-1]
        left -= 1
    return sizes


def direct_script(frames, output, scratch):
    """A shell script that runs the same tool command lines as the stacker, by hand."""
    q = shlex.quote
    lines = ["set -e", f"align_image_stack {ALIGN_OPTIONS} -a {q(scratch + '/a')} " +
             " ".join(q(f) for f in frames)]
    aligned = [f"{scratch}/a{i:04d}.tif" for i in range(len(frames))]
    final, first = aligned, 0
    if batches(len(frames)):
        final = []
        for index, size in enumerate(batches(len(frames))):
            final.append(f"{scratch}/b{index}.tif")
            lines.append(f"enfuse {FUSE_OPTIONS} -o {q(final[-1])} " +
                         " ".join(q(a) for a in aligned[first:first + size]))
            first += size
    lines.append(f"enfuse {FUSE_OPTIONS} -o {q(output)} " + " ".join(q(a) for a in final))
    return "\n".join(lines) + "\n"


def overhead(frames, runs):
    scratch = tempfile.mkdtemp(dir=WORK)
    script = Path(scratch) / "direct.sh"
    script.write_text(direct_script(frames, scratch + "/direct.tif", scratch))
    stacker, direct = [], []
    for _ in range(runs):
        direct.append(timed(["bash", str(script)], stderr=subprocess.DEVNULL))
        stacker.append(timed([str(RELEASE / "focus_stacker"), *frames, scratch + "/stacked.tif",
                              "0"]))
    shutil.rmtree(scratch)
    return statistics.median(stacker), statistics.median(direct)


def fake_bin(stacker, fake_tool, suffix=""):
    """A folder with the stacker and the fake tool beside it as both tools."""
    folder = Path(tempfile.mkdtemp(dir=WORK))
    (folder / ("focus_stacker" + suffix)).symlink_to(stacker)
    for tool in ("align_image_stack", "enfuse"):
        (folder / (tool + suffix)).symlink_to(fake_tool)
    (folder / "input.tif").write_text("frame\n")
    return folder


def chatty(stacker, fake_tool, launcher, suffix, runs, host=None):
    """One input, so only the fuser runs; it floods its console. Alone: writing to /dev/null, or
    behind the given host program."""
    folder = fake_bin(stacker, fake_tool, suffix)
    (folder / "enfuse.script").write_text("flood 20000000\nwrite_images\n")
    through, alone = [], []
    for _ in range(runs):
        through.append(timed([*launcher, str(folder / ("focus_stacker" + suffix)),
                              str(folder / "input.tif"), str(folder / "out.tif"), "0"]))
        alone.append(timed([*launcher, *(host or []),
                            str(folder / ("enfuse" + suffix)), "-o",
                            str(folder / "alone.tif"), str(folder / "input.tif")]))
    shutil.rmtree(folder)
    return statistics.median(through), statistics.median(alone)


def exit_delay(stacker, fake_tool, launcher, suffix, runs):
    """From the tool's last act (its stamp) to the stacker's exit, less the same for the tool run
    alone, which is the tool's own exit; alternated."""
    folder = fake_bin(stacker, fake_tool, suffix)
    (folder / "enfuse.script").write_text("images\nstamp\n")

    def since_stamp(command):
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        ended = time.time_ns()
        return (ended - int((folder / "enfuse.stamp").read_text())) / 1e6

    through, alone = [], []
    for _ in range(runs):
        through.append(since_stamp([*launcher, str(folder / ("focus_stacker" + suffix)),
                                    str(folder / "input.tif"), str(folder / "out.tif"), "0"]))
        alone.append(since_stamp([*launcher, str(folder / ("enfuse" + suffix)), "-o",
                                  str(folder / "alone.tif"), str(folder / "input.tif")]))
    shutil.rmtree(folder)
    return statistics.median(through), statistics.median(alone)


def own_usage(frames):
    """Peak resident memory and CPU time of the stacker alone, read from /proc while it runs."""
    output = tempfile.mktemp(dir=WORK, suffix=".tif")
    process = subprocess.Popen([str(RELEASE / "focus_stacker"), *frames, output, "0"],
                               stdout=subprocess.DEVNULL)
    peak_kib, cpu_ticks = 0, 0
    while process.poll() is None:
        try:
            status = Path(f"/proc/{process.pid}/status").read_text()
            stat = Path(f"/proc/{process.pid}/stat").read_text().rsplit(")", 1)[1].split()
        except (FileNotFoundError, ProcessLookupError):
            break
        for line in status.splitlines():
            if line.startswith("VmHWM:"):
                peak_kib = max(peak_kib, int(line.split()[1]))
        # utime and stime: the process's own, not its children's.
        cpu_ticks = max(cpu_ticks, int(stat[11]) + int(stat[12]))
        time.sleep(0.01)
    os.remove(output)
    return peak_kib / 1024, cpu_ticks / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="skip the 41-frame series")
    parser.add_argument("--flood-only", action="store_true",
                        help="only the chatty tool and the exit delay")
    options = parser.parse_args()
    WORK.mkdir(parents=True, exist_ok=True)
    rows = []
    print(f"at the start: {machine_load()}", flush=True)

    eight = make_series(WORK / "series_8", 8, "1600x1200")
    if not options.flood_only:
        stacker, direct = overhead(eight, options.runs)
        rows.append(("a. overhead, 8 frames 1600x1200 (real tools)",
                     f"{stacker:.2f} s / {direct:.2f} s = {stacker / direct:.3f}"))
    if not options.quick and not options.flood_only:
        many = make_series(WORK / "series_41", 41, "1200x800")
        stacker, direct = overhead(many, options.runs)
        rows.append(("a. overhead, 41 frames 1200x800, batched (real tools)",
                     f"{stacker:.2f} s / {direct:.2f} s = {stacker / direct:.3f}"))

    # On Linux both: the tool writing straight to /dev/null, and the least a host can do, a pipe
    # drained by cat.
    drained_by_cat = ["sh", "-c", '"$@" | cat >/dev/null', "sh"]
    platforms = [("Linux", RELEASE / "focus_stacker", RELEASE / "tests" / "fake_tool", [], "",
                  None),
                 ("Linux", RELEASE / "focus_stacker", RELEASE / "tests" / "fake_tool", [], "",
                  drained_by_cat)]
    if (WINDOWS / "focus_stacker.exe").exists() and shutil.which("wine"):
        os.environ.setdefault("WINEDEBUG", "-all")
        os.environ.setdefault("WINEPREFIX", str(ROOT / "build" / "wine-prefix"))
        platforms.append(("Windows under Wine", WINDOWS / "focus_stacker.exe",
                          WINDOWS / "tests" / "fake_tool.exe", ["wine"], ".exe",
                          [str(WINDOWS / "tests" / "pipe_drain_host.exe")]))
    for name, stacker_path, fake_tool, launcher, suffix, host in platforms:
        mark = "e. " if launcher else ""
        through, alone = chatty(stacker_path, fake_tool, launcher, suffix, options.runs, host)
        against = "to /dev/null" if not host else "piped into cat" if host == drained_by_cat \
            else "pipe-draining host"
        rows.append((f"{mark}b. 20 MB of console output, {name}: stacker / {against}",
                     f"{through:.2f} s / {alone:.2f} s = {through / alone:.2f}"))
        if host != drained_by_cat:
            through, alone = exit_delay(stacker_path, fake_tool, launcher, suffix,
                                        max(options.runs, 10))
            rows.append((f"{mark}d. tool exit to stacker exit, {name}",
                         f"{through:.1f} ms from the tool's last act, less {alone:.1f} ms for "
                         f"its own exit = {through - alone:.1f} ms"))

    if options.flood_only:
        print_rows(rows, options.runs)
        return 0
    peak_mib, cpu_seconds = own_usage(eight)
    rows.append(("c. stacker alone during the 8-frame run",
                 f"peak RSS {peak_mib:.1f} MiB, CPU {cpu_seconds:.2f} s"))

    print_rows(rows, options.runs)
    return 0


def print_rows(rows, runs):
    width = max(len(label) for label, _ in rows)
    print(f"focus_stacker benchmarks, {time.strftime('%Y-%m-%d')}, {os.cpu_count()} CPUs, "
          f"median of {runs} runs; at the end: {machine_load()}")
    for label, figure in rows:
        print(f"{label:<{width}}  {figure}")


if __name__ == "__main__":
    sys.exit(main())
