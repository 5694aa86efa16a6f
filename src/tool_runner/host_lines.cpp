#include "tool_runner/host_lines.h"

#include "tool_runner/tool_runner.h"

#include <iostream>
#include <sstream>

void write_progress_line(int percent) {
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
