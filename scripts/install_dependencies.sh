#!/usr/bin/env bash
# Installs with apt-get what the project needs on Debian, when it is missing:
#   install_dependencies.sh            everything: building, testing, benchmarks, the Windows build
#   install_dependencies.sh --example  only what building and running the example needs
# It waits up to five minutes for another package manager to finish, keeps apt's output in
# build/logs/apt.log and shows one line (the log's end, if it fails).
set -euo pipefail
cd "$(dirname "$0")/.."

example_packages=(cmake make g++ libexiv2-dev hugin-tools enfuse imagemagick fonts-dejavu-core
                  mate-backgrounds python3)
other_packages=(googletest libgtest-dev clang-format clang libclang-rt-14-dev valgrind
                g++-mingw-w64-x86-64-posix wine wine64 locales parallel python3 util-linux
                dpkg-dev unzip bindfs fuse3 sshfs openssh-server openssh-client rsync strace acl
                libz-mingw-w64-dev libimage-exiftool-perl colord-data lintian perl tcl bzip2
                xz-utils)
case ${1:-} in
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    --example) packages=("${example_packages[@]}") ;;
    "") packages=("${example_packages[@]}" "${other_packages[@]}") ;;
    *) echo "usage: install_dependencies.sh [--example]" >&2; exit 1 ;;
esac

sudo_if_needed=()
if [[ $(id -u) != 0 ]]; then
    sudo_if_needed=(sudo)
fi

# The Windows build cross-builds libraries from Debian's source packages
# (scripts/build_windows_libraries.sh): a deb-src twin of each of the system's deb entries.
sources_added=false
source_entries=/etc/apt/sources.list.d/focus-stacker-sources
if [[ ${1:-} != --example && ! -f $source_entries.sources && ! -f $source_entries.list ]]; then
    for sources in /etc/apt/sources.list.d/*.sources; do
        if [[ -f $sources ]]; then
            sed 's/^Types: deb$/Types: deb-src/' "$sources"
        fi
    done | "${sudo_if_needed[@]}" tee "$source_entries.sources" >/dev/null
    if [[ -f /etc/apt/sources.list ]]; then
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
            "${sudo_if_needed[@]}" tee "$source_entries.list" >/dev/null
    fi
    sources_added=true
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]} == 0)) && ! $sources_added; then
    exit 0
fi
mkdir -p build/logs
log=build/logs/apt.log
echo "Installing ${missing[*]:-nothing new, updating the source lists} (apt's output: $log) ..."
wait_for_lock=(-o DPkg::Lock::Timeout=300)
if ! { "${sudo_if_needed[@]}" apt-get "${wait_for_lock[@]}" update &&
       { ((${#missing[@]} == 0)) ||
         DEBIAN_FRONTEND=noninteractive "${sudo_if_needed[@]}" apt-get "${wait_for_lock[@]}" \
             install -y --no-install-recommends "${missing[@]}"; }; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "Installing failed; apt's whole output is in $log" >&2
    exit 1
fi
