#!/usr/bin/env python3
"""Fits the stacker's cost model of the tools' phases to their measured times.

For each series (the project's generator, 8 bits, made once under build/bench/), runs the real
tools as the stacker does (bench/tool_phases.py) and takes the time of each phase from the lines
the tools print: the aligner's control points (until its first "Optimizing Variables"), its
optimiser (until its last "after N iteration(s)" line) and its remapping and saving (the rest);
the fuser's loading (until "creating hard blend mask"), its mask (until the first "generating
Gaussian pyramid"), its pyramids (until "collapsing Laplacian pyramid") and the collapse and
saving (the rest). The model, in the stacker's src/pipeline/tool_milestones.cpp:

    aligner  control points  (frames - 1) x (a0 + a1 x scaled megapixels) x threads' factor
             optimiser       frames x b0 + frames^3 x b1 (x threads' factor)
             remap and save  frames x (c0 + c1 x megapixels x depth) x threads' factor
    fuser    loading         images x megapixels x d
             mask            images x megapixels x e
             pyramids        images x megapixels x f
             collapse, save  megapixels x g

(scaled megapixels: the frame's pixels over 4^scale; threads' factor: serial + (1 - serial) x
2 / threads, 1 on 2 threads; depth: what a 16-bit megapixel costs against an 8-bit one's, 1 at
8 bits). Once the aligner's grid has found its control
points, the stacker foretells the optimiser from them instead:

             optimiser       frames x good matches x b2

(good matches: the sum of its "Number of good matches: N" lines), fitted to the same runs. Each phase's coefficients are fitted by
least squares over the series, each series' times weighted by its run's length (so that shares,
not seconds, are fitted); then the shares the model gives are printed beside the measured ones,
with the optimiser's line count (its "after" lines) per frame.

The measured times are kept in build/bench/tool_phases.json; --reuse fits them again without
measuring, or with --rounds N after N more rounds.

The coefficients are seconds on 2 threads, of 8-bit frames. With --cpus 2,all each series is
measured on 2 CPUs and on all of them, and the share of each of the aligner's phases that more
threads do not shorten is found (Amdahl's law, from each series' two times); 16-bit series give
what a 16-bit megapixel costs the aligner against an 8-bit one.

Usage: fit_phase_model.py [--rounds N] [--reuse] [--cpus 2|all|2,all]
"""

import argparse
import json
import os
import sys

from bench_support import WORK, make_series
from tool_phases import measure

SERIES = [(8, "1600x900", 8), (3, "4000x3000", 8), (20, "1200x800", 8), (45, "800x600", 8),
          (4, "320x240", 8), (6, "2400x1600", 8), (8, "6000x4000", 16), (2, "3000x2000", 8),
          (4, "640x480", 8)]
# The fuser's phases are fitted to the series of a camera's frames, 1 to 12 MP: on the smallest
# its start and its writing, which no phase of the model holds, are most of the run.
FUSER_LEAST_MEGAPIXELS = 0.9


def solve(rows, targets, weights):
    """Least squares with non-negative coefficients, by hand for one or two unknowns."""
    size = len(rows[0])
    a = [[sum(w * r[i] * r[j] for r, w in zip(rows, weights)) for j in range(size)]
         for i in range(size)]
    b = [sum(w * r[i] * t for r, t, w in zip(rows, targets, weights)) for i in range(size)]
    if size == 1:
        return [max(b[0] / a[0][0], 0.0)]
    det = a[0][0] * a[1][1] - a[0][1] * a[1][0]
    x = [(b[0] * a[1][1] - b[1] * a[0][1]) / det, (a[0][0] * b[1] - a[1][0] * b[0]) / det]
    if x[0] < 0 or x[1] < 0:
        # One term alone, whichever fits better.
        fits = []
        for keep in range(2):
            one = solve([[r[keep]] for r in rows], targets, weights)[0]
            error = sum(w * (one * r[keep] - t) ** 2 for r, t, w in zip(rows, targets, weights))
            fits.append((error, keep, one))
        _, keep, one = min(fits)
        x = [0.0, 0.0]
        x[keep] = one
    return x


