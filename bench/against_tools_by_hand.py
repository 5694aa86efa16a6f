#!/usr/bin/env python3
"""The stacker against its tools run by hand: the same command lines, one after another, as a
script would run them (with the tools' own defaults for threads and waiting), alternated, on 2
CPUs (taskset -c 0,1) and on all of them. Prints for each series the whole run and the fusion
stage apart (the stacker's from its progress line 40 to its end; by hand, the fusions' commands),
as medians, and their ratios.

The command lines by hand are the stacker's own: a first run of the stacker beside tools that
record what they are given (and then run the real ones) gives them, its scratch folder's paths
moved to a folder of the benchmark's. A series "NxWxH" is the generator's (examples/
make_focus_series.sh, 8 bits); "NxWxH@KB" runs both under `ulimit -v KB`, where the stacker's plan
is what memory allows. Everything lives under build/bench/against_tools_by_hand/.

Usage: against_tools_by_hand.py [--runs N] [--cpus 2,all] [SERIES ...]
(default series: 6x1600x1200 8x1600x1200@280000)"""

import argparse
import ast
import os
import re
import shlex
import shutil
import statistics
import subprocess
import time
from pathlib import Path

from bench_support import WORK, current_stacker, machine_load, sh

HERE = WORK / "against_tools_by_hand"
ROOT = Path(__file__).resolve().parent.parent


def series(spec):
    """(frames, address-space limit in KB or None) for "NxWxH[@KB]"."""
    shape, _, limit = spec.partition("@")
    count, width, height = shape.split("x")
    folder = HERE / f"series_{count}x{width}x{height}"
    if not (folder / f"frame_{int(count) - 1:02d}.tif").exists():
        print(f"making {count} frames of {width}x{height} ...", flush=True)
        shutil.rmtree(folder, ignore_errors=True)
        sh(str(ROOT / "examples" / "make_focus_series.sh"), "--frames", count, "--size",
           f"{width}x{height}", "--depth", "8", str(folder), stdout=subprocess.DEVNULL)
    return sorted(str(p) for p in folder.glob("frame_*.tif")), int(limit) if limit else None


def limited(command, limit_kb):
    if limit_kb is None:
        return command
    return ["sh", "-c", f"ulimit -v {limit_kb} && exec \"$@\"", "sh", *command]


def recording_tools(stacker):
    """The stacker beside tools that append their folder and arguments to calls.txt and run the
    real ones."""
    folder = HERE / "recording"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy2(stacker, folder / "focus_stacker")
    for tool in ("align_image_stack", "enfuse"):
        real = shutil.which(tool)
        (folder / tool).write_text(
            "#!/usr/bin/env python3\nimport os, sys\n"
            f"with open({str(folder / 'calls.txt')!r}, 'a') as calls:\n"
            f"    calls.write(repr(({tool!r}, os.getcwd(), sys.argv[1:])) + '\\n')\n"
            f"os.execv({real!r}, [{real!r}] + sys.argv[1:])\n")
        (folder / tool).chmod(0o755)
    return folder


def stackers_command_lines(stacker, frames, limit_kb, cpus):
    """The tools' command lines of one run of the stacker, as (tool, folder, arguments)."""
    folder = recording_tools(stacker)
    output = HERE / "recorded.tif"
    subprocess.run(limited(["taskset", "-c", cpus, str(folder / "focus_stacker"), *frames,
                            str(output), "0"], limit_kb), check=True, stdout=subprocess.DEVNULL)
    output.unlink()
    return [ast.literal_eval(line) for line in (folder / "calls.txt").read_text().splitlines()]


