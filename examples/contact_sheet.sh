#!/usr/bin/env bash
# Draws a contact sheet of a stacked example: the input frames, the stacked result and the sharp
# original side by side, each labelled with a sharpness score, and the result's error against the
# original. Every score is taken over the area the alignment kept (the result's crop).
#
# Sharpness: standard deviation of the Laplacian of the grey image (higher is sharper).
# Error: PSNR in dB and RMSE (0..1) of the result against the original (higher PSNR is better).
#
# Usage: contact_sheet.sh EXAMPLE_DIR STACKED_IMAGE SHEET.png
set -euo pipefail

example=${1:?usage: contact_sheet.sh EXAMPLE_DIR STACKED_IMAGE SHEET.png}
stacked=${2:?}
sheet=${3:?}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The aligner crops to the area every frame covers and records where the crop sits.
kept=$(identify -format '%g' "$stacked")

crop() { convert "$1" -alpha off -crop "$kept" +repage "$2"; }
sharpness() {
    convert "$1" -colorspace gray -define convolve:bias=50% -morphology Convolve Laplacian:0 \
        -format '%[fx:standard_deviation*1000]' info: | xargs printf '%.1f'
}

crop "$example/sharp.png" "$work/original.png"
crop "$stacked" "$work/result.png"
psnr=$(compare -metric PSNR "$work/result.png" "$work/original.png" null: 2>&1 || true)
rmse=$(compare -metric RMSE "$work/result.png" "$work/original.png" null: 2>&1 || true)
rmse=${rmse#*(}
rmse=${rmse%)}

tiles=()
for frame in "$example"/frame_*.tif; do
    name=$(basename "$frame" .tif)
    crop "$frame" "$work/$name.png"
    frame_psnr=$(compare -metric PSNR "$work/$name.png" "$work/original.png" null: 2>&1 || true)
    tiles+=(-label "$name\nsharpness $(sharpness "$work/$name.png")\nPSNR $(printf '%.1f' "$frame_psnr") dB"
            "$work/$name.png")
done
tiles+=(-label "STACKED\nsharpness $(sharpness "$work/result.png")\nPSNR $(printf '%.1f' "$psnr") dB, RMSE $(printf '%.4f' "$rmse")"
        "$work/result.png")
tiles+=(-label "sharp original\nsharpness $(sharpness "$work/original.png")" "$work/original.png")

montage "${tiles[@]}" -tile 5x -geometry 360x270+6+6 -pointsize 14 -background white \
    -font /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf -title "Focus stack of $(ls "$example"/frame_*.tif | wc -l) frames (area kept by alignment: $kept)" \
    "$sheet"
printf 'result against the original: PSNR %.2f dB, RMSE %.4f\n' "$psnr" "$rmse"
