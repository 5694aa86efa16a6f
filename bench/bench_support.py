"""What the benchmarks share: series made by the project's generator, and stackers built from
this tree or from an earlier commit (in a worktree), all under build/bench/."""

import os
import shutil
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "bench"

# The stacker's options for its tools, for the benchmarks that run the tools by hand: the
# aligner's without its scale (-s), which follows the frames' size.
ALIGNER_OPTIONS = ["-v", "--use-given-order", "-m", "-c", "8", "-C", "-g", "20"]
FUSER_OPTIONS = ["-v", "--exposure-weight=0.05", "--saturation-weight=0.05", "--contrast-weight=1",
                 "--contrast-edge-scale=0.3:3.0:3", "--hard-mask"]


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def machine_load():
    """The load averages over 1, 5 and 15 minutes, as a figure's note gives them."""
    one, five, fifteen = Path("/proc/loadavg").read_text().split()[:3]
    return f"load {one} {five} {fifteen} (1, 5, 15 min) on {os.cpu_count()} CPUs"


def make_series(frames, size="6000x3375", depth=16):
    """The generator's series of that many frames (made once, kept in build/bench/)."""
    name = "20mp" if size == "6000x3375" else size
    folder = WORK / f"series_{name}_{depth}bit_{frames}"
    last = folder / f"frame_{frames - 1:02d}.tif"
    if not last.exists():
        print(f"making {frames} frames of {size} at {depth} bits in {folder} (minutes) ...",
              flush=True)
        sh(str(ROOT / "examples" / "make_focus_series.sh"), "--frames", str(frames), "--size",
           size, "--depth", str(depth), str(folder), stdout=subprocess.DEVNULL)
    return sorted(folder.glob("frame_*.tif"))


def build(source, build_dir):
    """The stacker alone, optimised, from the sources in that folder."""
    sh("cmake", "-S", str(source), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
       "-DFOCUS_STACKER_TESTS=OFF", stdout=subprocess.DEVNULL)
    sh("cmake", "--build", str(build_dir), "--target", "focus_stacker", f"-j{len(os.sched_getaffinity(0))}",
       stdout=subprocess.DEVNULL)
    return build_dir / "focus_stacker"


def current_stacker():
    return build(ROOT, ROOT / "build" / "release")


def commit_before(path):
    """The commit before the one that added the file: the program without what it brought."""
    added = subprocess.run(["git", "-C", str(ROOT), "log", "--diff-filter=A", "--format=%H",
                            "--", path], capture_output=True, text=True, check=True).stdout.split()
    return added[-1] + "~1" if added else None


def stacker_at(ref):
    """(short commit, the stacker built from it in a worktree under build/bench/)."""
    commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", ref],
                            capture_output=True, text=True, check=True).stdout.strip()
    tree = WORK / f"baseline-{commit}"
    if not tree.exists():
        sh("git", "-C", str(ROOT), "worktree", "add", "--detach", str(tree), commit,
           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return commit, build(tree, tree / "build")


def stacker_with_fuser(stacker, folder_name, fuser_script):
    """A copy of the stacker in WORK/folder_name, beside the real aligner and a fuser of our own
    (a script that runs the real one); the stacker's path."""
    folder = WORK / folder_name
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy2(stacker, folder / "focus_stacker")
    aligner = folder / "align_image_stack"
    if not aligner.exists():
        aligner.symlink_to(shutil.which("align_image_stack"))
    fuser = folder / "enfuse"
    fuser.write_text(fuser_script)
    fuser.chmod(0o755)
    return folder / "focus_stacker"
