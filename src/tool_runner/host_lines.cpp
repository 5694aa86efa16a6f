// The progress and error lines for the host, each written whole and flushed at once.

#include "tool_runner/host_lines.h"

#include "tool_runner/tool_runner.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace {

// Starting below zero lets a first value of 0 count as a rise.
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
        // A failed stream ignores all further output until its error state is cleared.
        std::cout.clear();
        stop_for_lost_output();
    }
}

void write_error_line(std::string_view message) {
    std::cerr << "ERROR: " << message << std::endl;
}

void write_note_line(std::string_view message) {
    std::cerr << "NOTE: " << message << std::endl;
}

std::string os_error_message(unsigned long error_number) {
    std::ostringstream text;
    text << "ERR_WINAPI | 0x" << std::hex << error_number;
    return text.str();
}

std::string printable_path(const std::string& path) {
    std::ostringstream text;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const auto byte = static_cast<unsigned char>(c);
        // Line breaks that some readers take for line ends: NEL (U+0085), and the line and
        // paragraph separators (U+2028, U+2029), in UTF-8.
        const bool next_line =
            byte == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) == 0x85;
        // A sequence cut short by the path's end fails the size check, and its bytes are copied
        // unchanged.
        const bool separator = byte == 0xE2 && i + 2 < path.size() &&
                               static_cast<unsigned char>(path[i + 1]) == 0x80 &&
                               (static_cast<unsigned char>(path[i + 2]) == 0xA8 ||
                                static_cast<unsigned char>(path[i + 2]) == 0xA9);
        if (next_line) {
            text << "\\u0085";
            i += 1;
        } else if (separator) {
            text << (static_cast<unsigned char>(path[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            i += 2;
        } else if (byte >= 0x20 && byte != 0x7f) {
            text << c;
        } else if (c == '\n') {
            text << "\\n";
        } else if (c == '\r') {
            text << "\\r";
        } else {
            // The cast prints a number instead of a character: byte 0x07 becomes "\x07". The width
            // lasts for one output only, so it is set each time.
            text << "\\x" << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(byte)
                 << std::dec;
        }
    }
    return text.str();
}
