#!/usr/bin/env bash
# Installs with apt-get what the project needs on Debian, when it is missing:
#   install_dependencies.sh            everything: building, testing, benchmarks, the Windows build
#   install_dependencies.sh --example  only what building and running the example needs
# It waits up to five minutes for another package manager to finish, keeps apt's output in
# build/logs/apt.log and shows one line (the log's end, if it fails).
set -euo pipefail
cd "$(dirname "$0")/.."

example_packages=(cmake make g++ hugin-tools enfuse imagemagick fonts-dejavu-core mate-backgrounds)
other_packages=(googletest libgtest-dev clang-format clang libclang-rt-14-dev valgrind
                g++-mingw-w64-x86-64-posix wine wine64 locales parallel python3 util-linux
                dpkg-dev unzip bindfs fuse3 sshfs openssh-server openssh-client rsync strace acl)
case ${1:-} in
    -h | --help) sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    --example) packages=("${example_packages[@]}") ;;
    "") packages=("${example_packages[@]}" "${other_packages[@]}") ;;
    *) echo "usage: install_dependencies.sh [--example]" >&2; exit 1 ;;
esac

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    exit 0
fi
sudo_if_needed=()
if [[ $(id -u) != 0 ]]; then
    sudo_if_needed=(sudo)
fi
mkdir -p build/logs
log=build/logs/apt.log
echo "Installing ${missing[*]} (apt's output: $log) ..."
wait_for_lock=(-o DPkg::Lock::Timeout=300)
if ! { "${sudo_if_needed[@]}" apt-get "${wait_for_lock[@]}" update &&
       DEBIAN_FRONTEND=noninteractive "${sudo_if_needed[@]}" apt-get "${wait_for_lock[@]}" \
           install -y --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "Installing failed; apt's whole output is in $log" >&2
    exit 1
fi
