#!/usr/bin/env python3
"""The stacker's own peak memory while it writes the first frame's metadata into the result, for
results of 1.5 MP and 45 MP (16-bit TIFF and PNG, 8-bit JPEG), by this tree and by an earlier
commit (--baseline REF), alternated.

The tools here are stand-ins that only copy a prepared result into place (cp, whose own peak is a
megabyte or two), so the peak that wait4 reports for the stacker's process tree is the stacker's
own. The frame is one small JPEG with EXIF, XMP and IPTC written by exiftool; the stand-in
fuser's results are made once by ImageMagick, of noise (files as large as photographs'). Prints each stacker's peak resident memory (MiB) for
each result, and the peak with a frame that carries no metadata at all, the stacker's floor.

Everything lives under build/bench/metadata_memory/."""

import argparse
import os
import shutil
import subprocess

from bench_support import WORK, current_stacker, machine_load, sh, stacker_at

HERE = WORK / "metadata_memory"
SIZES = {"1.5 MP": "1500x1000", "45 MP": "8192x5504"}
TAGS = ["-Make=Canon", "-Model=EOS R5", "-Artist=Ann Author", "-Orientation#=6",
        "-XResolution=300", "-YResolution=300", "-DateTimeOriginal=2026:01:02 03:04:05",
        "-GPSLatitude=48.1", "-GPSLatitudeRef=N", "-XMP:Rating=4", "-XMP:Subject=beetle",
        "-IPTC:Keywords=macro"]


def frames():
    """(a tagged frame, a frame with no metadata)."""
    HERE.mkdir(parents=True, exist_ok=True)
    plain = HERE / "plain.jpg"
    tagged = HERE / "tagged.jpg"
    if not tagged.exists():
        sh("convert", "-size", "64x48", "gradient:", "-strip", str(plain))
        shutil.copy2(plain, tagged)
        sh("exiftool", "-q", "-overwrite_original", *TAGS, str(tagged))
    return tagged, plain


def prepared_result(size, extension):
    path = HERE / f"result_{SIZES[size]}{extension}"
    if not path.exists():
        print(f"making a {size} {extension} result (ImageMagick) ...", flush=True)
        depth = ["-depth", "8"] if extension == ".jpg" else ["-depth", "16"]
        # Noise, which no encoder makes much smaller: files as large as a photograph's.
        sh("convert", "-size", SIZES[size], "xc:rgb(128,100,80)", "-seed", "1", "+noise", "Random",
           "-type", "TrueColor", *depth,
           "-compress", "none" if extension == ".tif" else "undefined", str(path))
    return path


def stacker_folder(stacker, name):
    """The stacker beside a fuser that copies the result it is to make from
    <folder>/prepared<ext>."""
    folder = HERE / f"bin-{name}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy2(stacker, folder / "focus_stacker")
    fuser = folder / "enfuse"
    fuser.write_text('#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  case "$1" in\n'
                     '    -o) out="$2"; shift ;;\n    --output=*) out="${1#--output=}" ;;\n'
                     '  esac\n  shift\ndone\n'
                     'exec cp "$(dirname "$0")/prepared${out##*.}" "$out"\n')
    fuser.chmod(0o755)
    (folder / "align_image_stack").symlink_to(shutil.which("true"))
    return folder


def peak_mib(folder, frame, result):
    """The stacker's peak resident memory stacking the frame into a result like that one."""
    extension = result.suffix[1:]
    prepared = folder / f"prepared{extension}"
    if prepared.exists() or prepared.is_symlink():
        prepared.unlink()
    prepared.symlink_to(result)
    output = HERE / f"stacked.{extension}"
    process = subprocess.Popen([str(folder / "focus_stacker"), str(frame), str(output), "0"],
                               stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise SystemExit(f"the stacker failed ({process.returncode}) on {result}")
    output.unlink()
    return usage.ru_maxrss / 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--baseline", required=True, help="the program to compare with (a commit)")
    parser.add_argument("--runs", type=int, default=3)
    arguments = parser.parse_args()
    tagged, plain = frames()
    commit, built = stacker_at(arguments.baseline)
    folders = {"this tree": stacker_folder(current_stacker(), "now"),
               commit: stacker_folder(built, commit)}
    cases = [(size, extension) for size in SIZES for extension in (".tif", ".png", ".jpg")]
    print(f"{'result':<14}" + "".join(f"{name:>12}" for name in folders) + "   (peak MiB)")
    for frame, label in ((plain, "no metadata"), (tagged, None)):
        for size, extension in cases if label is None else cases[:1]:
            result = prepared_result(size, extension)
            peaks = {name: [] for name in folders}
            for _ in range(arguments.runs):
                for name, folder in folders.items():
                    peaks[name].append(peak_mib(folder, frame, result))
            row = label or f"{size} {extension[1:]}"
            print(f"{row:<14}" + "".join(f"{max(peaks[name]):12.1f}" for name in folders))
    print(machine_load())


if __name__ == "__main__":
    main()
