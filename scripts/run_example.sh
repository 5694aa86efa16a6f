#!/usr/bin/env bash
# Stacks the built-in example with the real align_image_stack and enfuse, drawing the stacker's
# progress as a bar, and draws a contact sheet of the frames, the result and the original.
#
# The example is a focus bracket of 8 frames made from a photograph (see
# examples/make_focus_series.sh), with the sharp original to compare against. On a fresh Debian
# machine it first installs what it needs (the tools, ImageMagick, the compiler, CMake) and
# builds the stacker alone. Everything lands in out/example/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

echo "[1/5] Checking what is installed ..."
scripts/install_dependencies.sh --example
echo "[2/5] Building the stacker (log: build/logs/example_build.log) ..."
mkdir -p build/logs
if ! { cmake --preset release -DFOCUS_STACKER_TESTS=OFF &&
       cmake --build --preset release --target focus_stacker; } >build/logs/example_build.log 2>&1; then
    tail -n 30 build/logs/example_build.log >&2
    exit 1
fi

example=out/example
rm -rf "$example"
echo "[3/5] Making the example focus bracket in $example ..."
examples/make_focus_series.sh --frames 8 --size 1600x900 "$example" >/dev/null

draw_progress() {
    local percent width=50
    while read -r percent; do
        local filled=$((percent * width / 100))
        printf '\r[4/5] Stacking [%-*s] %3d%%' "$width" "$(printf '%*s' "$filled" '' | tr ' ' '#')" "$percent"
    done
    echo
}
printf '[4/5] Stacking'
build/release/focus_stacker "$example"/frame_*.tif "$example/stacked.tif" 0 | draw_progress

echo "[5/5] Drawing the contact sheet ..."
examples/contact_sheet.sh "$example" "$example/stacked.tif" "$example/contact_sheet.png"
echo "Stacked image: $PWD/$example/stacked.tif"
echo "Contact sheet: $PWD/$example/contact_sheet.png"
