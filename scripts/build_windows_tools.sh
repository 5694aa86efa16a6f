#!/usr/bin/env bash
# Cross-builds, for the tests of the Windows program, the real tools its users put beside it:
# enfuse.exe (enblend-enfuse 4.2) and align_image_stack.exe (Hugin 2022.0.0), with every library
# they need, from Debian's own source packages (apt-get source, through the deb-src entry that
# install_dependencies.sh adds), linked statically as Hugin's Windows builds are, with
# align_image_stack expanding wildcards in its arguments as Hugin's build does (mingw's
# CRT_glob.o; Microsoft's setargv.obj there).
#
# The two programs go into build/windows-tools (with a stamp of this script and the source
# versions); nothing happens when the stamp there matches. The sources and the builds stay in
# build/windows-tools-work until the build succeeds, which then removes them; the log is
# build/logs/windows-tools.log. Needs build/windows-libraries (exiv2 and expat), which
# scripts/build_windows_libraries.sh makes, and runs it first.
#
# --help prints this.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

scripts/build_windows_libraries.sh
libraries=$PWD/build/windows-libraries
out=$PWD/build/windows-tools
work=$PWD/build/windows-tools-work
project_toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
mkdir -p build/logs
log=$PWD/build/logs/windows-tools.log

packages=(libjpeg-turbo libpng1.6 tiff lcms2 gsl libvigraimpex enblend-enfuse fftw3 libpano13
          sqlite3 glew hugin)
# The stamp: this script and the versions of the sources it would build.
versions=$(apt-cache showsrc "${packages[@]}" 2>/dev/null |
    awk '/^Package:/ {p = $2} /^Version:/ {print p, $2}' | sort -u)
stamp=$( (cat "$0"; echo "$versions") | sha256sum | cut -c1-16)
if [[ -f $out/stamp && $(cat "$out/stamp") == "$stamp" && -x $out/enfuse.exe &&
      -x $out/align_image_stack.exe ]]; then
    exit 0
fi
echo "Cross-building enfuse.exe and align_image_stack.exe from Debian's sources (log: $log) ..."
started=$SECONDS

exec 3>&2 >"$log" 2>&1
trap 'tail -n 30 "$log" >&3; echo "Cross-building the Windows tools failed; the whole log is in $log" >&3' ERR

rm -rf "$out"
mkdir -p "$work"
prefix=$work/prefix
mkdir -p "$prefix/include" "$prefix/lib"
cd "$work"
jobs=$(nproc)
host=x86_64-w64-mingw32
export CC=$host-gcc-posix CXX=$host-g++-posix AR=$host-ar RANLIB=$host-ranlib
zlib_library=/usr/$host/lib/libz.a
# The project's toolchain, with the libraries built here found beside mingw's own.
toolchain=$work/toolchain.cmake
cat >"$toolchain" <<EOF
include($project_toolchain)
list(APPEND CMAKE_FIND_ROOT_PATH "$prefix")
EOF

# A step runs once: a stamp in the work folder says it is done, so that a build that failed
# half-way goes on from where it stopped.
step() {
    local name=$1
    shift
    if [[ -f $work/done-$name ]]; then
        return
    fi
    echo "== $name"
    "$@"
    touch "$work/done-$name"
}

fetch_sources() {
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    for package in "${packages[@]}"; do
        apt-get source --download-only "$package" || apt-get source --download-only "$package/$codename"
    done
    for description in *.dsc; do
        dpkg-source --no-check -x "$description"
    done
    # Boost's headers (enfuse uses a few header-only parts), from Debian's package.
    apt-get download libboost1.74-dev
    dpkg-deb -x libboost1.74-dev_*.deb boost
    cp -r boost/usr/include/boost "$prefix/include/"
}

cmake_configure() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_PREFIX_PATH=/ -DBUILD_SHARED_LIBS=OFF "$@"
}

cmake_library() {
    cmake_configure "$@"
    cmake --build "$2" -j "$jobs" --target install
}

