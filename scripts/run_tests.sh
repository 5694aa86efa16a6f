#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, then builds and runs the whole test suite:
# - Linux: the debug build (warnings as errors) and the ASan+UBSan build, each with the unit tests,
#   the integration tests against the fake tool and the end-to-end tests with the real tools;
# - Windows: the cross-built program's own tests and the same integration tests, under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install_dependencies.sh

echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

for preset in debug asan; do
    echo "== Linux: $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    echo "== Linux: $preset tests"
    ctest --preset "$preset" -j2
done

echo "== Windows: cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows

# One Wine prefix for the whole run, prepared once, with its server kept up between programs.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver --persistent
trap 'wineserver --kill' EXIT
if [[ ! -d $WINEPREFIX/drive_c/windows/system32 ]]; then
    echo "== Windows: preparing the Wine prefix"
    wineboot --init >/dev/null 2>&1
fi

echo "== Windows: program tests under Wine"
ctest --preset windows
echo "== Windows: integration tests under Wine"
FOCUS_STACKER_UNDER_TEST="$PWD/build/windows/focus_stacker.exe" \
FAKE_TOOL_UNDER_TEST="$PWD/build/windows/tests/fake_tool.exe" \
FOCUS_STACKER_LAUNCHER=wine \
    ctest --preset debug -L integration -j2