def script_by_hand(calls, scratch):
    """The command lines as a script runs them, in a scratch folder of its own, each fusion
    timed; the stacker's own folders (which it names through the descriptors it holds them by,
    /proc/<pid>/fd/<n>) become that one."""
    lines = ["set -e", f"cd {shlex.quote(str(scratch))}"]
    for tool, _, args in calls:
        moved = [shlex.quote(re.sub(r"/proc/\d+/fd/\d+", str(scratch), arg)) for arg in args]
        mark = f"echo {tool} $(date +%s.%N) >> {shlex.quote(str(scratch / 'times'))}"
        lines += [mark, f"{shutil.which(tool)} {' '.join(moved)} >/dev/null 2>&1"]
    lines.append(f"echo end $(date +%s.%N) >> {shlex.quote(str(scratch / 'times'))}")
    return "\n".join(lines) + "\n"


def run_by_hand(script, scratch, limit_kb, cpus):
    """(whole run, fusion stage) in seconds."""
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    (scratch / "by_hand.sh").write_text(script)
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY")}
    started = time.time()
    subprocess.run(limited(["taskset", "-c", cpus, "bash", str(scratch / "by_hand.sh")],
                           limit_kb), check=True, env=env)
    ended = time.time()
    marks = [line.split() for line in (scratch / "times").read_text().splitlines()]
    first_fusion = next(float(t) for tool, t in marks if tool == "enfuse")
    return ended - started, ended - first_fusion


def run_stacker(stacker, frames, limit_kb, cpus):
    """(whole run, fusion stage): the stage from the progress line 40 to the end."""
    output = HERE / "stacked.tif"
    started = time.time()
    process = subprocess.Popen(limited(["taskset", "-c", cpus, str(stacker), *frames,
                                        str(output), "0"], limit_kb),
                               stdout=subprocess.PIPE, text=True)
    fusing_from = None
    for line in process.stdout:
        if fusing_from is None and line.strip().isdigit() and int(line) >= 40:
            fusing_from = time.time()
    if process.wait() != 0:
        raise SystemExit("the stacker failed")
    ended = time.time()
    output.unlink()
    return ended - started, ended - (fusing_from or started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="alternated pairs (default 3)")
    parser.add_argument("--cpus", default="2,all", help="CPU counts to run on (default 2,all)")
    parser.add_argument("series", nargs="*", default=["6x1600x1200", "8x1600x1200@280000"])
    arguments = parser.parse_args()
    HERE.mkdir(parents=True, exist_ok=True)
    stacker = current_stacker()
    print(f"at the start: {machine_load()}", flush=True)
    rows = []
    for spec in arguments.series:
        frames, limit_kb = series(spec)
        for count in arguments.cpus.split(","):
            cpus = "0,1" if count == "2" else f"0-{os.cpu_count() - 1}"
            shown = 2 if count == "2" else os.cpu_count()
            calls = stackers_command_lines(stacker, frames, limit_kb, cpus)
            scratch = HERE / "by_hand"
            script = script_by_hand(calls, scratch)
            by_hand, stacked = [], []
            for _ in range(arguments.runs):
                by_hand.append(run_by_hand(script, scratch, limit_kb, cpus))
                stacked.append(run_stacker(stacker, frames, limit_kb, cpus))
            whole = [statistics.median(r[0] for r in runs) for runs in (stacked, by_hand)]
            fusion = [statistics.median(r[1] for r in runs) for runs in (stacked, by_hand)]
            fusions = sum(1 for tool, _, _ in calls if tool == "enfuse")
            rows.append((f"{spec} on {shown} CPUs ({fusions} fusions)",
                         f"whole {whole[0]:.2f} / {whole[1]:.2f} s = {whole[0] / whole[1]:.2f}; "
                         f"fusion stage {fusion[0]:.2f} / {fusion[1]:.2f} s = "
                         f"{fusion[0] / fusion[1]:.2f}"))
            print(f"{rows[-1][0]}: {rows[-1][1]}", flush=True)
    print(f"\nstacker / tools by hand, medians of {arguments.runs} alternated pairs, "
          f"{time.strftime('%Y-%m-%d')}; at the end: {machine_load()}")
    width = max(len(label) for label, _ in rows)
    for label, figures in rows:
        print(f"{label:<{width}}  {figures}")


if __name__ == "__main__":
    main()