def aligner_phases(run):
    found = run["aligner"]["phases"]
    length = run["aligner"]["length"]
    control_points = found["Optimizing Variables"][1]
    optimiser_end = found["after "][2]
    return [control_points, optimiser_end - control_points, length - optimiser_end]


def fuser_phases(run):
    found = run["fuser"]["phases"]
    length = run["fuser"]["length"]
    loaded = found["enfuse: info: creating hard blend mask"][1]
    masked = found["enfuse: info: generating Gaussian pyramid"][1]
    blended = found["enfuse: info: collapsing Laplacian pyramid"][1]
    return [loaded, masked - loaded, blended - masked, length - blended]


def features(run, depth_weights=(1.0, 1.0)):
    """The model's terms for a run; depth_weights: what a 16-bit frame's megapixel costs in the
    aligner's control points and in its remapping, as 8-bit ones cost 1."""
    n = run["frames"]
    mp = run["width"] * run["height"] / 1e6
    scaled = mp / 4 ** run["scale"]
    sixteen = run.get("bits", 8) > 8
    points_weight, remap_weight = depth_weights if sixteen else (1.0, 1.0)
    aligner = [[n - 1, (n - 1) * scaled * points_weight], [n, n ** 3],
               [n, n * mp * remap_weight]]
    fuser = [[n * mp], [n * mp], [n * mp], [mp]]
    return aligner, fuser


def threads_of(run):
    return run.get("threads", 2)


