#!/usr/bin/env bash
# Builds what the benchmarks need (the release build with the fake tool, and the Windows build)
# and prints the benchmark table. Arguments go to run_benchmarks.py (--runs N, --quick,
# --flood-only; --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    python3 bench/run_benchmarks.py --help
    exit 0
fi

scripts/install_dependencies.sh
# The example's build leaves the tests out; the benchmarks need the fake tool.
cmake --preset release -DFOCUS_STACKER_TESTS=ON >/dev/null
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
