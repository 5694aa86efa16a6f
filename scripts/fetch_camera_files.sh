#!/usr/bin/env bash
# Fetches, for the tests of what the result keeps of its frames, the photographs that real cameras
# wrote which Debian's exiftool source package carries for its own tests (t/images: Nikon, Canon,
# Sony, Olympus, Fujifilm, Panasonic, Pentax, Ricoh, FLIR, Apple and more, each an 8x8 JPEG with
# the camera's whole metadata), through the deb-src entry that install_dependencies.sh adds.
# Nothing of theirs is committed.
#
# The JPEGs go into build/camera-files (with a stamp of the source's version); nothing happens
# when the stamp there matches.
#
# --help prints this.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

out=$PWD/build/camera-files
package=libimage-exiftool-perl
version=$(apt-cache showsrc "$package" 2>/dev/null | awk '/^Version:/ {print $2; exit}')
if [[ -n $version && -f $out/stamp && $(cat "$out/stamp") == "$version" ]]; then
    exit 0
fi
mkdir -p build
work=$(mktemp -d "$PWD/build/camera-files-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq "$package" >/dev/null 2>&1)
rm -rf "$out"
mkdir -p "$out"
cp "$work"/"$package"-*/t/images/*.jpg "$out"/
echo "$version" >"$out/stamp"
echo "camera files: $(ls "$out"/*.jpg | wc -l) JPEGs of $package $version in $out"
