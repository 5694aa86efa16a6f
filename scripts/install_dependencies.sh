#!/usr/bin/env bash
# Installs what building, testing and running the stacker need on Debian, when it is missing.
set -euo pipefail

packages=(cmake make g++ googletest libgtest-dev clang-format clang libclang-rt-14-dev valgrind
          hugin-tools enfuse imagemagick fonts-dejavu-core g++-mingw-w64-x86-64-posix wine wine64
          locales)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
        missing+=("$package")
done
if ((${#missing[@]} == 0)); then
    exit 0
fi
echo "Installing: ${missing[*]}"
sudo_if_needed=()
if [[ $(id -u) != 0 ]]; then
    sudo_if_needed=(sudo)
fi
"${sudo_if_needed[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo_if_needed[@]}" apt-get install -y --no-install-recommends \
    "${missing[@]}"
