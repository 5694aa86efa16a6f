#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, then builds and runs the whole test suite:
# - Linux: the debug build (warnings as errors) and the ASan+UBSan build, each with the unit tests,
#   the integration tests against the fake tool and the end-to-end tests with the real tools; the
#   integration tests once more with the stacker under valgrind's memcheck; a short run of each
#   libFuzzer target;
# - Windows: the cross-built program's own tests and the same integration tests, under Wine.
#
# FUZZ_SECONDS sets how long each fuzz target runs (default 20).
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
    ctest --preset "$preset" -j2 -LE windows_host
done

echo "== Linux: integration tests with the stacker under valgrind memcheck"
valgrind_logs="$PWD/build/valgrind"
rm -rf "$valgrind_logs" && mkdir -p "$valgrind_logs"
FOCUS_STACKER_LAUNCHER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --log-file=$valgrind_logs/%p.log" \
    ctest --preset debug -L integration -j2 ||
    { grep -h -v -e 'syscall: 434' -e '^--[0-9]*-- ' "$valgrind_logs"/*.log; exit 1; }

echo "== Linux: fuzzing"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
for fuzzer in quoting_fuzzer batch_plan_fuzzer gpu_switch_fuzzer; do
    corpus="build/fuzz/corpus/$fuzzer"
    mkdir -p "$corpus" build/fuzz/artifacts
    if ! build/fuzz/fuzz/$fuzzer -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 \
        -artifact_prefix=build/fuzz/artifacts/ "$corpus" >"$corpus.log" 2>&1; then
        cat "$corpus.log"
        exit 1
    fi
    echo "$fuzzer: $(grep -E '^Done' "$corpus.log")"
done

echo "== Windows: cross build"
cmake --preset windows >/dev/null
cmake --build --preset windows

# One Wine prefix for the whole run, prepared once, with its server kept up between programs.
export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
mkdir -p "$WINEPREFIX"
wineserver --persistent || true  # one may be running already
trap 'wineserver --kill' EXIT
# Booting starts Wine's own background services here, outside the tests: started by the first
# test instead, they would hold on to CTest's output pipe and it would wait for them forever.
echo "== Windows: preparing the Wine prefix"
wineboot --init >/dev/null 2>&1 </dev/null

# A Cyrillic system locale for the code-page tests (Wine takes its ANSI code page from it).
[[ -d build/locale/ru_RU.UTF-8 ]] || { mkdir -p build/locale && localedef -i ru_RU -f UTF-8 build/locale/ru_RU.UTF-8; }

echo "== Windows: program tests under Wine"
ctest --preset windows
echo "== Windows: integration and host tests under Wine"
FOCUS_STACKER_UNDER_TEST="$PWD/build/windows/focus_stacker.exe" \
FAKE_TOOL_UNDER_TEST="$PWD/build/windows/tests/fake_tool.exe" \
FOCUS_STACKER_LAUNCHER=wine \
    ctest --preset debug -L 'integration|windows_host' -j2
