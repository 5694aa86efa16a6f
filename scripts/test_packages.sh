#!/usr/bin/env bash
# Builds the Debian package and the Windows zip with CPack and tries each as a user would:
# - the .deb: checked with lintian (no error or warning), installed with the README's own
#   install line (as root; otherwise unpacked into a throw-away root), then
#   focus_stacker, found on PATH and started from another folder, stacks a small focus series
#   with the real tools; then the package is removed again;
# - the zip: its program stripped (the build's keeps its symbols), unpacked, with the stand-in
#   tool beside the program as both tools, run under Wine.
# Needs the Windows build (build/windows) for the zip, and WINEPREFIX set up as the test command
# does.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

work=$PWD/build/package-test
rm -rf "$work" && mkdir -p "$work"

echo "-- the Debian package"
cmake -S . -B build/package -DCMAKE_BUILD_TYPE=Release -DFOCUS_STACKER_TESTS=OFF >/dev/null
cmake --build build/package --target focus_stacker >/dev/null
(cd build/package && cpack -G DEB >/dev/null)
deb=$(ls build/package/focus-stacker_*.deb)
echo "$deb:"
dpkg-deb --contents "$deb" | awk '{print "   " $6, $7, $8}'
if dpkg-deb --contents "$deb" | grep -qE '\./usr/bin/(align_image_stack|enfuse)$'; then
    echo "the package must not ship the tools' own files" >&2
    exit 1
fi
# Debian's own checks: no error and no warning.
status=0
lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>"$work/lintian.errors" || status=$?
if ((status > 1)); then
    cat "$work/lintian.errors" >&2
    echo "lintian did not run" >&2
    exit 1
fi
if grep -E '^[EW]: ' "$work/lintian"; then
    echo "lintian finds fault with the package" >&2
    exit 1
fi
echo "lintian: no error or warning"
# Smaller frames give the aligner too little to work with.
examples/make_focus_series.sh --frames 3 --size 1200x675 "$work/series" >/dev/null
# A focus-stacker package the user installed stays as it was: the package under test is then
# unpacked into a throw-away root, as without root.
user_package=false
if dpkg-query -W -f='${Status}' focus-stacker 2>/dev/null | grep -q "install ok installed"; then
    user_package=true
    echo "a focus-stacker package is installed already: left as it is"
fi
if [[ $(id -u) == 0 ]] && ! $user_package; then
    # The README's own install line, as printed (as root it runs apt-get without sudo).
    install_line=$(grep -m1 -E '^    .*apt-get install \./build/package/' README.md | sed 's/^    //')
    [[ -n $install_line && -e ${install_line##* } ]] ||
        { echo "README.md's install line does not name the package built: $install_line" >&2; exit 1; }
    eval "$install_line" >/dev/null 2>"$work/install.errors" ||
        { cat "$work/install.errors" >&2; exit 1; }
    trap 'dpkg -r focus-stacker >/dev/null' EXIT
    bin_dir=/usr/bin
else
    dpkg-deb -x "$deb" "$work/root"
    # The package's tool links lead to /usr/bin beside them: there, the system's tools.
    for tool in align_image_stack enfuse; do
        ln -s "$(command -v "$tool")" "$work/root/usr/bin/$tool"
    done
    bin_dir=$work/root/usr/bin
fi
(cd "$work/series" && PATH="$bin_dir:$PATH" focus_stacker frame_*.tif stacked.tif 0 >"$work/progress")
[[ $(tail -n 1 "$work/progress") == 100 && -s $work/series/stacked.tif ]] ||
    { echo "the installed focus_stacker did not stack the series" >&2; exit 1; }
echo "installed and run from PATH: stacked $(identify -format '%wx%h' "$work/series/stacked.tif")"
PATH="$bin_dir:$PATH" focus_stacker --version

echo "-- the Windows zip"
(cd build/windows && cpack -G ZIP >/dev/null)
zip=$(ls build/windows/focus_stacker-*-windows-x64.zip)
echo "$zip:"
unzip -l "$zip" | sed -n '4,$p' | head -n -2 | awk '{print "   " $4}'
unzip -q "$zip" -d "$work/windows"
program_dir=$(dirname "$(find "$work/windows" -name focus_stacker.exe)")
# What the program imports, exactly as docs/windows.md lists it.
imports=$(x86_64-w64-mingw32-objdump -p build/windows/focus_stacker.exe |
    sed -n 's/^\tDLL Name: //p' | LC_ALL=C sort -f | sed 's/.*/`&`/' | paste -sd, | sed 's/,/, /g; s/\(.*\), /\1 and /')
if ! tr '\n' ' ' <docs/windows.md | grep -qF "imports only $imports, all Windows' own"; then
    echo "docs/windows.md must say that focus_stacker.exe imports only $imports" >&2
    exit 1
fi
echo "imports, as docs/windows.md says: $imports"
# The zip's program without its debug symbols, the build's with them.
debug_sections() { x86_64-w64-mingw32-objdump -h "$1" | grep -c ' \.debug_' || true; }
if (($(debug_sections "$program_dir/focus_stacker.exe") > 0 ||
      $(debug_sections build/windows/focus_stacker.exe) == 0)); then
    echo "the zip's focus_stacker.exe must be stripped, the build's not" >&2
    exit 1
fi
for tool in align_image_stack enfuse; do
    cp build/windows/tests/fake_tool.exe "$program_dir/$tool.exe"
done
printf 'frame 1\n' >"$work/windows/one.tif"
printf 'frame 2\n' >"$work/windows/two.tif"
(cd "$work/windows" && wine "$program_dir/focus_stacker.exe" one.tif two.tif stacked.tif 0 \
    | tr -d '\r' >"$work/windows/progress")
[[ $(tail -n 1 "$work/windows/progress") == 100 && -s $work/windows/stacked.tif ]] ||
    { echo "the zip's focus_stacker.exe did not stack under Wine" >&2; exit 1; }
echo "unpacked and run under Wine with the stand-in tools: stacked"
