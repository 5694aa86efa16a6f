#!/usr/bin/env bash
# Draws a contact sheet of a stacked example: the input frames, the stacked result and the sharp
# original side by side, each labelled with a sharpness score, and the result's error against the
# original; then one spot at 100 % in the sharpest frame, the result and the original; and a map
# of which frame is sharpest where. Every score is taken over the area the alignment kept (the
# result's crop).
#
# Sharpness: standard deviation of the Laplacian of the grey image (higher is sharper).
# Error: PSNR in dB and RMSE (0..1) of the result against the original (higher PSNR is better).
#
# Usage: contact_sheet.sh EXAMPLE_DIR STACKED_IMAGE SHEET.png
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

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
names=()
best_name="" best_sharpness=0
for frame in "$example"/frame_*.tif; do
    name=$(basename "$frame" .tif)
    names+=("$name")
    crop "$frame" "$work/$name.png"
    frame_psnr=$(compare -metric PSNR "$work/$name.png" "$work/original.png" null: 2>&1 || true)
    frame_sharpness=$(sharpness "$work/$name.png")
    if awk -v a="$frame_sharpness" -v b="$best_sharpness" 'BEGIN { exit !(a > b) }'; then
        best_name=$name best_sharpness=$frame_sharpness
    fi
    tiles+=(-label "$name\nsharpness $frame_sharpness\nPSNR $(printf '%.1f' "$frame_psnr") dB"
            "$work/$name.png")
done
tiles+=(-label "STACKED\nsharpness $(sharpness "$work/result.png")\nPSNR $(printf '%.1f' "$psnr") dB, RMSE $(printf '%.4f' "$rmse")"
        "$work/result.png")
tiles+=(-label "sharp original\nsharpness $(sharpness "$work/original.png")" "$work/original.png")

# One spot at 100 %, up in the far corner, where no single frame is sharp everywhere.
spot=$(identify -format '320x240+%[fx:int(w*0.1)]+%[fx:int(h*0.1)]' "$work/original.png")
for image in "$best_name" result original; do
    convert "$work/$image.png" -crop "$spot" +repage "$work/spot_$image.png"
done
tiles+=(-label "100%%: sharpest frame ($best_name)" "$work/spot_$best_name.png"
        -label "100%%: STACKED" "$work/spot_result.png"
        -label "100%%: sharp original" "$work/spot_original.png")

# Which frame is sharpest where: the fine detail (the difference from a blurred copy), smoothed,
# for each frame; each pixel takes the colour of the frame with the most.
count=${#names[@]}
font=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
colour() { echo "hsl($(($1 * 300 / count)),100%,45%)"; }
for name in "${names[@]}"; do
    convert "$work/$name.png" -colorspace gray \( +clone -blur 0x2 \) -compose difference \
        -composite -evaluate multiply 8 -blur 0x6 "$work/detail_$name.mpc"
done
convert "$work"/detail_*.mpc -evaluate-sequence max "$work/most_detail.mpc"
map=(-size "$(identify -format '%wx%h' "$work/original.png")" xc:black)
legend=()
for ((i = 0; i < count; i++)); do
    map+=(\( +clone -fill "$(colour "$i")" -colorize 100 \)
          \( "$work/detail_${names[i]}.mpc" "$work/most_detail.mpc" -compose difference -composite
             -threshold 0 -negate \) -compose over -composite)
    legend+=(\( -size 48x22 xc:"$(colour "$i")" -fill white -gravity center -pointsize 14 -font "$font"
                -annotate 0 "${names[i]#frame_}" \))
done
convert "${map[@]}" "$work/map.png"
convert "$work/map.png" -resize 640x \( "${legend[@]}" +append \) -gravity center -background white \
    -append "$work/map_with_legend.png"
tiles+=(-label "sharpest frame by area (colour: frame number)" "$work/map_with_legend.png")

montage "${tiles[@]}" -tile 5x -geometry '360x270>+6+6' -pointsize 14 -background white \
    -font "$font" -title "Focus stack of $(ls "$example"/frame_*.tif | wc -l) frames (area kept by alignment: $kept)" \
    "$sheet"
printf 'result against the original: PSNR %.2f dB, RMSE %.4f\n' "$psnr" "$rmse"
