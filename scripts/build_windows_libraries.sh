#!/usr/bin/env bash
# Cross-builds, for the Windows program, the libraries it links statically and Debian has no
# mingw-w64 build of: exiv2 (metadata) and expat (its XMP parser), from Debian's own source
# packages (apt-get source, through the deb-src entry install_dependencies.sh adds); zlib is
# Debian's libz-mingw-w64-dev. Installs them into build/windows-libraries, which the windows preset
# names, and does nothing when they are there already. The sources and the builds stay under
# build/ (logs in build/logs/windows-libraries.log).
#
# --help prints this.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

prefix=$PWD/build/windows-libraries
if [[ -f $prefix/lib/cmake/exiv2/exiv2Config.cmake ]]; then
    exit 0
fi
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
work=$PWD/build/windows-libraries-work
mkdir -p build/logs
log=$PWD/build/logs/windows-libraries.log
rm -rf "$work" "$prefix"
mkdir -p "$work"
echo "Cross-building exiv2 and expat for Windows from Debian's sources (log: $log) ..."

# Any step that fails ends the script with the log's end on the terminal.
exec 3>&2 >"$log" 2>&1
trap 'tail -n 20 "$log" >&3; echo "Cross-building the Windows libraries failed; the whole log is in $log" >&3; rm -rf "$prefix"' ERR

cd "$work"
# The newest sources; where a mirror lacks those of an update, the release's own.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
apt-get source --download-only expat exiv2 ||
    apt-get source --download-only "expat/$codename" "exiv2/$codename"
# Unpacked with Debian's patches applied (its security fixes among them).
for description in expat_*.dsc exiv2_*.dsc; do
    dpkg-source --no-check -x "$description"
done
expat_source=$(echo "$work"/expat-*/expat)
exiv2_source=$(echo "$work"/exiv2-*/)
# Debian's patches test "#if XML_DTD == 1", as its autotools build defines it; the CMake build
# defines it empty.
sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/; s/^#cmakedefine XML_NS$/#cmakedefine XML_NS 1/' \
    "$expat_source/expat_config.h.cmake"

cmake -S "$expat_source" -B "$work/expat-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DEXPAT_SHARED_LIBS=OFF \
    -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_TESTS=OFF \
    -DEXPAT_BUILD_DOCS=OFF
cmake --build "$work/expat-build" -j "$(nproc)" --target install

# Only what reading and writing TIFF, JPEG and PNG metadata needs: no network, no video, no
# messages in other languages, no programs.
cmake -S "$exiv2_source" -B "$work/exiv2-build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DEXIV2_ENABLE_XMP=ON -DEXIV2_ENABLE_PNG=ON -DEXIV2_ENABLE_NLS=OFF \
    -DEXIV2_ENABLE_VIDEO=OFF -DEXIV2_ENABLE_WEBREADY=OFF -DEXIV2_ENABLE_CURL=OFF \
    -DEXIV2_ENABLE_SSH=OFF -DEXIV2_ENABLE_BMFF=OFF -DEXIV2_BUILD_SAMPLES=OFF \
    -DEXIV2_BUILD_EXIV2_COMMAND=OFF -DEXIV2_BUILD_UNIT_TESTS=OFF \
    -DEXIV2_ENABLE_DYNAMIC_RUNTIME=OFF \
    -DEXPAT_LIBRARY="$prefix/lib/libexpat.a" -DEXPAT_INCLUDE_DIR="$prefix/include" \
    -DCMAKE_C_FLAGS=-DXML_STATIC -DCMAKE_CXX_FLAGS=-DXML_STATIC
cmake --build "$work/exiv2-build" -j "$(nproc)" --target install