def serial_shares(runs):
    """Per aligner phase, the share of its time on 2 threads that more threads do not shorten
    (Amdahl's): from each series measured on 2 threads and on more, time(T) / time(2) =
    serial + (1 - serial) x 2 / T, the median over the series, within 0 and 1."""
    shares = []
    for phase in range(3):
        found = []
        for run in runs:
            if threads_of(run) <= 2:
                continue
            twins = [other for other in runs if threads_of(other) == 2 and
                     all(other[k] == run[k] for k in ("frames", "width", "height", "scale")) and
                     other.get("bits", 8) == run.get("bits", 8)]
            if not twins:
                continue
            on_two = sum(aligner_phases(twin)[phase] for twin in twins) / len(twins)
            many = threads_of(run)
            if on_two > 0:
                ratio = aligner_phases(run)[phase] / on_two
                found.append(min(max((ratio - 2 / many) / (1 - 2 / many), 0.0), 1.0))
        shares.append(sorted(found)[len(found) // 2] if found else 1.0)
    return shares


def thread_factor(serial, threads):
    return serial + (1 - serial) * 2 / max(threads, 1)


def shares(times):
    total = sum(times)
    ends, gone = [], 0.0
    for time in times:
        gone += time
        ends.append(round(1000 * gone / total))
    return ends


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--reuse", action="store_true")
    parser.add_argument("--cpus", default="2",
                        help="the CPU counts to measure on: 2 (taskset to two of them), all, or "
                             "both as 2,all")
    args = parser.parse_args()
    everything = sorted(os.sched_getaffinity(0))
    saved = WORK / "tool_phases.json"
    runs = json.loads(saved.read_text()) if args.reuse else []
    rounds = args.rounds if args.rounds is not None else 0 if args.reuse else 1
    for round_number in range(rounds):
        for cpus in args.cpus.split(","):
            for frames, size, bits in SERIES:
                folder = make_series(frames, size, bits)[0].parent
                os.sched_setaffinity(0, everything[-2:] if cpus == "2" else everything)
                run = measure(folder, quiet=True)
                os.sched_setaffinity(0, everything)
                runs.append(run)
                saved.write_text(json.dumps(runs))
                print(f"{frames:3} x {size:9} {bits} bits, {run['threads']:2} threads,"
                      f" scale {run['scale']}: aligner {run['aligner']['length']:6.1f} s"
                      f" {['%.1f' % t for t in aligner_phases(run)]},"
                      f" {run['aligner']['phases']['after '][0]} iteration lines,"
                      f" {run['aligner']['good_matches']} good matches;"
                      f" fuser {run['fuser']['length']:5.1f} s {['%.2f' % t for t in fuser_phases(run)]}",
                      flush=True)
    coefficients = {}
    # The coefficients are seconds on 2 threads, of 8-bit frames; the fuser's on any.
    on_two = [run for run in runs if threads_of(run) == 2]
    eight_bit_on_two = [run for run in on_two if run.get("bits", 8) == 8]
    for tool, phase_times, index in (("aligner", aligner_phases, 0), ("fuser", fuser_phases, 1)):
        fitted = [run for run in (eight_bit_on_two if index == 0 else runs) if index == 0 or
                  run["width"] * run["height"] / 1e6 >= FUSER_LEAST_MEGAPIXELS]
        times = [phase_times(run) for run in fitted]
        weights = [1.0 / sum(t) ** 2 for t in times]
        coefficients[tool] = [solve([features(run)[index][phase] for run in fitted],
                                    [t[phase] for t in times], weights)
                              for phase in range(len(times[0]))]
        print(f"{tool} coefficients:", [[f"{c:.4g}" for c in phase] for phase in coefficients[tool]])
    # What a 16-bit frame's megapixel costs the control points and the remapping, against an
    # 8-bit one's (the median over the 16-bit series on 2 threads).
    depth_weights = []
    for phase, per_megapixel in ((0, 1), (2, 1)):
        found = []
        for run in on_two:
            if run.get("bits", 8) > 8:
                terms = features(run)[0][phase]
                fixed = coefficients["aligner"][phase][0] * terms[0]
                varying = coefficients["aligner"][phase][per_megapixel] * terms[per_megapixel]
                if varying > 0:
                    found.append(max(aligner_phases(run)[phase] - fixed, 0.0) / varying)
        depth_weights.append(sorted(found)[len(found) // 2] if found else 1.0)
    print("16-bit megapixel against an 8-bit one: control points %.3g, remapping %.3g" %
          tuple(depth_weights))
    serial = serial_shares(runs)
    print("share of each aligner phase that threads do not shorten: "
          + ", ".join(f"{share:.3g}" for share in serial))
    # The optimiser by the good matches, fitted alone.
    optimiser_times = [aligner_phases(run)[1] for run in on_two]
    by_matches = solve([[run["frames"] * run["aligner"]["good_matches"]] for run in on_two],
                       optimiser_times, [1.0 / sum(aligner_phases(run)) ** 2 for run in on_two])[0]
    print(f"optimiser per good match and frame: {by_matches:.4g}")
    print("\nshares (per mille, where each phase ends): measured / model / model with the matches")
    for run in runs:
        aligner_f, fuser_f = features(run, depth_weights)
        model_a = [thread_factor(serial[p], threads_of(run)) *
                   sum(c * x for c, x in zip(coefficients["aligner"][p], aligner_f[p]))
                   for p in range(3)]
        model_f = [sum(c * x for c, x in zip(coefficients["fuser"][p], fuser_f[p]))
                   for p in range(4)]
        model_m = [model_a[0], thread_factor(serial[1], threads_of(run)) * by_matches *
                   run["frames"] * run["aligner"]["good_matches"], model_a[2]]
        print(f"{run['frames']:3} x {run['width']}x{run['height']} {run.get('bits', 8)}b"
              f" s{run['scale']} {threads_of(run):2}t:"
              f" aligner {shares(aligner_phases(run))} / {shares(model_a)} / {shares(model_m)},"
              f" fuser {shares(fuser_phases(run))} / {shares(model_f)},"
              f" iteration lines per frame {run['aligner']['phases']['after '][0] / run['frames']:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
