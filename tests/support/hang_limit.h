#pragma once

#include <cstdlib>

// Every limit the tests put on time only catches a hang: a run, a tool or a host that never ends,
// or a file that never comes. FOCUS_STACKER_TEST_TIME_FACTOR (a whole number, 1 when unset)
// stretches them all together for a slow or busy machine; scripts/run_tests.sh --help tells of it.
inline long test_time_factor() {
    const char* value = std::getenv("FOCUS_STACKER_TEST_TIME_FACTOR");
    const long factor = value != nullptr ? std::strtol(value, nullptr, 10) : 1;
    return factor >= 1 ? factor : 1;
}

// A limit of base_ms milliseconds, stretched by the factor.
inline long hang_limit_ms(long base_ms) {
    return base_ms * test_time_factor();
}