configure_library() {
    local source=$1
    shift
    (cd "$source" && ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
        CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib" "$@" && make -j "$jobs" && make install)
}

build_jpeg() {
    cmake_library "$(echo libjpeg-turbo-*/)" jpeg-build -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF \
        -DWITH_SIMD=OFF
}

build_png() {
    cmake_library "$(echo libpng1.6-*/)" png-build -DPNG_SHARED=OFF -DPNG_TESTS=OFF \
        -DPNG_EXECUTABLES=OFF -DZLIB_LIBRARY="$zlib_library"
}

build_tiff() {
    cmake_library "$(echo tiff-*/)" tiff-build -Dtiff-tools=OFF -Dtiff-tests=OFF \
        -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dlzma=OFF -Dzstd=OFF -Dwebp=OFF -Djbig=OFF -Dlerc=OFF \
        -Dlibdeflate=OFF -Dpixarlog=OFF -DZLIB_LIBRARY="$zlib_library"
}

build_lcms() {
    configure_library "$(echo "$work"/lcms2-*/)" --without-jpeg --without-tiff
}

build_gsl() {
    local source
    source=$(echo "$work"/gsl-*/)
    # The +dfsg tarball has no documentation.
    sed -i 's/^\(SUBDIRS = .*\) doc\b/\1/' "$source/Makefile.in"
    configure_library "$source"
}

build_fftw() {
    configure_library "$(echo "$work"/fftw3-*/)" --with-our-malloc --disable-fortran \
        --disable-doc
}

# Vigra's CMake runs a test program to learn the C++ version (under Wine, which needs a prefix of
# its own and a program without DLLs); its tests and documentation are not needed.
build_vigra() {
    local source
    source=$(echo "$work"/libvigraimpex-*/)
    sed -i 's/^ADD_SUBDIRECTORY(test)$//; s/^ADD_SUBDIRECTORY(docsrc)$//' "$source/CMakeLists.txt"
    WINEPREFIX=$work/wine WINEDEBUG=-all cmake_library "$source" vigra-build -DVIGRA_STATIC_LIB=ON \
        -DWITH_OPENEXR=OFF -DWITH_HDF5=OFF -DWITH_VIGRANUMPY=OFF -DWITH_BOOST_GRAPH=OFF \
        -DWITH_LEMON=OFF -DWITH_VALGRIND=OFF -DCMAKE_EXE_LINKER_FLAGS=-static \
        -DCMAKE_POLICY_DEFAULT_CMP0056=NEW \
        -DZLIB_LIBRARY="$zlib_library" -DZLIB_INCLUDE_DIR=/usr/$host/include \
        -DTIFF_LIBRARY="$prefix/lib/libtiff.a" -DJPEG_LIBRARY="$prefix/lib/libjpeg.a" \
        -DPNG_LIBRARY="$prefix/lib/libpng.a" -DFFTW3_LIBRARY="$prefix/lib/libfftw3.a" \
        -DFFTW3_INCLUDE_DIR="$prefix/include" -DTIFF_INCLUDE_DIR="$prefix/include" \
        -DJPEG_INCLUDE_DIR="$prefix/include" -DPNG_PNG_INCLUDE_DIR="$prefix/include"
}

# enfuse alone, by its CMake build (its configure demands LaTeX for the manual).
build_enfuse() {
    local source
    source=$(echo "$work"/enblend-enfuse-*/)
    # Two folders that only the autotools build knows, written from their Makefile.am.
    echo 'add_library(layer_selection STATIC info.cc layer_selection.cc selector.cc)' \
        >"$source/src/layer_selection/CMakeLists.txt"
    echo 'add_library(dynamic_loader STATIC dynamic_loader.cc dynamic_loader_implementation.cc)' \
        >"$source/src/dynamic_loader/CMakeLists.txt"
    # A header of Microsoft's build that the tarball lacks, and <Windows.h> spelt as on a
    # system whose file names ignore case.
    sed -i 's#win32helpers/delayHelper.h##' "$source/src/CMakeLists.txt"
    mkdir -p "$work/shim"
    echo '#include <windows.h>' >"$work/shim/Windows.h"
    # Its modules look for Microsoft's debug and release builds of each library on Windows;
    # mingw's are found as on any other system.
    sed -i '0,/IF(NOT WIN32)/s//IF(TRUE)/' "$source/CMakeModules/FindLibraryWithDebug.cmake"
    # A patch of Debian's puts its changelog's version into the program's signature.
    DEB_TOP_DIR=$source cmake_configure "$source" enfuse-build \
        -DCMAKE_MODULE_PATH="$source/CMakeModules" -DENABLE_OPENMP=ON -DENABLE_DLOPEN=OFF \
        -DCMAKE_CXX_FLAGS="-I$work/shim -DVIGRA_STATIC_LIB" -DCMAKE_EXE_LINKER_FLAGS=-static
    DEB_TOP_DIR=$source cmake --build enfuse-build -j "$jobs" --target enfuse
    $host-strip -o "$work/enfuse.exe" enfuse-build/bin/enfuse.exe
}

# The panorama tools' library, static, without its programs; the version resource it names is not
# in the tarball.
build_pano13() {
    local source
    source=$(echo "$work"/libpano13-*/)
    sed -i 's/^\tpano13\.rc$//' "$source/CMakeLists.txt"
    cmake_configure "$source" pano13-build -DBUILD_DLL=OFF
    cmake --build pano13-build -j "$jobs" --target pano13
    mkdir -p "$prefix/include/pano13"
    cp "$source"/{panorama.h,filter.h,version.h,panotypes.h,PTcommon.h,pt_stdint.h,file.h} \
        "$source"/{queryfeature.h,pteditor.h,ptutils.h} "$prefix/include/pano13/"
    cp pano13-build/libpano13.a "$prefix/lib/"
}

# Debian's sqlite3 source has no amalgamation: made natively, then cross-compiled on its own.
build_sqlite() {
    local source
    source=$(echo "$work"/sqlite3-*/)
    mkdir -p sqlite-native
    (cd sqlite-native && CC=gcc CXX=g++ AR=ar RANLIB=ranlib "$source/configure" --disable-tcl &&
        make sqlite3.c)
    $CC -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -c sqlite-native/sqlite3.c \
        -o sqlite3.o
    $AR rcs "$prefix/lib/libsqlite3.a" sqlite3.o
    cp sqlite-native/sqlite3.h "$prefix/include/"
}

build_glew() {
    local source
    source=$(echo "$work"/glew-*/)
    $CC -O2 -DGLEW_STATIC -I"$source/include" -c "$source/src/glew.c" -o glew.o
    $AR rcs "$prefix/lib/libglew32.a" glew.o
    cp -r "$source/include/GL" "$prefix/include/"
}

# align_image_stack and the part of hugin_base it needs, by a CMake project of ours: Hugin's own
# requires wxWidgets. Its configured headers are written here as its CMake would write them.
build_align_image_stack() {
    local source project=$work/align-project
    source=$(echo "$work"/hugin-*/)
    mkdir -p "$project/config"
    cat >"$project/config/hugin_config.h" <<'EOF'
#ifndef __CONFIG_H__
#define HAVE_LOG1P 1
#define INSTALL_LOCALE_DIR "share/locale"
#define INSTALL_DATA_DIR "share/hugin/data/"
#define INSTALL_XRC_DIR "share/hugin/xrc/"
#define HAVE_FFTW 1
#define HAVE_OPENMP 1
#define HAVE_STD_FILESYSTEM 1
#endif
EOF
    cat >"$project/config/hugin_version.h" <<EOF
#ifndef __HUGIN_VERSION_H__
#define VERSION_MAJOR 2022
#define VERSION_MINOR 0
#define VERSION_PATCH 0
#define HUGIN_WC_REVISION 0
#define HUGIN_API_VERSION "2022.0"
#define PACKAGE_VERSION "2022.0.0 built by focus_stacker's tests"
#define DISPLAY_VERSION "2022.0.0.$(cat "$source/rev.txt") built by focus_stacker's tests"
#endif
EOF
    # Upstream's list of hugin_base's sources, as its CMakeLists.txt has it.
    sed -n '/^SET(HUGIN_BASE_SRC/,/^)/p' "$source/src/hugin_base/CMakeLists.txt" |
        sed '1d;$d;s/[[:space:]]*$//' | sed "s#^#${source}src/hugin_base/#" >"$project/hugin_base_sources.txt"
    cat >"$project/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(align_image_stack CXX C)
set(CMAKE_CXX_STANDARD 11)
set(CMAKE_CXX_EXTENSIONS ON)
file(STRINGS hugin_base_sources.txt hugin_base_sources)
add_library(huginbase STATIC \${hugin_base_sources})
add_executable(align_image_stack $source/src/tools/align_image_stack.cpp)
foreach(target huginbase align_image_stack)
    target_include_directories(\${target} PRIVATE config $source/src/hugin_base $source/src
                               $prefix/include $libraries/include)
    target_compile_definitions(\${target} PRIVATE VIGRA_STATIC_LIB GLEW_STATIC PSAPI_VERSION=1
                               HAVE_FFTW XML_STATIC)
    target_compile_options(\${target} PRIVATE -fopenmp -w)
endforeach()
# <filesystem> names std::experimental::filesystem there, as Microsoft's compiler once did.
set_source_files_properties($source/src/hugin_base/hugin_utils/utils.cpp PROPERTIES
                            COMPILE_OPTIONS "-include;experimental/filesystem")
# Hugin's Windows build expands wildcards in this tool's arguments (setargv.obj): CRT_glob.o.
target_link_libraries(align_image_stack PRIVATE
    /usr/$host/lib/CRT_glob.o
    huginbase $prefix/lib/libvigraimpex.a $prefix/lib/libpano13.a
    $libraries/lib/libexiv2.a $libraries/lib/libexiv2-xmp.a $libraries/lib/libexpat.a
    $prefix/lib/libsqlite3.a $prefix/lib/libglew32.a $prefix/lib/libfftw3.a
    $prefix/lib/libtiff.a $prefix/lib/libpng.a $prefix/lib/libjpeg.a $prefix/lib/liblcms2.a
    $zlib_library stdc++fs opengl32 glu32 gdi32 user32 shell32 ole32 psapi ws2_32
    -static -fopenmp)
EOF
    cmake -S "$project" -B align-build -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release
    cmake --build align-build -j "$jobs" --target align_image_stack
    $host-strip -o "$work/align_image_stack.exe" align-build/align_image_stack.exe
}

step sources fetch_sources
step jpeg build_jpeg
step png build_png
step tiff build_tiff
step lcms build_lcms
step gsl build_gsl
step fftw build_fftw
step vigra build_vigra
step enfuse build_enfuse
step pano13 build_pano13
step sqlite build_sqlite
step glew build_glew
step align_image_stack build_align_image_stack


mkdir -p "$out"
cp "$work/enfuse.exe" "$work/align_image_stack.exe" "$out/"
echo "$stamp" >"$out/stamp"
cd "$root"
rm -rf "$work"
echo "Built the Windows tools in $((SECONDS - started)) s: $out" >&3
