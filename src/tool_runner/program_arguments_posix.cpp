// The program's own command line and standard streams on POSIX systems (Linux).

#include "tool_runner/program_arguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <array>

bool argument_arrived_intact(int, const char* const*, int) {
    return true;
}

std::string running_program_path() {
    std::array<char, 4096> path{};
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    // readlink cuts a long path without an error and adds no terminator, so a length of 4096 may
    // mean a cut path and counts as unknown; the longest path returned is 4095 bytes.
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return "";
    }
    return std::string(path.data(), static_cast<std::size_t>(length));
}

bool standard_error_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

void open_missing_standard_streams() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free number: this one, as the ones below are open.
            if (open("/dev/null", O_RDWR) != descriptor) {
                // A failed open gives -1 and so ends the program here as well, rather than leaving
                // the gap for a later file.
                _exit(1);
            }
        }
    }
}
