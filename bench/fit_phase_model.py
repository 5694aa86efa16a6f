#!/usr/bin/env python3
"""Fits the stacker's cost model of the tools' phases to their measured times.

For each series (the project's generator, 8 bits, made once under build/bench/), runs the real
tools as the stacker does (bench/tool_phases.py) and takes the time of each phase from the lines
the tools print: the aligner's control points (until its first "Optimizing Variables"), its
optimiser (until its last "after N iteration(s)" line) and its remapping and saving (the rest);
the fuser's loading (until "creating hard blend mask"), its mask (until the first "generating
Gaussian pyramid"), its pyramids (until "collapsing Laplacian pyramid") and the collapse and
saving (the rest). The model, in the stacker's src/pipeline/tool_milestones.cpp:

    aligner  control points  (frames - 1) x (a0 + a1 x scaled megapixels)
             optimiser       frames x b0 + frames^3 x b1
             remap and save  frames x (c0 + c1 x megapixels)
    fuser    loading         images x megapixels x d
             mask            images x megapixels x e
             pyramids        images x megapixels x f
             collapse, save  megapixels x g

(scaled megapixels: the frame's pixels over 4^scale). Once the aligner's grid has found its control
points, the stacker foretells the optimiser from them instead:

             optimiser       frames x good matches x b2

(good matches: the sum of its "Number of good matches: N" lines), fitted to the same runs. Each phase's coefficients are fitted by
least squares over the series, each series' times weighted by its run's length (so that shares,
not seconds, are fitted); then the shares the model gives are printed beside the measured ones,
with the optimiser's line count (its "after" lines) per frame.

The measured times are kept in build/bench/tool_phases.json; --reuse fits them again without
measuring, or with --rounds N after N more rounds.

Usage: fit_phase_model.py [--rounds N] [--reuse]
"""

import argparse
import json
import sys

from bench_support import WORK, make_series
from tool_phases import measure

SERIES = [(8, "1600x900"), (3, "4000x3000"), (20, "1200x800"), (45, "800x600"), (4, "320x240"),
          (6, "2400x1600")]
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


def features(run):
    n = run["frames"]
    mp = run["width"] * run["height"] / 1e6
    scaled = mp / 4 ** run["scale"]
    aligner = [[n - 1, (n - 1) * scaled], [n, n ** 3], [n, n * mp]]
    fuser = [[n * mp], [n * mp], [n * mp], [mp]]
    return aligner, fuser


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
    args = parser.parse_args()
    saved = WORK / "tool_phases.json"
    runs = json.loads(saved.read_text()) if args.reuse else []
    rounds = args.rounds if args.rounds is not None else 0 if args.reuse else 1
    for round_number in range(rounds):
        for frames, size in SERIES:
            folder = make_series(frames, size, 8)[0].parent
            run = measure(folder, quiet=True)
            runs.append(run)
            saved.write_text(json.dumps(runs))
            print(f"{frames:3} x {size:9} scale {run['scale']}: aligner {run['aligner']['length']:6.1f} s"
                  f" {['%.1f' % t for t in aligner_phases(run)]},"
                  f" {run['aligner']['phases']['after '][0]} iteration lines,"
                  f" {run['aligner']['good_matches']} good matches;"
                  f" fuser {run['fuser']['length']:5.1f} s {['%.2f' % t for t in fuser_phases(run)]}",
                  flush=True)
    coefficients = {}
    for tool, phase_times, index in (("aligner", aligner_phases, 0), ("fuser", fuser_phases, 1)):
        fitted = [run for run in runs if index == 0 or
                  run["width"] * run["height"] / 1e6 >= FUSER_LEAST_MEGAPIXELS]
        times = [phase_times(run) for run in fitted]
        weights = [1.0 / sum(t) ** 2 for t in times]
        coefficients[tool] = [solve([features(run)[index][phase] for run in fitted],
                                    [t[phase] for t in times], weights)
                              for phase in range(len(times[0]))]
        print(f"{tool} coefficients:", [[f"{c:.4g}" for c in phase] for phase in coefficients[tool]])
    # The optimiser by the good matches, fitted alone.
    optimiser_times = [aligner_phases(run)[1] for run in runs]
    by_matches = solve([[run["frames"] * run["aligner"]["good_matches"]] for run in runs],
                       optimiser_times, [1.0 / sum(aligner_phases(run)) ** 2 for run in runs])[0]
    print(f"optimiser per good match and frame: {by_matches:.4g}")
    print("\nshares (per mille, where each phase ends): measured / model / model with the matches")
    for run in runs:
        aligner_f, fuser_f = features(run)
        model_a = [sum(c * x for c, x in zip(coefficients["aligner"][p], aligner_f[p]))
                   for p in range(3)]
        model_f = [sum(c * x for c, x in zip(coefficients["fuser"][p], fuser_f[p]))
                   for p in range(4)]
        model_m = [model_a[0], by_matches * run["frames"] * run["aligner"]["good_matches"],
                   model_a[2]]
        print(f"{run['frames']:3} x {run['width']}x{run['height']} s{run['scale']}:"
              f" aligner {shares(aligner_phases(run))} / {shares(model_a)} / {shares(model_m)},"
              f" fuser {shares(fuser_phases(run))} / {shares(model_f)},"
              f" iteration lines per frame {run['aligner']['phases']['after '][0] / run['frames']:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
