#include "tool_runner/program_arguments.h"

bool argument_arrived_intact(int, const char* const*, int) {
    return true;
}
