#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, builds the stacker, makes the example focus bracket
# (8 frames of 1600x1200 with a sharp original to compare against), stacks it with the real
# align_image_stack and enfuse while drawing the stacker's progress as a bar, and writes a contact
# sheet of the frames, the result and the original.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null

example=out/example
rm -rf "$example"
echo "Making the example focus bracket in $example ..."
examples/make_focus_series.sh --frames 8 --size 1600x1200 "$example" >/dev/null

draw_progress() {
    local percent width=50
    while read -r percent; do
        local filled=$((percent * width / 100))
        printf '\rStacking [%-*s] %3d%%' "$width" "$(printf '%*s' "$filled" '' | tr ' ' '#')" "$percent"
    done
    echo
}
build/release/focus_stacker "$example"/frame_*.tif "$example/stacked.tif" 0 | draw_progress

echo "Drawing the contact sheet ..."
examples/contact_sheet.sh "$example" "$example/stacked.tif" "$example/contact_sheet.png"
echo "Stacked image: $PWD/$example/stacked.tif"
echo "Contact sheet: $PWD/$example/contact_sheet.png"
