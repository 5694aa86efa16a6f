// The program's entry point.

#include "front_end/arguments.h"
#include "tool_runner/program_arguments.h"

int main(int argc, char** argv) {
    open_missing_standard_streams();
    return run_front_end(argc, argv);
}
