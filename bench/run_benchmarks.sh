#!/usr/bin/env bash
# Builds what the benchmarks need (the release build, and the Windows build when mingw-w64 and
# Wine are here) and prints the benchmark table. Arguments go to run_benchmarks.py.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
cmake --preset windows >/dev/null
cmake --build --preset windows >/dev/null
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver --persistent || true  # one may be running already
trap 'wineserver --kill' EXIT
# Boots the prefix and its background services away from the measured runs' pipes.
wineboot --init >/dev/null 2>&1 </dev/null
python3 bench/run_benchmarks.py "$@"
