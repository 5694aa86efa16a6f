#!/usr/bin/env bash
# Sets up a fresh Debian machine if needed, then builds and runs the whole test suite:
# - Linux: the debug build (warnings as errors) and the ASan+UBSan build, each with the unit tests,
#   the integration tests against the fake tool and the end-to-end tests with the real tools; the
#   integration tests once more with the stacker under valgrind's memcheck; a short run of each
#   libFuzzer target (the photographs of real cameras that some tests take as frames come from
#   Debian's exiftool sources, fetched once by scripts/fetch_camera_files.sh);
# - Windows: the cross-built program's own tests, the same integration tests and the tests with
#   Windows hosts and code pages, under Wine; and the program with the real Windows tools
#   (enfuse.exe and align_image_stack.exe, cross-built once by scripts/build_windows_tools.sh);
# - the packages: the Debian package installed and run from PATH, the Windows zip run under Wine.
#
# Every stage runs even when an earlier one fails (unless what it needs failed to build); a
# summary of the failed stages comes at the end, and the status is 1 if there was any.
#
# FUZZ_SECONDS sets how long each fuzz target runs (default 20).
# FOCUS_STACKER_TEST_TIME_FACTOR (a whole number, default 1) stretches every limit the tests put
# on time: 10 minutes for a test as a whole, 5 for one run of the stacker or a Windows host, a
# minute for a stand-in tool's wait (and its scripted pauses). The limits only catch hangs, never
# measure speed; the suite passes on a machine whose cores are all busy, and a slower one (an
# emulator, say) raises the factor.
# --busy keeps every core busy meanwhile (a busy loop per core, each ended by its PID with the
# run, and in any case after three hours), to show that the suite holds on a loaded machine.
# --help prints this.
set -uo pipefail
cd "$(dirname "$0")/.."

if [[ ${1:-} == --help || ${1:-} == -h ]]; then
    sed -n '2,/^set /p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'
    exit 0
fi

