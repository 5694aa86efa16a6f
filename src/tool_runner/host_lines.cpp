#include "tool_runner/host_lines.h"

#include "tool_runner/tool_runner.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

int last_progress = -1;

}  // namespace

int last_progress_line() {
    return last_progress;
}

void write_progress_line(int percent) {
    // Only a rise is news to the host, and a host that reads slowly is spared the rest.
    if (percent <= last_progress || !wait_until_host_can_take_a_line()) {
        return;
    }
    last_progress = percent;
    if (!(std::cout << percent << std::endl)) {
        std::cout.clear();
        stop_for_lost_output();
    }
}

void write_error_line(std::string_view message) {
    std::cerr << "ERROR: " << message << std::endl;
}

std::string os_error_message(unsigned long error_number) {
    std::ostringstream text;
    text << "ERR_WINAPI | 0x" << std::hex << error_number;
    return text.str();
}

std::string printable_path(const std::string& path) {
    std::ostringstream text;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20) {
            text << c;
        } else if (c == '\n') {
            text << "\\n";
        } else if (c == '\r') {
            text << "\\r";
        } else {
            text << "\\x" << std::hex << std::setw(2) << std::setfill('0')
                 << static_cast<int>(byte);
        }
    }
    return text.str();
}
