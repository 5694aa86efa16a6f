#include "front_end/arguments.h"

#include <iostream>
#include <sstream>
#include <vector>

#include "front_end/usage.h"
#include "pipeline/focus_stack.h"
#include "tool_runner/file_system.h"
#include "tool_runner/host_lines.h"
#include "tool_runner/program_arguments.h"

namespace {

// The error for a path that names no file the run can use.
void report_no_such_file(const std::string& path) {
    write_error_line("ERR_NO_SUCH_FILE | " + path);
}

}  // namespace

bool input_readable(const std::string& path) {
    if (!file_opens_for_reading(path)) {
        report_no_such_file(path);
        return false;
    }
    return true;
}

bool read_gpu_switch(const std::string& text) {
    std::istringstream stream(text);
    bool gpu = false;
    stream >> gpu;
    return !stream.fail() && gpu;
}

std::string program_location(const std::string& first_argument) {
    // Started through PATH, the first argument is a bare name: it says nothing of the folder.
    if (first_argument.find_first_of("/\\") == std::string::npos) {
        const std::string running = running_program_path();
        if (!running.empty()) {
            return running;
        }
    }
    return first_argument;
}

int run_front_end(int argc, const char* const* argv) {
    constexpr int min_arguments = 3;  // one input, the output, the GPU switch
    const std::string only_argument = argc == 2 ? argv[1] : "";
    if (only_argument == "--help" || only_argument == "--version") {
        std::cout << (only_argument == "--help" ? usage_text() : version_text());
        return 0;
    }
    if (argc - 1 < min_arguments) {
        // A host hears nothing, as before; a person at a terminal learns how to call it.
        if (standard_error_is_terminal()) {
            std::cerr << usage_text();
        }
        return 1;
    }
    // A path that lost characters on its way in may name some other file: refuse it before any
    // file is read or written.
    const int output_index = argc - 2;
    for (int i = 1; i <= output_index; ++i) {
        if (!argument_arrived_intact(argc, argv, i)) {
            report_no_such_file(argv[i]);
            return 1;
        }
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < output_index; ++i) {
        if (!input_readable(argv[i])) {
            return 1;
        }
        inputs.emplace_back(argv[i]);
    }
    const bool gpu = read_gpu_switch(argv[argc - 1]);
    const std::string output = argv[output_index];
    // Checked before anything runs: the fuser would find out only after the whole alignment.
    if (!parent_folder_exists(output)) {
        report_no_such_file(output);
        return 1;
    }
    return focus_stack(program_location(argv[0]), inputs, output, gpu) ? 0 : 1;
}
