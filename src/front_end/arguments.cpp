#include "front_end/arguments.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pipeline/focus_stack.h"
#include "tool_runner/host_lines.h"

bool input_readable(const std::string& path) {
    std::error_code ignored;
    // Some systems open a folder as a file without complaint.
    const bool is_folder = std::filesystem::is_directory(std::filesystem::path(path), ignored);
    std::ifstream file;
    if (!is_folder) {
        file.open(path);
    }
    if (!file.is_open()) {
        write_error_line("ERR_NO_SUCH_FILE | " + path);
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

int run_front_end(int argc, const char* const* argv) {
    constexpr int min_arguments = 3;  // one input, the output, the GPU switch
    if (argc - 1 < min_arguments) {
        return 1;
    }
    std::vector<std::string> inputs;
    for (int i = 1; i < argc - 2; ++i) {
        if (!input_readable(argv[i])) {
            return 1;
        }
        inputs.emplace_back(argv[i]);
    }
    const bool gpu = read_gpu_switch(argv[argc - 1]);
    const std::string output = argv[argc - 2];
    return focus_stack(argv[0], inputs, output, gpu) ? 0 : 1;
}
