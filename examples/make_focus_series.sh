#!/usr/bin/env bash
# Makes a synthetic focus bracket with ground truth, using ImageMagick.
#
# The sharp original (sharp.png) is a richly textured picture cut into horizontal bands of depth.
# Frame i (frame_00.tif, ...) is sharp in band i and blurred elsewhere, the more the farther a
# band lies from i (up to a fixed blur at the farthest band), and, as with a real lens's focus breathing, slightly scaled and shifted
# against frame 0.
#
# Usage: make_focus_series.sh [--frames N] [--size WIDTHxHEIGHT] OUT_DIR
set -euo pipefail

frames=8
size=1600x1200
while [[ $# -gt 1 ]]; do
    case $1 in
        --frames) frames=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        *) break ;;
    esac
done
out_dir=${1:?usage: make_focus_series.sh [--frames N] [--size WIDTHxHEIGHT] OUT_DIR}
width=${size%x*}
height=${size#*x}
max_blur=12           # Gaussian sigma in pixels of the band farthest from the focused one
breathing_scale=0.002 # scale change per frame
breathing_shift=1.5   # pixels of shift per frame

mkdir -p "$out_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Plasma gives colour and structure at large scales; the speckle gives the aligner fine detail and
# corners to match that never repeat.
convert -size "$size" -seed 42 plasma:fractal -normalize \
    \( -size "$size" xc:gray50 -seed 7 +noise Random -colorspace gray -blur 0x2.5 -normalize \
       +level 35%,100% \) \
    -compose multiply -composite "$work/level_0.mpc"
convert "$work/level_0.mpc" "$out_dir/sharp.png"

for ((distance = 1; distance < frames; distance++)); do
    sigma=$(awk -v d="$distance" -v n="$frames" -v m="$max_blur" 'BEGIN { print m * d / (n - 1) }')
    convert "$work/level_0.mpc" -blur "0x$sigma" "$work/level_$distance.mpc"
done

band_height=$(((height + frames - 1) / frames))
for ((frame = 0; frame < frames; frame++)); do
    layers=()
    for ((band = 0; band < frames; band++)); do
        distance=$((frame > band ? frame - band : band - frame))
        top=$((band * band_height))
        ((top < height)) || break
        layers+=("(" "$work/level_$distance.mpc" -crop "${width}x${band_height}+0+$top" +repage ")"
                 -geometry "+0+$top" -composite)
    done
    breathing=$(awk -v f="$frame" -v w="$width" -v h="$height" -v s="$breathing_scale" \
        -v t="$breathing_shift" \
        'BEGIN { printf "%g,%g %g 0 %g,%g", w / 2, h / 2, 1 + f * s, w / 2 + f * t, h / 2 - f * t / 2 }')
    convert "$work/level_0.mpc" "${layers[@]}" -virtual-pixel edge -distort SRT "$breathing" \
        -depth 8 "$out_dir/$(printf 'frame_%02d.tif' "$frame")"
done
echo "$out_dir"
