#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, then builds and runs the whole test suite: the debug
# build (warnings as errors) and the ASan+UBSan build, with the fake tools and the real ones.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh

echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

for preset in debug asan; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "== $preset tests"
    ctest --preset "$preset" -j2
done
