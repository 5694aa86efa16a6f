#include "tool_runner/program_arguments.h"

#include <unistd.h>

#include <array>

bool argument_arrived_intact(int, const char* const*, int) {
    return true;
}

std::string running_program_path() {
    std::array<char, 4096> path{};
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return "";
    }
    return std::string(path.data(), static_cast<std::size_t>(length));
}

bool standard_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}
