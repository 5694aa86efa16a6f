#!/usr/bin/env python3
"""What the frames' metadata costs a run: the example's series (8 frames of 1600x900, 16-bit
TIFF), each frame tagged with EXIF, XMP and IPTC by exiftool, stacked with the real tools by this
tree and by the program before the metadata step (the commit before src/metadata came, or
--baseline REF), alternated A B A B. Prints the median time of each and their ratio; the
difference is the colour profiles' check before the run and the metadata written into the result
after it. With --properties N, the first frame's XMP holds N properties more (distinct ones, as a
tool that writes its settings into the XMP leaves them), which the metadata library reads in time
that grows with their square.

Everything lives under build/bench/metadata/."""

import argparse
import shutil
import statistics
import subprocess
import time

from bench_support import (WORK, commit_before, current_stacker, machine_load, make_series, sh,
                           stacker_at)

TAGS = ["-Make=Canon", "-Model=EOS R5", "-Artist=Ann Author", "-Copyright=(c) Ann Author",
        "-Orientation#=6", "-XResolution=300", "-YResolution=300", "-ExposureTime=1/125",
        "-FNumber=8", "-DateTimeOriginal=2026:01:02 03:04:05", "-GPSLatitude=48.1",
        "-GPSLatitudeRef=N", "-XMP:Rating=4", "-XMP:Subject=beetle", "-IPTC:Keywords=macro"]


def tagged_series(properties):
    folder = WORK / "metadata" / f"series_{properties}_properties"
    frames = make_series(8, size="1600x900")
    if not (folder / frames[-1].name).exists():
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for frame in frames:
            shutil.copy2(frame, folder / frame.name)
        sh("exiftool", "-q", "-overwrite_original", *TAGS, *[str(folder / f.name) for f in frames])
        if properties:
            many = "".join(f"<ex:p{i}>{i}</ex:p{i}>" for i in range(properties))
            packet = folder / "properties.xmp"
            packet.write_text(
                "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                "rdf:about='' xmlns:ex='http://example.com/ns/1.0/'>"
                f"{many}</rdf:Description></rdf:RDF></x:xmpmeta>")
            sh("exiftool", "-q", "-overwrite_original", f"-XMP<={packet}",
               str(folder / frames[0].name))
    return sorted(folder.glob("frame_*.tif"))


def tool_folder(stacker, name):
    """The stacker with the real tools beside it, as it finds them."""
    folder = WORK / "metadata" / f"bin-{name}"
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    shutil.copy2(stacker, folder / "focus_stacker")
    for tool in ("align_image_stack", "enfuse"):
        (folder / tool).symlink_to(shutil.which(tool))
    return folder / "focus_stacker"


def one_run(stacker, frames):
    output = WORK / "metadata" / "stacked.tif"
    started = time.perf_counter()
    subprocess.run([str(stacker), *map(str, frames), str(output), "0"], check=True,
                   stdout=subprocess.DEVNULL)
    elapsed = time.perf_counter() - started
    output.unlink()
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--baseline", help="the program to compare with (a commit)")
    parser.add_argument("--properties", type=int, default=0,
                        help="properties more in the first frame's XMP")
    arguments = parser.parse_args()
    frames = tagged_series(arguments.properties)
    baseline = arguments.baseline or commit_before("src/metadata/frame_metadata.cpp")
    commit, built = stacker_at(baseline)
    stackers = {"this tree": tool_folder(current_stacker(), "now"),
                commit: tool_folder(built, commit)}
    times = {name: [] for name in stackers}
    for _ in range(arguments.pairs):
        for name, stacker in stackers.items():
            times[name].append(one_run(stacker, frames))
    now, before = (statistics.median(times[name]) for name in stackers)
    print(f"{'stacker':<10} {'median (s)':>10}   runs (s)")
    for name in stackers:
        runs = " ".join(f"{t:.2f}" for t in times[name])
        print(f"{name:<10} {statistics.median(times[name]):10.2f}   {runs}")
    print(f"ratio (this tree / {commit}): {now / before:.3f}; {machine_load()}")


if __name__ == "__main__":
    main()