# What the run started that must end with it: the busy loops, and Wine's server once started.
busy_loops=()
wine_started=false
end_what_was_started() {
    ((${#busy_loops[@]} == 0)) || kill "${busy_loops[@]}" 2>/dev/null
    ! $wine_started || wineserver --kill
}
trap end_what_was_started EXIT

if [[ ${1:-} == --busy ]]; then
    for ((core = 0; core < $(nproc); core++)); do
        timeout 3h sh -c 'while :; do :; done' &
        busy_loops+=($!)
    done
    echo "== Busy: ${#busy_loops[@]} busy loops, one per core"
fi

export FOCUS_STACKER_TEST_TIME_FACTOR=${FOCUS_STACKER_TEST_TIME_FACTOR:-1}
if [[ ! $FOCUS_STACKER_TEST_TIME_FACTOR =~ ^[1-9][0-9]{0,3}$ ]]; then
    echo "FOCUS_STACKER_TEST_TIME_FACTOR must be a whole number from 1" >&2
    exit 2
fi
test_timeout=$((600 * FOCUS_STACKER_TEST_TIME_FACTOR))

scripts/install_dependencies.sh || exit 1

failed=()
# Runs one stage: its name, then its command.
stage() {
    local name=$1
    shift
    echo "== $name"
    if ! "$@"; then
        echo "== FAILED: $name"
        failed+=("$name")
        return 1
    fi
}

stage "formatting" bash -c "git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror"
# Real cameras' photographs for the tests of what the result keeps of its frames (once).
stage "camera files from Debian's sources" scripts/fetch_camera_files.sh

for preset in debug asan; do
    if stage "Linux: $preset build" bash -c "cmake --preset $preset >/dev/null && cmake --build --preset $preset"; then
        stage "Linux: $preset tests" ctest --preset "$preset" -j2 --timeout "$test_timeout" \
            -LE 'windows_host|windows_real_tools'
    fi
done

valgrind_integration_tests() {
    local logs="$PWD/build/valgrind"
    rm -rf "$logs" && mkdir -p "$logs"
    FOCUS_STACKER_LAUNCHER="valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --log-file=$logs/%p.log" \
        ctest --preset debug -L integration -j2 --timeout "$test_timeout" ||
        { grep -h -v -e 'syscall: 434' -e '^--[0-9]*-- ' "$logs"/*.log; return 1; }
}
if [[ ! " ${failed[*]} " =~ "Linux: debug build" ]]; then
    stage "Linux: integration tests with the stacker under valgrind memcheck" valgrind_integration_tests
fi

fuzz() {
    cmake --preset fuzz >/dev/null && cmake --build --preset fuzz || return 1
    local fuzzer corpus status=0
    for fuzzer in quoting_fuzzer batch_plan_fuzzer gpu_switch_fuzzer tiff_header_fuzzer \
                  tool_output_fuzzer owner_record_fuzzer image_completeness_fuzzer \
                  memory_ledger_fuzzer xmp_packet_fuzzer result_layout_fuzzer icc_profile_fuzzer; do
        corpus="build/fuzz/corpus/$fuzzer"
        mkdir -p "$corpus" build/fuzz/artifacts
        if ! build/fuzz/fuzz/$fuzzer -max_total_time="${FUZZ_SECONDS:-20}" -print_final_stats=1 \
            -artifact_prefix=build/fuzz/artifacts/ "$corpus" >"$corpus.log" 2>&1; then
            cat "$corpus.log"
            status=1
            continue
        fi
        echo "$fuzzer: $(grep -E '^Done' "$corpus.log")"
    done
    return $status
}
stage "Linux: fuzzing" fuzz

if stage "Windows: cross build" bash -c "scripts/build_windows_libraries.sh && cmake --preset windows >/dev/null && cmake --build --preset windows"; then
    # One Wine prefix for the whole run, prepared once, with its server kept up between programs.
    export WINEPREFIX="$PWD/build/wine-prefix" WINEDEBUG=-all
    mkdir -p "$WINEPREFIX"
    wineserver --persistent || true  # one may be running already
    wine_started=true
    # Booting starts Wine's own background services here, outside the tests: started by the
    # first test instead, they would hold on to CTest's output pipe and it would wait for them
    # forever.
    echo "== Windows: preparing the Wine prefix"
    wineboot --init >/dev/null 2>&1 </dev/null
    # A Cyrillic system locale for the code-page tests (Wine takes its ANSI code page from it).
    [[ -d build/locale/ru_RU.UTF-8 ]] ||
        { mkdir -p build/locale && localedef -i ru_RU -f UTF-8 build/locale/ru_RU.UTF-8; }

    stage "Windows: program tests under Wine" ctest --preset windows --timeout "$test_timeout"
    if [[ ! " ${failed[*]} " =~ "Linux: debug build" ]]; then
        stage "Windows: integration and host tests under Wine" env \
            FOCUS_STACKER_UNDER_TEST="$PWD/build/windows/focus_stacker.exe" \
            FAKE_TOOL_UNDER_TEST="$PWD/build/windows/tests/fake_tool.exe" \
            FOCUS_STACKER_LAUNCHER=wine \
            ctest --preset debug -L 'integration|windows_host' -j2 --timeout "$test_timeout"
        # The real Windows tools, cross-built once from Debian's sources and kept in
        # build/windows-tools.
        stage "Windows: the real Windows tools under Wine" bash -c "
            scripts/build_windows_tools.sh &&
            FOCUS_STACKER_UNDER_TEST='$PWD/build/windows/focus_stacker.exe' \
            FAKE_TOOL_UNDER_TEST='$PWD/build/windows/tests/fake_tool.exe' \
            REAL_TOOLS_UNDER_TEST='$PWD/build/windows-tools' FOCUS_STACKER_LAUNCHER=wine \
            ctest --preset debug -L windows_real_tools -j2 --timeout $test_timeout"
    fi
    stage "Packages: the Debian package and the Windows zip, installed and run" \
        scripts/test_packages.sh
fi

echo
if ((${#failed[@]} > 0)); then
    echo "== Failed stages:"
    printf '   %s\n' "${failed[@]}"
    exit 1
fi
echo "== All stages passed"
