#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, builds the stacker, makes a small synthetic focus
# series and stacks it with the real align_image_stack and enfuse.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

example=out/example
rm -rf "$example"
echo "Making a focus series of 6 frames in $example ..."
examples/make_focus_series.sh "$example" 6 1600x1200 >/dev/null

echo "Stacking (progress lines from the stacker):"
build/release/focus_stacker "$example"/frame_*.tif "$example/stacked.tif" 0 | tr '\n' ' '
echo
echo "Stacked image: $PWD/$example/stacked.tif"
