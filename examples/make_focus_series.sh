#!/usr/bin/env bash
# Makes a synthetic focus series with ImageMagick: one richly textured picture, cut into horizontal
# bands of depth; frame i is sharp in band i and blurred elsewhere, the more the farther a band
# lies from i. Usage: make_focus_series.sh OUT_DIR [FRAMES] [WIDTHxHEIGHT]
set -euo pipefail

out_dir=${1:?usage: make_focus_series.sh OUT_DIR [FRAMES] [WIDTHxHEIGHT]}
frames=${2:-6}
size=${3:-1600x1200}
width=${size%x*}
height=${size#*x}
blur_per_band=2.5

mkdir -p "$out_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Plasma gives colour and structure at large scales; the speckle gives the aligner fine detail and
# corners to match that never repeat.
convert -size "$size" -seed 42 plasma:fractal -normalize \
    \( -size "$size" xc:gray50 -seed 7 +noise Random -colorspace gray -blur 0x1 -normalize \
       +level 35%,100% \) \
    -compose multiply -composite "$work/sharp.mpc"
convert "$work/sharp.mpc" "$out_dir/sharp.png"

for ((distance = 0; distance < frames; distance++)); do
    sigma=$(awk -v d="$distance" -v s="$blur_per_band" 'BEGIN { print d * s }')
    if ((distance == 0)); then
        cp "$work/sharp.mpc" "$work/level_0.mpc"
        cp "$work/sharp.cache" "$work/level_0.cache"
    else
        convert "$work/sharp.mpc" -blur "0x$sigma" "$work/level_$distance.mpc"
    fi
done

band_height=$(((height + frames - 1) / frames))
for ((frame = 0; frame < frames; frame++)); do
    layers=()
    for ((band = 0; band < frames; band++)); do
        distance=$((frame > band ? frame - band : band - frame))
        top=$((band * band_height))
        layers+=("(" "$work/level_$distance.mpc" -crop "${width}x${band_height}+0+$top" +repage ")"
                 -geometry "+0+$top" -composite)
    done
    convert "$work/sharp.mpc" "${layers[@]}" -depth 8 \
        "$out_dir/$(printf 'frame_%02d.tif' "$frame")"
done
echo "$out_dir"
