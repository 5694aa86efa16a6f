#!/usr/bin/env bash
# Makes a focus bracket with ground truth from a real photograph, using ImageMagick.
#
# The sharp original (sharp.png) is the photograph, scaled and cut to the size. Its depth map
# (depth.png, black nearest) puts the middle of the picture nearest, falling away towards the
# edges, on a plane that tilts away towards the top, as a subject on a table seen from above.
# Frame i (frame_00.tif, ...) is focused at depth i/(N-1): every pixel is blurred by how far its
# depth lies from that (up to a fixed blur a whole depth away), where it lies in focus the frame
# is the original exactly, and, as with a real lens's focus breathing, the frame is slightly
# scaled and shifted against frame 0.
#
# Usage: make_focus_series.sh [--frames N] [--size WIDTHxHEIGHT] [--depth 8|16] [--source PHOTO]
#                             OUT_DIR
# (--depth: bits per sample of the frames, 8 by default; 16 as raw converters write them)
# The default photograph comes from Debian's mate-backgrounds package.
set -euo pipefail

usage="usage: make_focus_series.sh [--frames N] [--size WIDTHxHEIGHT] [--depth 8|16] [--source PHOTO] OUT_DIR"
frames=8
size=1600x1200
depth=8
source=/usr/share/backgrounds/mate/abstract/Elephants.jpg
while [[ $# -gt 0 ]]; do
    case $1 in
        -h | --help) sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
        --frames) frames=$2; shift 2 ;;
        --size) size=$2; shift 2 ;;
        --depth) depth=$2; shift 2 ;;
        --source) source=$2; shift 2 ;;
        -*) echo "$usage" >&2; exit 1 ;;
        *) break ;;
    esac
done
[[ $# -eq 1 ]] || { echo "$usage" >&2; exit 1; }
[[ $frames -ge 2 ]] || { echo "make_focus_series.sh: at least 2 frames" >&2; exit 1; }
[[ -r $source ]] || { echo "make_focus_series.sh: cannot read $source" >&2; exit 1; }
out_dir=$1
width=${size%x*}
height=${size#*x}
max_blur=10           # Gaussian sigma in pixels, a whole depth away from the focus
levels=12             # blur levels between in focus and max_blur
breathing_scale=0.002 # scale change per frame
breathing_shift=1.5   # pixels of shift per frame

mkdir -p "$out_dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert "$source" -resize "${width}x${height}^" -gravity center -extent "${width}x${height}" \
    +repage -alpha off "$work/level_0.mpc"
convert "$work/level_0.mpc" "$out_dir/sharp.png"
# The depth map is smooth: past 1600 pixels it is worked out at 1600 and scaled up, as the
# formula takes minutes for each further million pixels.
depth_width=$((width < 1600 ? width : 1600))
depth_height=$(((height * depth_width + width - 1) / width))
convert -size "${depth_width}x${depth_height}" xc: \
    -fx '0.65 * hypot(2*i/w - 1, 2*j/h - 1) / sqrt(2) + 0.35 * (1 - j/h)' \
    -resize "${width}x${height}!" -depth 16 "$work/depth.mpc"
convert "$work/depth.mpc" -depth 8 "$out_dir/depth.png"
for ((level = 1; level < levels; level++)); do
    sigma=$(awk -v l="$level" -v n="$levels" -v m="$max_blur" 'BEGIN { print m * l / (n - 1) }')
    convert "$work/level_0.mpc" -blur "0x$sigma" "$work/level_$level.mpc"
done

for ((frame = 0; frame < frames; frame++)); do
    focus=$(awk -v f="$frame" -v n="$frames" 'BEGIN { print 100 * f / (n - 1) }')
    # How far each pixel lies from the focus, 0 to 1: the larger of depth - focus and
    # focus - depth (the one below zero is clipped to it).
    convert \( "$work/depth.mpc" -evaluate subtract "$focus%" \) \
        \( "$work/depth.mpc" -negate -evaluate subtract "$(awk -v f="$focus" 'BEGIN { print 100 - f }')%" \) \
        -compose lighten -composite "$work/distance.mpc"
    # From the most blurred level down, each level covers the pixels near enough for it.
    layers=("$work/level_$((levels - 1)).mpc")
    for ((level = levels - 2; level >= 0; level--)); do
        reach=$(awk -v l="$level" -v n="$levels" 'BEGIN { print 100 * (l + 0.5) / (n - 1) }')
        layers+=("$work/level_$level.mpc" \( "$work/distance.mpc" -threshold "$reach%" -negate \)
                 -composite)
    done
    breathing=$(awk -v f="$frame" -v w="$width" -v h="$height" -v s="$breathing_scale" \
        -v t="$breathing_shift" \
        'BEGIN { printf "%g,%g %g 0 %g,%g", w / 2, h / 2, 1 + f * s, w / 2 + f * t, h / 2 - f * t / 2 }')
    convert "${layers[@]}" -virtual-pixel edge -distort SRT "$breathing" \
        -depth "$depth" "$out_dir/$(printf 'frame_%02d.tif' "$frame")"
done
echo "$out_dir"
